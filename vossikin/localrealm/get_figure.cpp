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

std::pair<std::string, std::string> with_extension(std::string image) {
  std::string extension = image.compare(0, kPngSignature.size(), kPngSignature) == 0 ? ".png" : ".jpg";
  return {std::move(image), std::move(extension)};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> LocalRealm::get_figure(const std::string& figure_id) const {
  // The id names a pack member and two files, so it must stay one path component.
  if (!pack_path_ || !fs::is_single_path_component(figure_id)) return std::nullopt;
  try {
    const std::string member = read_zip_member(*pack_path_, "figures/" + figure_id + ".tsk");
    const fs::TempDir work("vk_figure_");
    const std::filesystem::path tsk = work.path() / (figure_id + ".tsk");
    const std::filesystem::path out = work.path() / (figure_id + ".out");
    fs::write_file(tsk, member);
    tsk::decode(tsk, out, std::nullopt, std::cout);  // an encrypted figure fails here: no passphrase
    return with_extension(fs::read_file(out));
  } catch (...) {
    // Any failure (missing member, damaged pack, undecodable figure, file system) is no figure.
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> LocalRealm::get_figure_in_memory(const std::string& figure_id) const {
  if (!pack_path_ || !fs::is_single_path_component(figure_id)) return std::nullopt;
  try {
    const std::string member_name = "figures/" + figure_id + ".tsk";
    const std::string member = read_zip_member(*pack_path_, member_name);
    return with_extension(tsk::decode_to_memory(tsk::parse_tsk(member, member_name)).bytes);
  } catch (...) {
    return std::nullopt;  // as get_figure: any failure is no figure
  }
}

}  // namespace vk::realm
