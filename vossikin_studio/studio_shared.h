// What the window's workers share, without any widget: the open packs (one realm, or a
// library of several), the cached reader (used by one caller at a time) and the armed
// figure set, each read and replaced as a whole behind one small lock; and the figure
// files a Figures click writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vk/llm/reader.h"
#include "vk/realm/local_library.h"
#include "vk/realm/local_realm.h"

namespace vk::studio {

// The armed figure set: one document label, the pack it was found in (its library name)
// and its figure ids, replaced as a whole.
struct FigureSet {
  std::string label;
  std::vector<std::string> ids;
  std::string pack;
};

// One pack open in the window: where it is and the summary line of its manifest.
struct OpenPack {
  std::string path;  // absolute
  std::string summary;
};

// The packs open in the window, searched together: the library, and for each of its packs
// (same order) the file it came from. Immutable, like the library.
struct OpenLibrary {
  vk::realm::LocalLibrary library;
  std::vector<OpenPack> files;

  size_t size() const { return library.size(); }
  // The library without the pack of this file (the others' realms shared, not reopened).
  std::shared_ptr<const OpenLibrary> without(const std::string& path) const;
  // The library with these packs after its own; a file already open is not added twice.
  std::shared_ptr<const OpenLibrary> with(const OpenLibrary& more) const;
  // The realm of the pack named `pack`; with one pack open, that pack whatever its name
  // (a figure set armed in an earlier pack is asked of the pack open now); else nothing.
  std::shared_ptr<const vk::realm::LocalRealm> realm_named(const std::string& pack) const;
};

// A library of opened packs. Names are the files' names without ".vkn", made unique by
// a number when two folders hold packs of the same name.
std::shared_ptr<const OpenLibrary> make_open_library(
    std::vector<std::pair<OpenPack, std::shared_ptr<const vk::realm::LocalRealm>>> packs);

// One reader, used by one caller at a time.
class SharedReader {
 public:
  explicit SharedReader(std::unique_ptr<vk::llm::Reader> reader);
  ~SharedReader();
  template <class F>
  auto use(F&& f) {
    std::lock_guard<std::mutex> lock(use_);
    return f(*reader_);
  }

 private:
  std::mutex use_;
  std::unique_ptr<vk::llm::Reader> reader_;
};

// Chooses and makes a reader (reader selection); may take long.
using ReaderLoader = std::function<std::unique_ptr<vk::llm::Reader>()>;

// The fields workers read and replace. Every access takes or replaces a whole field and
// is over at once; a worker that took a realm or reader keeps using it after another
// worker replaced the field.
class StudioState {
 public:
  // The open packs, or nothing before the first Open.
  std::shared_ptr<const OpenLibrary> library() const;
  void set_library(std::shared_ptr<const OpenLibrary> library);
  // Adds packs to the open ones (or opens them as the library when none is open), as one
  // step against concurrent changes; gives the library that is current afterwards.
  std::shared_ptr<const OpenLibrary> add_to_library(const OpenLibrary& more);
  // Removes the pack of this file when more than one pack is open; gives the current
  // library afterwards.
  std::shared_ptr<const OpenLibrary> remove_from_library(const std::string& path);
  // The realm of the first open pack (the one pack, when a single pack is open).
  std::shared_ptr<const vk::realm::LocalRealm> realm() const;
  // Makes this one realm the open library (nothing: no pack open).
  void set_realm(std::shared_ptr<const vk::realm::LocalRealm> realm);
  std::shared_ptr<const FigureSet> fig_doc() const;
  void set_fig_doc(std::shared_ptr<const FigureSet> figures);

  // The cached reader, made with `load` by the first caller that finds none. A second
  // caller waits for that loading instead of loading the same model again. Errors of
  // `load` propagate and leave nothing cached.
  std::shared_ptr<SharedReader> get_reader(const ReaderLoader& load);
  std::shared_ptr<SharedReader> cached_reader() const;
  // Forgets the cached reader (a finished download); a loading under way stays uncached.
  void drop_reader();

  // Arms the figure set for a document found by Ask or Recall in the pack named `pack`
  // (OpenLibrary::realm_named): when that realm has figures for `label`, they become the
  // armed set, which is returned; otherwise nothing changes and nothing is returned.
  std::shared_ptr<const FigureSet> arm_figures(const std::string& label, const std::string& pack = {});

  // The directories that figure files were written to, removed together when the window
  // closes (a viewer has had its file by then); one kept after that is removed at once.
  void keep_figure_dir(std::filesystem::path dir);
  void remove_figure_dirs();

 private:
  mutable std::mutex m_;
  std::shared_ptr<const OpenLibrary> library_;
  std::vector<std::filesystem::path> figure_dirs_;
  bool figure_dirs_removed_ = false;
  std::shared_ptr<SharedReader> reader_;
  uint64_t reader_generation_ = 0;
  std::shared_ptr<const FigureSet> fig_doc_;
  std::mutex loading_;  // one reader selection at a time
};

// Decodes one figure of `realm` into a fresh private temporary directory, in a file named
// by figure_file_name; gives that file, or nothing when the realm cannot give the figure.
// Throws vk::FileError when the directory or the file cannot be made.
std::optional<std::filesystem::path> write_figure_file(const vk::realm::LocalRealm& realm, const std::string& label,
                                                       const std::string& id);

}  // namespace vk::studio
