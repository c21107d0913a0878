// The in-process model runtime: llama.cpp's shared libraries, loaded at run time from one
// directory after checking that they are the exact build our binding is written for.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llama_abi.h"
#include "vk/errors.h"
#include "vk/llm/reader.h"
#include "vk/stop.h"

namespace vk::llm {

// The runtime is absent, incomplete or not the pinned build.
struct RuntimeMissing : vk::Error {
  using vk::Error::Error;
};

// The names of the libraries the binding is pinned to, for messages and the build.
extern const char* const LLAMA_LIBRARY;  // "libllama.v0.4.0.so"

class LlamaSession;

// Threads of a completion when none are asked for: the physical cores this process may
// use, less one left for the window, at least one.
int default_thread_count();

class LlamaRuntime : public std::enable_shared_from_this<LlamaRuntime> {
 public:
  // The runtime in `dir`, loaded once per process. Throws RuntimeMissing with a message
  // that names what is missing or different and where it was looked for.
  static std::shared_ptr<LlamaRuntime> open(const std::filesystem::path& dir);

  // Loads a model file into a session with one context and a thread pool (`n_threads`
  // nothing: default_thread_count()). Throws vk::Error carrying the runtime's own error text when the
  // file does not load.
  std::unique_ptr<LlamaSession> load(const std::filesystem::path& gguf, int n_ctx, int n_gpu_layers,
                                     std::optional<int> n_threads = std::nullopt);

  const abi::Api& api() const { return api_; }
  const std::filesystem::path& dir() const { return dir_; }

  LlamaRuntime(std::filesystem::path dir, const abi::Api& api) : dir_(std::move(dir)), api_(api) {}

 private:
  std::filesystem::path dir_;
  abi::Api api_;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// One loaded model with its context. Not safe for two callers at once.
class LlamaSession {
 public:
  LlamaSession(std::shared_ptr<LlamaRuntime> runtime, abi::llama_model* model, abi::llama_context* context);
  ~LlamaSession();
  LlamaSession(const LlamaSession&) = delete;
  LlamaSession& operator=(const LlamaSession&) = delete;

  // Formats the messages with the model's chat template and samples at most
  // `max_tokens` new tokens (until the context is full when <= 0). The reply's bytes are
  // returned as valid UTF-8. Throws vk::Error when the prompt does not fit the context or
  // the runtime fails.
  // Each piece of the reply goes to `on_text` as valid UTF-8 as soon as it is whole;
  // `stop` ends reading the prompt or generating within a token (or a compute step), and
  // the text so far is returned with `stopped` set.
  struct Completion {
    std::string text;
    bool stopped = false;
  };
  Completion complete(const std::vector<ChatMessage>& messages, int max_tokens, float temperature,
                      const TextSink& on_text, const vk::StopSignal* stop = nullptr);
  std::string complete(const std::vector<ChatMessage>& messages, int max_tokens, float temperature) {
    return complete(messages, max_tokens, temperature, {}).text;
  }

  // Tokens of the messages formatted by the chat template, as complete() would read them.
  int count_prompt_tokens(const std::vector<ChatMessage>& messages) const;
  int n_ctx() const;
  int n_threads() const { return threads_; }

  // Gives the context a thread pool of its own, kept for the session's life.
  void attach_thread_pool(int threads);

  // Tokens sampled by the last completion (for measurements).
  int last_generated_tokens() const { return last_generated_; }
  int last_prompt_tokens() const { return last_prompt_; }
  // Milliseconds the last completion spent reading its prompt and generating.
  double last_prompt_ms() const { return last_prompt_ms_; }
  double last_generate_ms() const { return last_generate_ms_; }
  // Milliseconds from the start of the last completion to its first sampled token.
  double last_first_token_ms() const { return last_first_token_ms_; }

 private:
  static bool abort_requested(void* session);
  std::string apply_template(const std::vector<ChatMessage>& messages) const;
  std::vector<abi::llama_token> tokenize(const std::string& text) const;
  std::string piece(abi::llama_token token) const;

  std::shared_ptr<LlamaRuntime> runtime_;
  abi::llama_model* model_;
  abi::llama_context* context_;
  const abi::llama_vocab* vocab_;
  const char* template_;                              // the model's own chat template; owned by the model
  std::atomic<const vk::StopSignal*> stop_{nullptr};  // read by the runtime's abort check
  abi::ggml_threadpool* pool_ = nullptr;
  int threads_ = 0;
  int last_generated_ = 0;
  int last_prompt_ = 0;
  double last_prompt_ms_ = 0;
  double last_generate_ms_ = 0;
  double last_first_token_ms_ = 0;
};

}  // namespace vk::llm
