// Writes tile-symbol files: the inverse of the decoders, used by the pack
// builder for figures and by tessark-encode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk::tsk {

struct EncodeOptions {
  int language = 2;                       // 1 (byte-pair tiles) or 2 (byte map)
  std::optional<std::string> passphrase;  // set: the encrypted variant (129 or 130)
  int grid_cols = 64;
};

// The bytes of a complete tile-symbol file holding `source_bytes` under the name `source_name`.
std::string encode_tsk_bytes(std::string_view source_bytes, std::string_view source_name, const EncodeOptions& options);

}  // namespace vk::tsk
