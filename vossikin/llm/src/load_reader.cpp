/*
 * Picks a reader by probing candidates in turn: the in-process model, then an HTTP server, or the
 * reverse when the caller named a server and wants it first. The first whose available() is true
 * is returned. When none is, an unavailable reader comes back rather than null, so the caller
 * still has an object to ask and must expect it to fail.
 */
#include "vk/llm/load_reader.h"

#include "vk/llm/local_llm.h"

namespace vk::llm {

std::unique_ptr<Reader> load_reader(const std::optional<std::filesystem::path>& gguf,
                                    const std::optional<std::string>& http_base, const RuntimeSettings& runtime) {
  auto embedded = std::make_unique<EmbeddedLLM>(gguf, EmbeddedLLM::DEFAULT_N_CTX, std::nullopt, READER_NAME, runtime);
  if (embedded->available()) return embedded;
  auto local = std::make_unique<LocalLLM>(http_base && !http_base->empty() ? *http_base : preset_base("lmstudio"));
  if (local->available()) return local;
  return embedded;
}

std::unique_ptr<Reader> load_chosen_reader(const ReaderChoice& choice) {
  const bool chosen_server = choice.server && !choice.server->empty();
  const std::string base = chosen_server ? *choice.server : preset_base("lmstudio");
  if (choice.server_first && chosen_server) {
    auto local = std::make_unique<LocalLLM>(base);
    // Without a model file there is nothing to fall back to, so the server's reader is returned
    // even when it is down.
    if (local->available() || !choice.gguf) return local;
    auto embedded = std::make_unique<EmbeddedLLM>(choice.gguf, EmbeddedLLM::DEFAULT_N_CTX, std::nullopt, READER_NAME,
                                                  choice.runtime);
    if (!embedded->available()) embedded->also_tried_server(local->base());  // both chosen, both down
    return embedded;
  }
  auto embedded =
      std::make_unique<EmbeddedLLM>(choice.gguf, EmbeddedLLM::DEFAULT_N_CTX, std::nullopt, READER_NAME, choice.runtime);
  if (embedded->available()) return embedded;
  auto local = std::make_unique<LocalLLM>(base);
  if (local->available()) return local;
  // An empty or absent server means the preset was tried, which is not passed on as the caller's
  // choice.
  if (chosen_server) embedded->also_tried_server(local->base());
  return embedded;
}

}  // namespace vk::llm
