// Tile-symbol files on arbitrary bytes: reading, inspecting and decoding in every
// language. Encrypted files are de-permuted with tables derived once (one iteration, a
// fixed salt), so the decoders behind the permutation are reached at fuzzing speed.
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

// The inverse permutation of an encrypted language, derived once.
const vk::tsk::Permutation& inverse_table(int language_id) {
  static const vk::tsk::Permutation byte_map =
      vk::tsk::invert_permutation(vk::tsk::detail::derive_permutation_with_iterations("fuzz", "salt", 256, 1));
  static const vk::tsk::Permutation pairs =
      vk::tsk::invert_permutation(vk::tsk::detail::derive_permutation_with_iterations("fuzz", "salt", 12288, 1));
  return language_id == vk::tsk::LANG_2E ? byte_map : pairs;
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
      doc.tile_ids = vk::tsk::apply_permutation(doc.tile_ids, inverse_table(doc.language_id));
    }
    auto decoder = vk::tsk::DECODERS.find(doc.language_id);
    if (decoder != vk::tsk::DECODERS.end()) decoder->second(doc, output, log);
  } catch (const vk::Error&) {
  }
  vk::fs::remove_tree_quietly(output);
  return 0;
}
