// The environment variables the system reads, each spelled once. Where a variable is read
// (and what it means) stays with the library that reads it; this header only names them.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vk::env {

// The hosted service (api/hosted, api/veldmoran_tools, the window's Online answers).
inline constexpr char API_KEY[] = "VELDMORAN_API_KEY";    // the service key
inline constexpr char BASE_URL[] = "VELDMORAN_BASE_URL";  // the service's base URL
inline constexpr char TIMEOUT[] = "VELDMORAN_TIMEOUT";    // seconds per request
inline constexpr char MEMORY_PASSPHRASE[] = "VELDMORAN_MEMORY_PASSPHRASE";

// The reader (vossikin/reader_download, vossikin/llm).
inline constexpr char READER_URL[] = "VELDMORAN_READER_URL";    // where to download the model
inline constexpr char READER_GGUF[] = "VELDMORAN_READER_GGUF";  // the model file to load
inline constexpr char READER_GPU_LAYERS[] = "VELDMORAN_READER_GPU_LAYERS";
inline constexpr char READER_THREADS[] = "VELDMORAN_READER_THREADS";

// The pack library (vossikin/localrealm): the unpacked-pack cache bound in megabytes.
inline constexpr char PACK_CACHE_MB[] = "VELDMORAN_PACK_CACHE_MB";

// The variable's value when it is set (even to ""), else nothing.
inline std::optional<std::string> value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The value when it is set and not empty, else nothing.
inline std::optional<std::string> non_empty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace vk::env
