// The HTTP reader: a chat-completions server on the user's own machine that speaks the
// OpenAI-compatible API (LM Studio, Ollama, the llama.cpp server, ...).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vk/json.h"
#include "vk/llm/reader.h"

namespace vk::llm {

class LocalLLM : public Reader {
 public:
  // The model-list request always has this limit; the chat request has `timeout`.
  static constexpr long MODEL_LIST_TIMEOUT_S = 4;

  // Trailing slashes of `base_url` are removed. A model given here is never replaced.
  explicit LocalLLM(std::string base_url = preset_base("lmstudio"), std::optional<std::string> model = std::nullopt,
                    int timeout = 120);

  const std::string& base() const { return base_; }
  int timeout() const { return timeout_; }
  std::optional<std::string> model() const override;
  // "MODEL at BASE", or the base alone while no model is known.
  std::string display_name() const override;

  // Whether the server answers its model list; chooses `model` while none is set.
  bool available() override;

  // The preferred id among the offered ones: the first fragment of PREFERRED_MODELS found
  // in an id (server order within a fragment), else the first id, else nothing.
  static std::optional<std::string> choose_model(const std::vector<std::string>& ids);

  // One chat request: POST base + path with `body` in the compact JSON form. Throws
  // vk::HttpStatusError for a status outside 200..299, vk::TransportError/TimeoutError when
  // no reply arrives, vk::JsonDecodeError for a reply that is not JSON.
  // A reply slower than `timeout` throws vk::TimeoutError saying the answer took longer
  // than the limit. `stop` (optional) ends the request at once with vk::Stopped.
  vk::json::Json _post(const std::string& path, const vk::json::Json& body, const vk::StopSignal* stop = nullptr) const;

  // The same request with "stream": true: each piece of the reply goes to `on_text` as it
  // arrives and the whole reply text is returned. A server that answers with one JSON
  // reply instead is read as such. Errors as `_post`.
  std::string _post_streaming(const std::string& path, const vk::json::Json& body, const TextSink& on_text,
                              const vk::StopSignal* stop = nullptr) const;

 protected:
  std::string do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                      double temperature) override;
  AnswerRecord do_answer(const std::string& question, const SearchFn& search, int k) override;
  AnswerRecord do_answer_with(const std::string& question, const SearchFn& search,
                              const AnswerOptions& options) override;

 private:
  // The context a server reported for a model, and its tokens per byte of prompt text
  // when it also counted a prompt: later questions to that model are fitted before sending.
  struct LearnedContext {
    std::optional<std::string> model;
    long tokens = 0;
    std::optional<double> tokens_per_byte;
  };
  // The context per request the server's properties page reports (llama.cpp's server
  // has one beside its API), or nothing.
  std::optional<long> properties_context() const;
  std::optional<LearnedContext> learned_context() const;
  void learn_context(LearnedContext learned);

  std::string base_;
  int timeout_;
  mutable std::mutex model_mutex_;  // guards model_ and learned_, the fields that change
  std::optional<std::string> model_;
  std::optional<LearnedContext> learned_;
};

}  // namespace vk::llm
