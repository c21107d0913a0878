#include "studio_shared.h"

#include "studio_core.h"
#include "vk/fs.h"

namespace vk::studio {

SharedReader::SharedReader(std::unique_ptr<vk::llm::Reader> reader) : reader_(std::move(reader)) {}
SharedReader::~SharedReader() = default;

std::shared_ptr<const vk::realm::LocalRealm> share_realm(vk::realm::LocalRealm&& realm) {
  return std::shared_ptr<const vk::realm::LocalRealm>(new vk::realm::LocalRealm(std::move(realm)),
                                                        [](const vk::realm::LocalRealm* r) {
                                                          const_cast<vk::realm::LocalRealm*>(r)->close();
                                                          delete r;
                                                        });
}

std::shared_ptr<const vk::realm::LocalRealm> StudioState::realm() const {
  std::lock_guard<std::mutex> lock(m_);
  return realm_;
}

void StudioState::set_realm(std::shared_ptr<const vk::realm::LocalRealm> realm) {
  {
    std::lock_guard<std::mutex> lock(m_);
    realm_.swap(realm);
  }
  // The replaced realm (if this was its last holder) is released here, after the lock.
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
    ++reader_generation_;
  }
}

std::shared_ptr<SharedReader> StudioState::get_reader(const ReaderLoader& load) {
  if (auto cached = cached_reader()) return cached;
  // Loading may take minutes (the embedded reader reads its model file); a second
  // caller waits for the first instead of loading the same model again.
  std::lock_guard<std::mutex> loading(loading_);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (reader_) return reader_;
    generation = reader_generation_;
  }
  auto made = std::make_shared<SharedReader>(load());
  std::lock_guard<std::mutex> lock(m_);
  // A download that finished meanwhile dropped the reader: this one stays uncached.
  if (generation == reader_generation_ && !reader_) reader_ = made;
  return made;
}

std::shared_ptr<const FigureSet> StudioState::arm_figures(const std::string& label) {
  auto current = realm();
  if (!current || !current->has_figures() || label.empty()) return nullptr;
  const std::vector<std::string>& ids = current->figures_for(label);
  if (ids.empty()) return nullptr;
  auto armed = std::make_shared<const FigureSet>(FigureSet{label, ids});
  set_fig_doc(armed);
  return armed;
}

std::optional<std::filesystem::path> write_figure_file(const vk::realm::LocalRealm& realm, const std::string& label,
                                                       const std::string& id) {
  const auto figure = realm.get_figure(id);
  if (!figure) return std::nullopt;
  const auto dir = vk::fs::make_private_temp_dir("kestrabel_fig_");
  const auto file = dir / figure_file_name(label, id, figure->second);
  vk::fs::write_file(file, figure->first);
  return file;
}

}  // namespace vk::studio
