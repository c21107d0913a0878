// One figure of the pack, decoded on demand from its tile-symbol member: for the window
// into a private temporary directory that is removed again whatever happens, for a server
// into memory.
#include <algorithm>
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

// Tiles are two bytes each and escaped bytes take two tiles: a figure's file is at most
// about four times its image, plus the codebook.
uint64_t member_bound(uint64_t max_image_bytes) { return 4 * max_image_bytes + (16u << 20); }

std::string figure_member(const std::string& figure_id) { return "figures/" + figure_id + ".tsk"; }

// The figure decoded through a private temporary folder, its report lines to `log`.
std::optional<std::pair<std::string, std::string>> decode_figure(const std::optional<std::filesystem::path>& pack_path,
                                                                 const std::string& figure_id, std::ostream& log) {
  // The id names a pack member and two files, so it must stay one path component.
  if (!pack_path || !fs::is_single_path_component(figure_id)) return std::nullopt;
  try {
    const std::string name = figure_member(figure_id);
    const std::string member = ZipArchive(*pack_path).read(name, member_bound(MAX_FIGURE_BYTES));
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

std::optional<std::pair<std::string, std::string>> LocalRealm::get_figure_in_memory(
    const std::string& figure_id) const {
  return decode_figure_in_memory(figure_id, MAX_FIGURE_BYTES).figure;
}

LocalRealm::FigureInMemory LocalRealm::decode_figure_in_memory(const std::string& figure_id, uint64_t max_bytes) const {
  // The same checks and decoder as get_figure; the decoder's blocks go to memory, bounded
  // by the limit, and nothing is reported.
  max_bytes = std::min(max_bytes, MAX_FIGURE_BYTES);
  if (!pack_path_ || !fs::is_single_path_component(figure_id)) return {};
  try {
    const std::string name = figure_member(figure_id);
    const std::string member = ZipArchive(*pack_path_).read(name, member_bound(max_bytes));
    tsk::MemorySink image(max_bytes);
    tsk::decode_document_to(tsk::parse_tsk(member, name), image, std::nullopt, max_bytes);
    return {with_extension(std::move(image.bytes())), std::nullopt};
  } catch (const tsk::OutputTooLarge& e) {
    return {std::nullopt, e.size};
  } catch (...) {
    return {};  // as get_figure: any other failure is no figure
  }
}

}  // namespace vk::realm
