// The embedded reader: one GGUF model run inside the process through llama.cpp, loaded
// on first use and kept for the life of the instance.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vk/llm/reader.h"

namespace vk::llm {

class LlamaSession;

// The model file to load: the explicit path, VELDMORAN_READER_GGUF, then the first match
// in the search directories (see reader_model_search_dirs). Absolute and normalised.
std::optional<std::filesystem::path> _resolve_gguf(
    const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

// The directories searched for a model file, in order: ./models, <component>/models,
// ~/.veldmoran/models, the working directory, the component's directory.
std::vector<std::filesystem::path> reader_model_search_dirs();

// The reader component's own directory, where the model runtime's libraries are: the
// installation's private folder (<prefix>/lib/veldmoran-kestrabel beside <prefix>/bin)
// when the running binary has one, else the binary's own directory (a build tree).
std::filesystem::path reader_component_dir();

// The message of loading without any model file.
extern const std::string NO_READER_MODEL;

// Where the model runtime's libraries are and how it runs: settings of the installation
// and of measurements, not of the reader.
struct RuntimeSettings {
  std::optional<std::filesystem::path> dir;  // the component's directory when nothing
  // Threads of one completion. When nothing: VELDMORAN_READER_THREADS when set, else the
  // physical cores this process may use less one (left for the window). The runtime's
  // threads wait for each other by spinning, so fewer threads serve a tiny model or a
  // machine whose cores are all busy better.
  std::optional<int> threads;
};

// The context size when none is asked for: the model's trained context, at most
// MAX_AUTO_CONTEXT tokens, and no more than a KV cache of a quarter of the physical memory
// holds (`kv_bytes_per_token`: both caches of every layer). 4,096 when the model does not
// say. At least 512.
inline constexpr int MAX_AUTO_CONTEXT = 32768;
int choose_context_size(long long n_ctx_train, long long kv_bytes_per_token, long long physical_memory_bytes);

class EmbeddedLLM : public Reader {
 public:
  static constexpr int AUTO_N_CTX = 0;  // follow the model (choose_context_size)
  static constexpr int DEFAULT_N_CTX = AUTO_N_CTX;

  // Resolves the model path at once and loads nothing. When n_gpu_layers is nothing it
  // comes from VELDMORAN_READER_GPU_LAYERS (-1 when unset); a value that is not a decimal
  // integer throws vk::InvalidArgument.
  explicit EmbeddedLLM(const std::optional<std::filesystem::path>& gguf = std::nullopt, int n_ctx = DEFAULT_N_CTX,
                       std::optional<int> n_gpu_layers = std::nullopt, std::string name = READER_NAME,
                       RuntimeSettings runtime = {});
  ~EmbeddedLLM() override;

  const std::string& name() const { return name_; }
  std::optional<std::string> model() const override { return name_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  int n_ctx() const { return n_ctx_; }  // as asked; AUTO_N_CTX follows the model
  // The context of the loaded model (0 before it is loaded).
  int context_size() const;
  // Threads the loaded model runs on (0 before it is loaded).
  int thread_count() const;
  int n_gpu_layers() const { return n_gpu_layers_; }
  bool loaded() const;

  // A model server that was tried instead and did not answer: the note of an answer
  // without a model then says so too.
  void also_tried_server(std::string base) { server_tried_ = std::move(base); }

  // The model file's name, or that none was found (for the window's reader row).
  std::string display_name() const override;

  // True when the model is loaded or loads now.
  bool available() override;

  // One completion (system message only when non-empty), stripped. Errors propagate.
  std::string _complete(const std::string& system, const std::string& user, int max_tokens = 512,
                        double temperature = 0.1);

  // The model's reply to the grounded prompt of `passages`, without a realm. Errors propagate.
  std::string read(const std::string& question, const std::vector<Passage>& passages, int max_tokens = 512);

  // Tokens of the last completion's prompt and reply, and the milliseconds spent reading
  // the prompt and generating (for measurements).
  std::pair<int, int> last_token_counts() const;
  std::pair<double, double> last_times_ms() const;
  // Milliseconds from the start of the last completion to its first token.
  double last_first_token_ms() const;

 protected:
  std::string do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                      double temperature) override;
  AnswerRecord do_answer(const std::string& question, const SearchFn& search, int k) override;
  AnswerRecord do_answer_with(const std::string& question, const SearchFn& search,
                              const AnswerOptions& options) override;

 private:
  void load_locked();  // _load; call with mutex_ held
  std::string complete_locked(const std::string& system, const std::string& user, int max_tokens, double temperature);

  std::string name_;
  std::optional<std::filesystem::path> path_;
  int n_ctx_;
  int n_gpu_layers_;
  std::filesystem::path runtime_dir_;
  std::optional<int> threads_;
  mutable std::mutex mutex_;  // one call at a time; guards session_
  std::unique_ptr<LlamaSession> session_;
  std::string server_tried_;
};

// Parses VELDMORAN_READER_GPU_LAYERS-style text: optional white space and sign around
// decimal digits. Throws vk::InvalidArgument naming `what` otherwise.
int parse_decimal_int(std::string_view text, std::string_view what);

}  // namespace vk::llm
