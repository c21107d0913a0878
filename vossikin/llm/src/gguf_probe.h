// A look at a GGUF file's header before the runtime sees it. Some legal-looking values
// make the runtime abort the whole process instead of returning an error; the embedded
// reader checks for them first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vk::llm {

struct GgufHeaderFacts {
  std::string architecture;             // general.architecture, empty when absent
  std::optional<uint32_t> alignment;    // general.alignment (u32)
  std::optional<uint32_t> block_count;  // {architecture}.block_count (u32)
  std::string name;                     // general.name, empty when absent
  std::optional<uint32_t> file_type;    // general.file_type (u32): the quantisation
};

// The facts of the key-value section, or nothing when the file is not a readable GGUF
// header (the runtime then reports what is wrong in its own words).
std::optional<GgufHeaderFacts> probe_gguf_header(const std::filesystem::path& path);

}  // namespace vk::llm
