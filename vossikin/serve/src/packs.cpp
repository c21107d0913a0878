/*
 * Opens a set of pack files and answers searches, phrase recalls and figure requests across them.
 * The constructor expands folders into files, opens each as a realm and gives it a unique id.
 * After that, realms_ and info_ are parallel: index i in one belongs to index i in the other, and
 * the query methods rely on this to label results with their pack. The realms stay open until the
 * destructor closes them.
 */
#include "vk/serve/packs.h"

#include <algorithm>
#include <set>

#include "vk/errors.h"
#include "vk/realm/pack.h"

namespace vk::serve {

namespace stdfs = std::filesystem;
using vk::realm::Passage;
using vk::shard::RecallHit;

// The type is judged from the leading bytes alone. substr clamps to what is there, so empty or
// truncated input matches no signature and falls through to the generic type.
std::string image_content_type(std::string_view bytes) {
  auto starts = [&](std::string_view signature) { return bytes.substr(0, signature.size()) == signature; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  return "application/octet-stream";
}

std::vector<stdfs::path> pack_files(const std::vector<stdfs::path>& packs_or_folders) {
  std::vector<stdfs::path> files;
  for (const stdfs::path& given : packs_or_folders) {
    std::error_code ec;
    if (stdfs::is_directory(given, ec)) {
      std::vector<stdfs::path> found;
      for (const auto& entry : stdfs::directory_iterator(given, ec))
        if (entry.path().extension() == ".vkn" && entry.is_regular_file()) found.push_back(entry.path());
      // A folder that cannot be opened gives an end iterator, so the loop is skipped; checking ec
      // before found.empty() reports the real cause instead of "no pack".
      if (ec) throw vk::FileError(given.string() + ": " + ec.message());
      if (found.empty()) throw vk::Error("no pack (.vkn file) in the folder " + given.string());
      // Directory order is unspecified. Sorting keeps the ids, the order of ties in search and the
      // order of recall the same from run to run.
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (stdfs::is_regular_file(given, ec)) {
      files.push_back(given);
    } else {
      throw vk::FileError(given.string() + ": no such pack file or folder");
    }
  }
  if (files.empty()) throw vk::Error("no pack to serve");
  return files;
}

OpenedRealms::OpenedRealms(const std::vector<stdfs::path>& packs_or_folders) {
  std::set<std::string> taken;
  try {
    for (const stdfs::path& file : pack_files(packs_or_folders)) {
      try {
        realms_.push_back(vk::realm::open_pack(file));
      } catch (const std::exception& e) {
        const std::string message = e.what();
        // The path is put in front only when the message lacks it, so it isn't named twice.
        throw vk::Error(message.find(file.string()) != std::string::npos ? message : file.string() + ": " + message);
      }
      // Two packs of the same name in different folders: the second becomes "name-2".
      std::string id = file.stem().string();
      // Tries suffixes until one is free: three files named a.vkn become a, a-2 and a-3, and a
      // later file really named a-2.vkn becomes a-2-2.
      for (int n = 2; taken.count(id); ++n) id = file.stem().string() + "-" + std::to_string(n);
      taken.insert(id);
      info_.push_back({id, realms_.back().stats(), realms_.back().has_figures()});
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the realms opened so far are
    // closed here.
    for (auto& realm : realms_) realm.close();
    throw;
  }
}

OpenedRealms::~OpenedRealms() {
  for (auto& realm : realms_) realm.close();
}

const vk::realm::LocalRealm* OpenedRealms::find(const std::string& pack) const {
  for (size_t i = 0; i < info_.size(); ++i)
    if (info_[i].id == pack) return &realms_[i];
  return nullptr;
}

std::vector<FromPack<Passage>> OpenedRealms::search(const std::string& question, int k,
                                                    vk::realm::Ranking ranking) const {
  // Each realm is asked for the full k, since all of the best k may come from one pack.
  std::vector<FromPack<Passage>> all;
  for (size_t i = 0; i < realms_.size(); ++i)
    for (Passage& p : realms_[i].search(question, k, ranking)) all.push_back({info_[i].id, std::move(p)});
  // Each realm's list is ranked already; with one pack the order stays exactly its own.
  // Across packs the scores are merged as they are (best-passages scores of different
  // packs are only roughly comparable).
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.item.score > b.item.score; });
  // A negative k counts as 0 and gives an empty list.
  if (all.size() > static_cast<size_t>(std::max(k, 0))) all.resize(static_cast<size_t>(std::max(k, 0)));
  return all;
}

std::vector<FromPack<RecallHit>> OpenedRealms::recall(const std::string& phrase, int max_hits) const {
  std::vector<FromPack<RecallHit>> all;
  // Packs are taken in order, each asked only for what is left: with max_hits 10 and 7 hits from
  // the first, the second is asked for 3.
  for (size_t i = 0; i < realms_.size() && static_cast<int>(all.size()) < max_hits; ++i)
    for (RecallHit& hit : realms_[i].recall(phrase, max_hits - static_cast<int>(all.size())))
      all.push_back({info_[i].id, std::move(hit)});
  return all;
}

std::vector<std::string> OpenedRealms::figures_for(const std::string& pack, const std::string& doc) const {
  const vk::realm::LocalRealm* realm = find(pack);
  if (!realm || !realm->has_figures()) return {};
  return realm->figures_for(doc);
}

FigureLookup OpenedRealms::figure(const std::string& pack, const std::string& figure_id, uint64_t max_bytes) const {
  for (size_t i = 0; i < realms_.size(); ++i) {
    // An empty pack name means any pack, and the first that has the figure wins.
    if (!pack.empty() && info_[i].id != pack) continue;
    auto decoded = realms_[i].decode_figure_in_memory(figure_id, max_bytes);
    if (decoded.figure) {
      // The type must be read before the next line moves the bytes away.
      std::string type = image_content_type(decoded.figure->first);
      return {Figure{std::move(decoded.figure->first), std::move(type)}, std::nullopt};
    }
    // A declared size without a figure also ends the search, and the caller gets that size instead
    // of the bytes.
    if (decoded.declared_bytes) return {std::nullopt, decoded.declared_bytes};
  }
  return {};
}

}  // namespace vk::serve
