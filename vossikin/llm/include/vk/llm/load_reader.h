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

}  // namespace vk::llm
