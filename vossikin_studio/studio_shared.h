// What the window's workers share, without any widget: the current realm, the cached
// reader (used by one caller at a time) and the armed figure set, each read and replaced
// as a whole behind one small lock; and the figure files a Figures click writes.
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
#include "vk/realm/local_realm.h"

namespace vk::studio {

// The armed figure set: one document label and its figure ids, replaced as a whole.
struct FigureSet {
  std::string label;
  std::vector<std::string> ids;
};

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
  std::shared_ptr<const vk::realm::LocalRealm> realm() const;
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

  // Arms the figure set for a document found by Ask or Recall: when the current realm
  // has figures for `label`, they become the armed set, which is returned; otherwise
  // nothing changes and nothing is returned.
  std::shared_ptr<const FigureSet> arm_figures(const std::string& label);

 private:
  mutable std::mutex m_;
  std::shared_ptr<const vk::realm::LocalRealm> realm_;
  std::shared_ptr<SharedReader> reader_;
  uint64_t reader_generation_ = 0;
  std::shared_ptr<const FigureSet> fig_doc_;
  std::mutex loading_;  // one reader selection at a time
};

// Shares an opened realm among workers. When the last holder lets go (the realm was
// replaced and every worker using it has finished, or the window closed), the realm is
// closed, which removes its work directory: every Open extracts a whole pack, and copies
// left behind would fill the temporary folder.
std::shared_ptr<const vk::realm::LocalRealm> share_realm(vk::realm::LocalRealm&& realm);

// Decodes one figure of `realm` into a fresh private temporary directory, in a file named
// by figure_file_name; gives that file, or nothing when the realm cannot give the figure.
// Throws vk::FileError when the directory or the file cannot be made.
std::optional<std::filesystem::path> write_figure_file(const vk::realm::LocalRealm& realm, const std::string& label,
                                                       const std::string& id);

}  // namespace vk::studio
