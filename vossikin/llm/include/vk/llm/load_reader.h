// Reader selection: the embedded reader when its model loads, else a local model server
// that answers, else the embedded reader anyway (its answers then carry a note).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vk/llm/embedded_llm.h"
#include "vk/llm/reader.h"

namespace vk::llm {

// `http_base` nothing or empty means the lmstudio preset. `runtime` tells the embedded
// reader where its model runtime is (the component's directory by default).
// Errors constructing the embedded reader (a bad VELDMORAN_READER_GPU_LAYERS) propagate.
std::unique_ptr<Reader> load_reader(const std::optional<std::filesystem::path>& gguf = std::nullopt,
                                    const std::optional<std::string>& http_base = std::nullopt,
                                    const RuntimeSettings& runtime = {});

// What the user chose. Without `server_first` the order of load_reader holds, with the
// chosen server in place of LM Studio's; when neither answers, the note also says that the
// server is not reachable at its URL. With `server_first` (an explicit server on the
// command line) the server wins over a model file that would be found, and an unreachable
// server gives its own "not reachable at URL" note; a model file also given explicitly is
// used when the server does not answer.
struct ReaderChoice {
  std::optional<std::filesystem::path> gguf;
  std::optional<std::string> server;  // a base URL; nothing: LM Studio's preset
  bool server_first = false;
  RuntimeSettings runtime;
};
std::unique_ptr<Reader> load_chosen_reader(const ReaderChoice& choice);

}  // namespace vk::llm
