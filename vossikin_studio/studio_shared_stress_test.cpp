// The window's shared fields under load, as its workers use them (run under
// ThreadSanitizer by scripts/test --tsan): sixteen threads search, recall, decode figures
// and arm figures of the current realm, while other threads open packs and replace the
// realm, take the cached reader and answer through it, and drop the reader as a finished
// download does. Each result must come from one whole realm, and one reader never serves
// two callers at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "studio_shared.h"
#include "vk/fs.h"
#include "vk/llm/local_llm.h"
#include "vk/realm/pack.h"
#include "vk/testing/studio/figure_pack.h"

namespace vk::studio {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPacks = 2;
constexpr auto kRunTime = std::chrono::milliseconds(3000);

std::string pack_name(int p) { return "pack" + std::to_string(p); }
std::string doc_label(int p, int d) { return "P" + std::to_string(p) + " doc " + std::to_string(d); }
std::string figure_id(int p, int f) { return "p" + std::to_string(p) + "_f" + std::to_string(f); }
std::string figure_bytes(int p, int f) {
  return testing::fake_png("pack " + std::to_string(p) + " figure " + std::to_string(f));
}

// Two shards of documents that all hold "memory barrier", and figures for document 1.
void write_stress_pack(int p, const stdfs::path& path) {
  testing::FigurePack pack;
  pack.name = pack_name(p);
  for (int s = 0; s < 2; ++s) {
    std::vector<vk::shard::TitledText> docs;
    for (int d = 0; d < 40; ++d) {
      const int n = s * 40 + d;
      std::string text = "In pack " + std::to_string(p) + " a memory barrier orders loads and stores";
      for (int w = 0; w < n % 6; ++w) text += " again a barrier";
      docs.push_back({doc_label(p, n), text + "."});
    }
    pack.shards.push_back(std::move(docs));
  }
  for (int f = 0; f < 3; ++f) {
    pack.articles[doc_label(p, 1)].push_back(figure_id(p, f));
    pack.figures[figure_id(p, f)] = figure_bytes(p, f);
  }
  pack.write(path);
}

// Which test pack a realm came from (its manifest name), or -1.
int pack_of(const vk::realm::LocalRealm& realm) {
  for (int p = 0; p < kPacks; ++p)
    if (realm.name() == pack_name(p)) return p;
  return -1;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A loopback address where nothing listens: the HTTP reader gives its note at once.
std::string closed_loopback_base() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 9;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/v1";
}

// The HTTP reader, counting how many callers are inside it at once.
class CountingReader : public vk::llm::Reader {
 public:
  CountingReader(std::string base, std::atomic<int>& overlaps) : inner_(std::move(base)), overlaps_(overlaps) {}
  bool available() override {
    Inside in(*this);
    return inner_.available();
  }
  std::optional<std::string> model() const override { return inner_.model(); }

 protected:
  std::string do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                      double temperature) override {
    Inside in(*this);
    return inner_.chat(prompt, system, max_tokens, temperature);
  }
  vk::llm::AnswerRecord do_answer(const std::string& question, const vk::llm::SearchFn& search, int k) override {
    Inside in(*this);
    return inner_.answer(question, search, k);
  }

 private:
  struct Inside {
    explicit Inside(CountingReader& r) : r_(r) {
      if (r_.inside_.fetch_add(1) != 0) ++r_.overlaps_;
    }
    ~Inside() { r_.inside_.fetch_sub(1); }
    CountingReader& r_;
  };
  vk::llm::LocalLLM inner_;
  std::atomic<int> inside_{0};
  std::atomic<int>& overlaps_;
};

// The ZIP reader converts member times with mktime, whose glibc lock ThreadSanitizer
// cannot see: with TZ unset, every call replaces glibc's saved TZ text and each pair of
// figure reads looks like a race. With TZ set and read once, later calls only compare.
void settle_time_zone() {
  setenv("TZ", "UTC", 0);
  tzset();
}

