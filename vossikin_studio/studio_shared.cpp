/*
 * Keeps the packs, reader and figure set that several workers share, and writes figures out to
 * files. Libraries are immutable, so adding or removing a pack builds a new OpenLibrary and swaps
 * the pointer under m_, while holders of the old one carry on with it. StudioState does slow work,
 * such as loading a reader or deleting folders, with m_ released. Arming figures goes from the
 * current library to one realm and ends in a new fig_doc_.
 */
#include "studio_shared.h"

#include "studio_core.h"
#include "vk/fs.h"

#include <set>
#include <utility>

namespace vk::studio {

SharedReader::SharedReader(std::unique_ptr<vk::llm::Reader> reader) : reader_(std::move(reader)) {}
SharedReader::~SharedReader() = default;

// ---- The open packs ------------------------------------------------------------------------

using RealmPtr = std::shared_ptr<const vk::realm::LocalRealm>;

// Builds both lists in one pass, so index i means the same pack in the library and in files;
// packs_of relies on that pairing.
std::shared_ptr<const OpenLibrary> make_open_library(std::vector<std::pair<OpenPack, RealmPtr>> packs) {
  std::vector<vk::realm::LocalLibrary::Pack> library;
  std::vector<OpenPack> files;
  std::set<std::string> names;
  for (auto& [file, realm] : packs) {
    const std::string base = vk::realm::pack_display_name(file.path);
    std::string name = base;
    // Generated names go into the set too: files a, a and "a 2" become "a", "a 2" and "a 2 2".
    for (int n = 2; !names.insert(name).second; ++n) name = base + " " + std::to_string(n);
    library.push_back({name, std::move(realm)});
    files.push_back(std::move(file));
  }
  return std::make_shared<const OpenLibrary>(
      OpenLibrary{vk::realm::LocalLibrary(std::move(library)), std::move(files)});
}

namespace {
// The packs of `library` (with their realms) that `keep` accepts, in library order.
template <class Keep>
std::vector<std::pair<OpenPack, RealmPtr>> packs_of(const OpenLibrary& library, Keep keep) {
  std::vector<std::pair<OpenPack, RealmPtr>> out;
  for (size_t i = 0; i < library.size(); ++i)
    if (keep(library.files[i])) out.emplace_back(library.files[i], library.library.packs()[i].realm);
  return out;
}
}  // namespace

// Names are worked out afresh from the remaining files, so a pack called "a 2" becomes "a" once
// the first "a" is gone. A path that matches nothing yields an equal library.
std::shared_ptr<const OpenLibrary> OpenLibrary::without(const std::string& path) const {
  return make_open_library(packs_of(*this, [&](const OpenPack& p) { return p.path != path; }));
}

std::shared_ptr<const OpenLibrary> OpenLibrary::with(const OpenLibrary& more) const {
  auto packs = packs_of(*this, [](const OpenPack&) { return true; });
  std::set<std::string> open;
  for (const OpenPack& p : files) open.insert(p.path);
  // The filter inserts as it tests, so a path repeated within `more` is dropped as well. With b
  // open, adding a, b gives b, a.
  for (auto& added : packs_of(more, [&](const OpenPack& p) { return open.insert(p.path).second; }))
    packs.push_back(std::move(added));
  return make_open_library(std::move(packs));
}

RealmPtr OpenLibrary::realm_named(const std::string& pack) const {
  for (const auto& p : library.packs())
    if (p.name == pack) return p.realm;
  // The size test also keeps front() from being called on an empty library.
  return size() == 1 ? library.packs().front().realm : nullptr;
}

std::shared_ptr<const OpenLibrary> StudioState::library() const {
  std::lock_guard<std::mutex> lock(m_);
  return library_;
}

void StudioState::set_library(std::shared_ptr<const OpenLibrary> library) {
  {
    std::lock_guard<std::mutex> lock(m_);
    library_.swap(library);
  }
  // The replaced packs (if this was their last holder) are released here, after the lock.
}

std::shared_ptr<const OpenLibrary> StudioState::add_to_library(const OpenLibrary& more) {
  // Declared outside the locked block so that the old library, and any realm it held last, is
  // released after m_ is unlocked.
  std::shared_ptr<const OpenLibrary> replaced, now;
  {
    std::lock_guard<std::mutex> lock(m_);
    now = library_ ? library_->with(more) : make_open_library(packs_of(more, [](const OpenPack&) { return true; }));
    replaced = std::exchange(library_, now);
  }
  return now;
}

std::shared_ptr<const OpenLibrary> StudioState::remove_from_library(const std::string& path) {
  std::shared_ptr<const OpenLibrary> replaced, now;
  {
    std::lock_guard<std::mutex> lock(m_);
    // The smaller library is built from library_ before the exchange overwrites it, all under one
    // lock, so no concurrent change is lost.
    if (library_ && library_->size() > 1) replaced = std::exchange(library_, library_->without(path));
    now = library_;
  }
  return now;
}

RealmPtr StudioState::realm() const {
  auto current = library();
  return current && current->size() > 0 ? current->library.packs().front().realm : nullptr;
}

void StudioState::set_realm(RealmPtr realm) {
  if (!realm) return set_library(nullptr);
  // This pack has no path, but as the only one open it is what realm_named returns for any name.
  set_library(make_open_library({{OpenPack{}, std::move(realm)}}));
}

std::shared_ptr<const FigureSet> StudioState::fig_doc() const {
  std::lock_guard<std::mutex> lock(m_);
  return fig_doc_;
}

void StudioState::set_fig_doc(std::shared_ptr<const FigureSet> figures) {
  {
    std::lock_guard<std::mutex> lock(m_);
    fig_doc_.swap(figures);
  }
}

std::shared_ptr<SharedReader> StudioState::cached_reader() const {
  std::lock_guard<std::mutex> lock(m_);
  return reader_;
}

void StudioState::drop_reader() {
  std::shared_ptr<SharedReader> old;
  {
    std::lock_guard<std::mutex> lock(m_);
    old.swap(reader_);
    // Counts up even when nothing is cached, because a loading may be under way that has to notice
    // the drop.
    ++reader_generation_;
  }
}

std::shared_ptr<SharedReader> StudioState::get_reader(const ReaderLoader& load) {
  if (auto cached = cached_reader()) return cached;
  // Loading may take minutes (the embedded reader reads its model file); a second
  // caller waits for the first instead of loading the same model again.
  std::lock_guard<std::mutex> loading(loading_);
  // loading_ is taken before m_ and held throughout the load; m_ is taken only briefly, so other
  // fields stay reachable meanwhile.
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(m_);
    // A caller that waited on loading_ finds the first caller's reader here.
    if (reader_) return reader_;
    generation = reader_generation_;
  }
  // If load() throws, both the cache and the generation are untouched and loading_ is freed for
  // the next caller. If a drop moves the generation from 0 to 1 during the load, the comparison
  // below fails and only this caller gets the reader.
  auto made = std::make_shared<SharedReader>(load());
  std::lock_guard<std::mutex> lock(m_);
  // A download that finished meanwhile dropped the reader: this one stays uncached.
  if (generation == reader_generation_ && !reader_) reader_ = made;
  return made;
}

