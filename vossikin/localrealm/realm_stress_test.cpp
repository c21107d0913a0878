// Many threads searching, recalling and reading the figure index of one realm at once
// (run under ThreadSanitizer by scripts/test --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_pack.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"

namespace vk::realm {
namespace {

TEST(RealmStress, ManyThreadsUseOneRealm) {
  vk::fs::TempDir tmp("vk_realm_stress_");
  testing::TestZip zip;
  zip.add("manifest.json", testing::manifest_text({"s1", "s2"}, R"("figures": true)"));
  std::vector<vk::shard::TitledText> docs;
  for (int i = 0; i < 300; ++i) {
    std::string text = "alpha beta";
    for (int j = 0; j < i % 7; ++j) text += " gamma";
    docs.push_back({"d" + std::to_string(i), text});
  }
  zip.add_shard("s1", docs);
  zip.add_shard("s2", docs);
  zip.add("figures_manifest.json", R"({"figures": ["f"], "articles": {"d1": ["f"]}})");
  zip.write(tmp.path() / "p.vkn");

  LocalRealm realm = open_pack(tmp.path() / "p.vkn", tmp.path() / "work");
  const auto expected_search = vk::json::dump(to_json(realm.search("alpha gamma", 5)[0]));
  const size_t expected_hits = realm.recall("beta gamma", 50).size();
  ASSERT_EQ(expected_hits, 50u);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (vk::json::dump(to_json(realm.search("alpha gamma", 5)[0])) != expected_search) ++mismatches;
        if (realm.recall("beta gamma", 50).size() != expected_hits) ++mismatches;
        if (realm.figures_for(std::string("d1")).size() != 1 || !realm.has_figures()) ++mismatches;
        if (realm.stats().papers != 600) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  realm.close();
}

}  // namespace
}  // namespace vk::realm
