// Tile-symbol files on arbitrary bytes: reading, inspecting and decoding in every
// language. Encrypted files are de-permuted with a one-iteration key derivation so the
// decoders behind the permutation are reached at fuzzing speed.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/tsk/crypto_tsk.h"
#include "vk/tsk/decoder.h"
#include "vk/tsk/tskformat.h"

namespace {

const vk::fs::TempDir& scratch() {
  static vk::fs::TempDir dir("vk_fuzz_tsk_");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = scratch().path();
  const auto input = dir / "input.tsk";
  const auto output = dir / "output.bin";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vk::fs::write_file(input, bytes);
  std::ostringstream log;
  try {
    vk::tsk::inspect_tsk(input, log);
  } catch (const vk::Error&) {
  }
  try {
    vk::tsk::decode(input, output, std::nullopt, log);
  } catch (const vk::Error&) {
  }
  try {
    vk::tsk::TsDocument doc = vk::tsk::parse_tsk(bytes, input.string());
    if (vk::tsk::is_encrypted(doc.language_id) && doc.salt) {
      size_t table = doc.language_id == vk::tsk::LANG_2E ? 256 : 12288;
      auto p = vk::tsk::detail::derive_permutation_with_iterations("fuzz", *doc.salt, table, 1);
      doc.tile_ids = vk::tsk::apply_permutation(doc.tile_ids, vk::tsk::invert_permutation(p));
    }
    auto decoder = vk::tsk::DECODERS.find(doc.language_id);
    if (decoder != vk::tsk::DECODERS.end()) decoder->second(doc, output, log);
  } catch (const vk::Error&) {
  }
  vk::fs::remove_tree_quietly(output);
  return 0;
}
