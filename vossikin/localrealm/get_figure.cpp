// One figure of the pack, decoded on demand from its tile-symbol member in a private
// temporary directory that is removed again whatever happens.
#include <iostream>

#include "vk/fs.h"
#include "vk/realm/local_realm.h"
#include "vk/realm/zip_archive.h"
#include "vk/tsk/decoder.h"

namespace vk::realm {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

}  // namespace

std::optional<std::pair<std::string, std::string>> LocalRealm::get_figure(const std::string& figure_id) const {
  // The id names a pack member and two files, so it must stay one path component.
  if (!pack_path_ || !fs::is_single_path_component(figure_id)) return std::nullopt;
  try {
    const std::string name = "figures/" + figure_id + ".tsk";
    // Tiles are two bytes each and escaped bytes take two tiles: a figure's file is at
    // most about four times its image, plus the codebook.
    const std::string member = ZipArchive(*pack_path_).read(name, 4 * MAX_FIGURE_BYTES + (16u << 20));
    const fs::TempDir work("vk_figure_");
    const std::filesystem::path out = work.path() / (figure_id + ".out");
    // An encrypted figure fails here: no passphrase.
    tsk::decode_document(tsk::parse_tsk(member, name), out, std::nullopt, std::cout, MAX_FIGURE_BYTES);
    std::string image = fs::read_file(out);
    std::string extension = image.compare(0, kPngSignature.size(), kPngSignature) == 0 ? ".png" : ".jpg";
    return std::make_pair(std::move(image), std::move(extension));
  } catch (...) {
    // Any failure (missing member, damaged pack, undecodable or oversized figure, file
    // system) is no figure.
    return std::nullopt;
  }
}

}  // namespace vk::realm
