// What the server reads from: the opened packs, searched together, every entry naming the
// pack it came from. OpenedRealms keeps one realm per pack; a library type that searches
// several packs as one collection can stand behind the same interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vk/realm/local_realm.h"
#include "vk/realm/records.h"
#include "vk/shard/recall_hit.h"

namespace vk::serve {

struct PackInfo {
  std::string id;  // the name requests use for the pack: its file name without ".vkn"
  vk::realm::RealmStats stats;
  bool has_figures = false;
};

template <class Item>
struct FromPack {
  std::string pack;  // PackInfo::id
  Item item;
};

struct Figure {
  std::string bytes;
  std::string content_type;  // "image/png", "image/jpeg", "image/gif" or "application/octet-stream"
};

// What asking for a figure gave: the figure, or nothing; for a figure that declares more
// bytes than were allowed, nothing and what it declares.
struct FigureLookup {
  std::optional<Figure> figure;
  std::optional<uint64_t> too_large;
};

// Safe for any number of threads at once.
class Packs {
 public:
  virtual ~Packs() = default;

  virtual const std::vector<PackInfo>& packs() const = 0;
  // The `k` best passages of all packs, best first.
  virtual std::vector<FromPack<vk::realm::Passage>> search(const std::string& question, int k,
                                                           vk::realm::Ranking ranking) const = 0;
  // Verbatim occurrences, pack after pack, at most `max_hits` in all.
  virtual std::vector<FromPack<vk::shard::RecallHit>> recall(const std::string& phrase, int max_hits) const = 0;
  // The figure ids of a pack's document; empty for an unknown pack or document.
  virtual std::vector<std::string> figures_for(const std::string& pack, const std::string& doc) const = 0;
  // One figure decoded in memory (no file is written), at most `max_bytes` of it, from the
  // named pack or, when `pack` is empty, the first pack that has it.
  virtual FigureLookup figure(const std::string& pack, const std::string& figure_id, uint64_t max_bytes) const = 0;
};

// The content type of decoded image bytes, from their signature.
std::string image_content_type(std::string_view bytes);

// Every pack file given, and every *.vkn file of a folder given (by name), each opened as
// its own realm; the work directories are removed when this is destroyed.
class OpenedRealms : public Packs {
 public:
  // Throws vk::Error naming the file when a pack does not open, or when there is none.
  explicit OpenedRealms(const std::vector<std::filesystem::path>& packs_or_folders);
  ~OpenedRealms() override;
  OpenedRealms(const OpenedRealms&) = delete;
  OpenedRealms& operator=(const OpenedRealms&) = delete;

  const std::vector<PackInfo>& packs() const override { return info_; }
  std::vector<FromPack<vk::realm::Passage>> search(const std::string& question, int k,
                                                   vk::realm::Ranking ranking) const override;
  std::vector<FromPack<vk::shard::RecallHit>> recall(const std::string& phrase, int max_hits) const override;
  std::vector<std::string> figures_for(const std::string& pack, const std::string& doc) const override;
  FigureLookup figure(const std::string& pack, const std::string& figure_id, uint64_t max_bytes) const override;

 private:
  const vk::realm::LocalRealm* find(const std::string& pack) const;

  std::vector<vk::realm::LocalRealm> realms_;
  std::vector<PackInfo> info_;  // in the order of realms_
};

// The pack files a command line names: files as given, folders as their *.vkn files
// sorted by name. Throws vk::Error for a path that is neither, or a folder without packs.
std::vector<std::filesystem::path> pack_files(const std::vector<std::filesystem::path>& packs_or_folders);

}  // namespace vk::serve
