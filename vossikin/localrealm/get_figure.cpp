// One figure of the pack, decoded on demand from its tile-symbol member in a private
// temporary directory that is removed again whatever happens.
#include <iostream>
#include <sstream>

#include "vk/fs.h"
#include "vk/realm/local_realm.h"
#include "vk/realm/zip_archive.h"
#include "vk/tsk/decoder.h"

namespace vk::realm {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::pair<std::string, std::string> with_extension(std::string image) {
  std::string extension = image.compare(0, kPngSignature.size(), kPngSignature) == 0 ? ".png" : ".jpg";
  return {std::move(image), std::move(extension)};
}

// The figure decoded through a private temporary folder, its report lines to `log`.
std::optional<std::pair<std::string, std::string>> decode_figure(const std::optional<std::filesystem::path>& pack_path,
                                                                 const std::string& figure_id, std::ostream& log) {
  // The id names a pack member and two files, so it must stay one path component.
  if (!pack_path || !fs::is_single_path_component(figure_id)) return std::nullopt;
  try {
    const std::string name = "figures/" + figure_id + ".tsk";
    // Tiles are two bytes each and escaped bytes take two tiles: a figure's file is at
    // most about four times its image, plus the codebook.
    const std::string member = ZipArchive(*pack_path).read(name, 4 * MAX_FIGURE_BYTES + (16u << 20));
    const fs::TempDir work("vk_figure_");
    const std::filesystem::path out = work.path() / (figure_id + ".out");
    // An encrypted figure fails here: no passphrase.
    tsk::decode_document(tsk::parse_tsk(member, name), out, std::nullopt, log, MAX_FIGURE_BYTES);
    return with_extension(fs::read_file(out));
  } catch (...) {
    // Any failure (missing member, damaged pack, undecodable or oversized figure, file
    // system) is no figure.
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> LocalRealm::get_figure(const std::string& figure_id) const {
  return decode_figure(pack_path_, figure_id, std::cout);
}

std::optional<std::pair<std::string, std::string>> LocalRealm::get_figure_in_memory(const std::string& figure_id) const {
  // No report lines. The decoder streams to a file with bounded memory; the file lives in
  // a private temporary folder removed before this returns.
  std::ostringstream quiet;
  return decode_figure(pack_path_, figure_id, quiet);
}

}  // namespace vk::realm
