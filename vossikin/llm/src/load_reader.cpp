#include "vk/llm/load_reader.h"

#include "vk/llm/local_llm.h"

namespace vk::llm {

std::unique_ptr<Reader> load_reader(const std::optional<std::filesystem::path>& gguf,
                                    const std::optional<std::string>& http_base,
                                    const RuntimeSettings& runtime) {
  auto embedded = std::make_unique<EmbeddedLLM>(gguf, EmbeddedLLM::DEFAULT_N_CTX, std::nullopt, READER_NAME, runtime);
  if (embedded->available()) return embedded;
  auto local = std::make_unique<LocalLLM>(http_base && !http_base->empty() ? *http_base : preset_base("lmstudio"));
  if (local->available()) return local;
  return embedded;
}

}  // namespace vk::llm