std::shared_ptr<const FigureSet> StudioState::arm_figures(const std::string& label, const std::string& pack) {
  auto open = library();
  auto current = open ? open->realm_named(pack) : nullptr;
  if (!current || !current->has_figures() || label.empty()) return nullptr;
  const std::vector<std::string>& ids = current->figures_for(label);
  if (ids.empty()) return nullptr;
  // The ids are copied, so the armed set stays usable after its realm is closed.
  auto armed = std::make_shared<const FigureSet>(FigureSet{label, ids, pack});
  set_fig_doc(armed);
  return armed;
}

void StudioState::keep_figure_dir(std::filesystem::path dir) {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Flag and list share one lock, so a directory is either listed before the final sweep or
    // deleted here, never missed between the two.
    if (!figure_dirs_removed_) {
      figure_dirs_.push_back(std::move(dir));
      return;
    }
  }
  vk::fs::remove_tree_quietly(dir);  // written by a worker that outlived the window
}

void StudioState::remove_figure_dirs() {
  std::vector<std::filesystem::path> dirs;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Taking the whole list leaves it empty, so a second call deletes nothing twice.
    dirs.swap(figure_dirs_);
    figure_dirs_removed_ = true;
  }
  for (const auto& dir : dirs) vk::fs::remove_tree_quietly(dir);
}

std::optional<std::filesystem::path> write_figure_file(const vk::realm::LocalRealm& realm, const std::string& label,
                                                       const std::string& id) {
  const auto figure = realm.get_figure(id);
  // Returns before any directory is made, so a refused id leaves nothing on disk.
  if (!figure) return std::nullopt;
  const auto dir = vk::fs::make_private_temp_dir("kestrabel_fig_");
  const auto file = dir / figure_file_name(label, id, figure->second);
  vk::fs::write_file(file, figure->first);
  return file;
}

}  // namespace vk::studio
