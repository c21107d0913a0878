// Many threads searching, recalling and reading the figure index of one realm at once
// (run under ThreadSanitizer by scripts/test --tsan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/testing/realm/test_pack.h"

namespace vk::realm {
namespace {

// The answers are first taken on one thread; then eight threads repeat the same calls 40 times
// each and count every difference in one atomic counter, which is checked after they have ended.
TEST(RealmStress, ManyThreadsUseOneRealm) {
  vk::fs::TempDir tmp("vk_realm_stress_");
  testing::TestZip zip;
  zip.add("manifest.json", testing::manifest_text({"s1", "s2"}, R"("figures": true)"));
  std::vector<vk::shard::TitledText> docs;
  for (int i = 0; i < 300; ++i) {
    std::string text = "alpha beta";
    // Documents get 0 to 6 gammas, so every seventh one has none and the others differ in how
    // often the word occurs.
    for (int j = 0; j < i % 7; ++j) text += " gamma";
    docs.push_back({"d" + std::to_string(i), text});
  }
  zip.add_shard("s1", docs);
  zip.add_shard("s2", docs);
  zip.add("figures_manifest.json", R"({"figures": ["f"], "articles": {"d1": ["f"]}})");
  zip.write(tmp.path() / "p.vkn");

  LocalRealm realm = open_pack(tmp.path() / "p.vkn", tmp.path() / "work");
  // Comparing the JSON text of the top passage covers its document, score and snippet at once.
  const auto expected_search = vk::json::dump(to_json(realm.search("alpha gamma", 5)[0]));
  const size_t expected_hits = realm.recall("beta gamma", 50).size();
  // All 600 documents contain beta, so the limit of 50 has to be reached in full.
  ASSERT_EQ(expected_hits, 50u);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (vk::json::dump(to_json(realm.search("alpha gamma", 5)[0])) != expected_search) ++mismatches;
        if (realm.recall("beta gamma", 50).size() != expected_hits) ++mismatches;
        if (realm.figures_for(std::string("d1")).size() != 1 || !realm.has_figures()) ++mismatches;
        // The manifest states no "papers", so 600 is the number of documents in the two shards,
        // 300 each.
        if (realm.stats().papers != 600) ++mismatches;
      }
    });
  }
  // The threads hold a reference to the realm, so all must end before it is closed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  realm.close();
}

// The search algorithm written plainly, one shard after the other: the reference for
// searches large enough to be credited on several threads.
std::vector<std::pair<std::string, int64_t>> reference_search(const LocalRealm& realm, const std::string& question,
                                                              size_t k) {
  struct Cand {
    std::string label;
    int64_t count;
  };
  std::vector<Cand> all;
  const auto toks = LocalRealm::_content_tokens(question);
  for (const auto& shard : realm.shards()) {
    std::vector<uint32_t> ids;
    for (const auto& t : toks) {
      if (auto id = shard.lookup(t)) ids.push_back(*id);
    }
    // Keeps documents in the order they were first met; the map alone would give them by start
    // position.
    std::vector<int64_t> order;
    std::map<int64_t, int64_t> counts;
    for (uint32_t v : ids) {
      // A fresh set for each token lets a document gain at most one point per token, however often
      // the word occurs in it.
      std::set<int64_t> seen;
      const auto row = shard.postings(v);
      // The cap counts occurrences, not documents. It takes effect here: 17 full rounds of 23
      // documents alone hold 17 × 276 = 4,692 alphas in a shard.
      for (size_t i = 0; i < row.size() && i < 4000; ++i) {
        const int64_t start = shard.doc_of(row[i]).start;
        if (!seen.insert(start).second) continue;
        if (!counts.count(start)) order.push_back(start);
        ++counts[start];
      }
    }
    for (int64_t start : order) all.push_back({std::string(shard.doc_of(start).label), counts[start]});
  }
  // The sort must be stable: equal counts keep shard order, then the order of first meeting.
  std::stable_sort(all.begin(), all.end(), [](const Cand& a, const Cand& b) { return a.count > b.count; });
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t i = 0; i < all.size() && i < k; ++i) out.emplace_back(all[i].label, all[i].count);
  return out;
}

TEST(RealmStress, LargeSearchesMatchTheReferenceOrder) {
  vk::fs::TempDir tmp("vk_realm_stress_");
  testing::TestZip zip;
  std::vector<std::string> ids;
  for (int s = 0; s < 6; ++s) {
    std::vector<vk::shard::TitledText> docs;
    for (int i = 0; i < 400; ++i) {
      std::string text;
      // Gives 1 to 23 rounds; for s = 1 and i = 3, (21 + 1) % 23 is 22, so 23 rounds.
      for (int r = 0; r < 1 + (i * 7 + s) % 23; ++r) {
        text += "alpha ";
        if ((i + r) % 2) text += "beta ";
        if ((i + s) % 3 == 0) text += "gamma ";
      }
      docs.push_back({"s" + std::to_string(s) + "d" + std::to_string(i), text});
    }
    ids.push_back("s" + std::to_string(s));
    zip.add_shard(ids.back(), docs);
  }
  zip.add("manifest.json", testing::manifest_text(ids));
  zip.write(tmp.path() / "p.vkn");
  LocalRealm realm = open_pack(tmp.path() / "p.vkn", tmp.path() / "work");
  // Two questions repeat a word, so the treatment of repeats must agree as well.
  for (const std::string question : {"alpha beta gamma", "gamma alpha gamma", "beta", "alpha beta alpha"}) {
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& p : realm.search(question, 60)) got.emplace_back(p.doc, p.score);
    EXPECT_EQ(got, reference_search(realm, question, 60)) << question;
  }
  realm.close();
}

}  // namespace
}  // namespace vk::realm
