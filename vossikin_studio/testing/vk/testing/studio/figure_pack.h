// Test packs with figures for the window's Qt-free tests, written with the project's test
// pack writer and the tile-symbol encoder. Figures are PNG-signed byte strings: the realm
// only looks at the signature to name the extension.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vk/json.h"
#include "vk/testing/realm/test_pack.h"
#include "vk/tsk/encoder.h"

namespace vk::studio::testing {

inline std::string fake_png(const std::string& payload) { return std::string("\x89PNG\r\n\x1a\n", 8) + payload; }

struct FigurePack {
  std::string name;
  std::vector<std::vector<vk::shard::TitledText>> shards;    // shard i is "s{i}"
  std::map<std::string, std::vector<std::string>> articles;  // label -> figure ids
  std::map<std::string, std::string> figures;                // id -> image bytes (in the pack)

  void write(const std::filesystem::path& path) const {
    vk::realm::testing::TestZip zip;
    std::vector<std::string> ids;
    for (size_t i = 0; i < shards.size(); ++i) {
      ids.push_back("s" + std::to_string(i));
      zip.add_shard(ids.back(), shards[i]);
    }
    const bool has_figures = !articles.empty();
    std::string extra = "\"name\": " + vk::json::Json(name).dump();
    if (has_figures) extra += ", \"figures\": true";
    zip.add("manifest.json", vk::realm::testing::manifest_text(ids, extra));
    if (has_figures) {
      vk::json::Json all = vk::json::Json::array();
      vk::json::Json by_label = vk::json::Json::object();
      for (const auto& [label, fids] : articles) {
        by_label[label] = fids;
        for (const auto& id : fids) all.push_back(id);
      }
      zip.add("figures_manifest.json", vk::json::Json{{"figures", all}, {"articles", by_label}}.dump());
      for (const auto& [id, bytes] : figures)
        zip.add("figures/" + id + ".tsk", vk::tsk::encode_tsk_bytes(bytes, id + ".png", {}));
    }
    zip.write(path);
  }
};

}  // namespace vk::studio::testing