TEST(StudioSharedStress, WorkersUseOneRealmAndReaderWhileOthersReplaceThem) {
  settle_time_zone();
  vk::fs::TempDir tmp("vk_studio_stress_");
  std::vector<stdfs::path> packs;
  for (int p = 0; p < kPacks; ++p) {
    packs.push_back(tmp.path() / (pack_name(p) + ".vkn"));
    write_stress_pack(p, packs.back());
  }

  // Each opened realm removes its work directory when its last holder lets it go, so
  // the run leaves nothing behind however many packs it opens.
  std::atomic<int> opened{0};
  auto open = [&](int p) {
    const stdfs::path work = tmp.path() / ("work" + std::to_string(opened++));
    auto* realm = new vk::realm::LocalRealm(vk::realm::open_pack(packs[p], work));
    return std::shared_ptr<const vk::realm::LocalRealm>(realm, [](vk::realm::LocalRealm* r) {
      r->close();
      delete r;
    });
  };

  StudioState state;
  state.set_realm(open(0));
  const std::string base = closed_loopback_base();
  std::atomic<int> overlaps{0}, loads{0};
  const ReaderLoader load = [&]() -> std::unique_ptr<vk::llm::Reader> {
    ++loads;
    return std::make_unique<CountingReader>(base, overlaps);
  };

  const auto deadline = Clock::now() + kRunTime;
  std::atomic<int> wrong{0}, rounds{0}, figures{0}, answers{0}, replaced{0};
  std::vector<std::thread> threads;

  // Ask / Recall / Figures workers.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      while (Clock::now() < deadline) {
        const auto realm = state.realm();
        const int p = pack_of(*realm);
        const std::string prefix = "P" + std::to_string(p) + " doc ";
        if (p < 0) ++wrong;
        const auto hits = realm->recall("memory barrier");
        if (hits.size() != 5) ++wrong;
        for (const auto& hit : hits)
          if (!starts_with(hit.doc, prefix) || hit.match != "memory barrier") ++wrong;
        const auto passages = realm->search("barrier loads stores", 5);
        if (passages.size() != 5) ++wrong;
        for (const auto& passage : passages)
          if (!starts_with(passage.doc, prefix)) ++wrong;
        if (realm->stats().papers != 80) ++wrong;
        if (t % 2 == 0) {
          const int f = t % 3;
          const auto figure = realm->get_figure(figure_id(p, f));
          if (!figure || figure->first != figure_bytes(p, f) || figure->second != ".png") ++wrong;
          if (realm->get_figure(figure_id(1 - p, f))) ++wrong;  // the other pack's id
          ++figures;
        } else {
          // Arming asks the realm that is current then, which may be a newer one.
          const auto armed = state.arm_figures(doc_label(p, 1));
          if (armed && (armed->ids.size() != 3 || armed->label != doc_label(p, 1))) ++wrong;
          const auto now = state.fig_doc();
          if ((armed && !now) || (now && now->ids.size() != 3)) ++wrong;
        }
        ++rounds;
      }
    });
  }
  // Open workers: open a pack and make its realm current.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; Clock::now() < deadline; ++i) {
        state.set_realm(open((t + i) % kPacks));
        ++replaced;
      }
    });
  }
  // A library worker: adds a pack beside the open ones, searches and recalls over all of
  // them, and removes it again, while Opens replace the whole library.
  std::atomic<int> library_changes{0};
  threads.emplace_back([&] {
    for (int i = 0; Clock::now() < deadline; ++i) {
      const std::string path = "/added/" + std::to_string(i % 3) + ".vkn";
      state.add_to_library(*make_open_library({{OpenPack{path, ""}, open(i % kPacks)}}));
      const auto library = state.library();
      if (library->library.search("barrier loads stores", 5).size() != 5) ++wrong;
      if (library->library.recall("memory barrier").size() != 5) ++wrong;
      state.remove_from_library(path);
      ++library_changes;
    }
  });
  // Ask workers through the cached reader, which gives its note with the passages.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < deadline) {
        const auto reader = state.get_reader(load);
        const auto realm = state.realm();
        const std::string prefix = "P" + std::to_string(pack_of(*realm)) + " doc ";
        const auto record = reader->use([&](vk::llm::Reader& r) { return r.answer("memory barrier", *realm, 5); });
        if (record.shape != vk::llm::AnswerRecord::Shape::NoAnswer || record.passages.size() != 5) ++wrong;
        for (const auto& source : record.sources)
          if (!starts_with(source, prefix)) ++wrong;
        ++answers;
      }
    });
  }
  // Check workers and a download that finishes now and then, dropping the reader.
  threads.emplace_back([&] {
    while (Clock::now() < deadline) {
      const auto reader = state.get_reader(load);
      reader->use([](vk::llm::Reader& r) { return r.available(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      state.drop_reader();
    }
  });
  for (auto& t : threads) t.join();
  std::printf("rounds %d, figures %d, answers %d, realms opened %d, readers loaded %d\n", rounds.load(), figures.load(),
              answers.load(), opened.load(), loads.load());

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(overlaps.load(), 0) << "one reader served two callers at once";
  EXPECT_GT(replaced.load(), 0);
  EXPECT_GT(library_changes.load(), 0);
  EXPECT_GT(loads.load(), 1);  // drops made later callers load afresh
  EXPECT_GT(answers.load(), 0);
  EXPECT_GT(figures.load(), 0);
  EXPECT_GT(rounds.load(), 16);

  // Only the current realm still holds a work directory.
  state.set_realm(nullptr);
  for (const auto& entry : stdfs::directory_iterator(tmp.path()))
    EXPECT_NE(entry.path().extension(), "") << "left behind: " << entry.path();
}

}  // namespace
}  // namespace vk::studio
