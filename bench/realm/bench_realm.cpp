// The realm on a real pack, each figure measured against a peer in the same run:
//   open_pack            vs  unzip -q of the same pack into an empty folder, for the pack
//                            as built (compressed) and for its copy in the mapped layout
//   open_pack of the compressed pack through the pack cache (filled by the first opening)
//   a whole `vossikin --version` process vs a whole `sqlite3 :memory: 'select 1'`
//   a whole `vossikin search` process (compressed, mapped, cached) vs a whole sqlite3 FTS5 query
//   search (50 questions) vs  SQLite FTS5, MATCH ordered by bm25, top 5, same documents
//   recall (50 phrases)   vs  rg -F over the documents written out as text files
//   resident memory of an opened realm vs the size of its shard files
//   a scaling run: the corpus repeated to about --scale-tokens tokens over several shards,
//     as one pack (compressed and mapped) and as a library of ten mapped packs
//
//   vk-bench-realm --pack PACK [--work DIR] [--scale-tokens N] [--scale-shard-tokens N] [--rounds N]
//   vk-bench-realm --pack PACK --work DIR --billion [--rounds N]
//
// --billion (not part of CI: about 9 GB of pack and minutes of building) builds the
// corpus repeated to a billion tokens, every repetition varied (each word of a copy
// gets the copy's number appended, one word in seven), straight into the mapped layout,
// and reports its build time, size, opening (against one unzip -q), search, recall,
// best-passages latency and resident memory.
//
// The scaled pack is cut into shards of --scale-shard-tokens (default 20 million, so
// about six shards for 100 million tokens). Search credits at most 4000 postings per
// word and shard, so its cost grows with the number of shards, not with their size.
//
// --work keeps the extracted text and the scaled pack between runs (default: a
// temporary folder removed at the end). --scale-tokens 0 skips the scaling run.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef VK_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vk/builder/pack_builder.h"
#include "vk/environment.h"
#include "vk/fs.h"
#include "vk/realm/local_library.h"
#include "vk/realm/pack.h"
#include "vk/realm/pack_cache.h"
#include "vk/testing/realm/test_pack.h"
#include "vk/text.h"
#include "vk/version.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vk::realm::LocalRealm;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs a program (no shell) with standard output and error discarded; returns seconds.
double run_timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + argv[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error(argv[0] + " failed");
  return took;
}

const std::vector<std::string> kQuestions = {
    "How do I configure the memory cgroup controller?",
    "What does the page cache do when memory is low?",
    "How are interrupts handled on ARM64?",
    "Which scheduler policies does the kernel support?",
    "How do I enable dynamic debug output?",
    "What is the RCU grace period?",
    "How does the block layer queue requests?",
    "How to write a platform driver with device tree bindings?",
    "What are the rules for kernel coding style indentation?",
    "How do I submit a patch to the mailing list?",
    "What does the OOM killer choose?",
    "How are huge pages reserved at boot?",
    "How does ftrace record function calls?",
    "What is the purpose of the sysfs filesystem?",
    "How do I use kprobes for tracing?",
    "How does the USB gadget framework work?",
    "What are the ext4 mount options?",
    "How does Btrfs handle snapshots?",
    "How do I set CPU frequency scaling governors?",
    "What is NUMA memory policy?",
    "How does the network stack offload checksums?",
    "How do I write a kernel module parameter?",
    "What locking primitives does the kernel provide?",
    "How does spinlock differ from mutex?",
    "How do I use the DMA mapping API?",
    "What is the I2C subsystem?",
    "How are GPIO lines requested by drivers?",
    "How does the watchdog timer work?",
    "What does KASAN detect?",
    "How do I build the kernel documentation?",
    "How does the virtual file system cache dentries?",
    "What are control groups version 2 interfaces?",
    "How does swap work with zswap?",
    "What is the seccomp filter mode?",
    "How do I configure the bonding driver?",
    "What is the PCI Express AER driver?",
    "How does the kernel handle power management suspend?",
    "What is the devicetree overlay format?",
    "How does the SCSI midlayer talk to drivers?",
    "What is the V4L2 video capture interface?",
    "How do I use perf events from user space?",
    "What are the security modules such as SELinux and AppArmor?",
    "How does the crypto API allocate transforms?",
    "What does the kernel command line option quiet do?",
    "How are firmware files loaded by drivers?",
    "How does eBPF verify programs?",
    "What is the workqueue API?",
    "How does the timer wheel schedule timers?",
    "What are the NFS client mount options?",
    "How does the kernel report a panic?",
};

struct Corpus {
  struct Doc {
    std::string title;
    std::string text;
  };
  std::vector<Doc> docs;
  std::vector<std::string> phrases;
};

bool is_word(std::string_view token) {
  const std::u32string cps = vk::text::to_utf32(token);
  return std::all_of(cps.begin(), cps.end(),
                     [](char32_t c) { return vk::text::char_class(c) == vk::text::CharClass::Word; });
}

// Four words of more than two letters joined by single spaces, from the middle on.
std::optional<std::string> middle_phrase(const std::string& text) {
  const auto tokens = vk::text::tok(text);
  for (size_t i = tokens.size() / 2; i + 7 <= tokens.size(); ++i) {
    bool ok = true;
    for (size_t j = 0; j < 7 && ok; ++j) {
      ok = (j % 2 == 0) ? (is_word(tokens[i + j]) && tokens[i + j].size() > 2) : tokens[i + j] == " ";
    }
    if (!ok) continue;
    std::string phrase;
    for (size_t j = 0; j < 7; ++j) phrase += tokens[i + j];
    return phrase;
  }
  return std::nullopt;
}

// Every document's title and text, and 50 phrases of four words from the middle of
// evenly spread documents.
Corpus read_corpus(const LocalRealm& realm) {
  Corpus corpus;
  for (const auto& shard : realm.shards()) {
    const auto& docs = shard.docs();
    for (size_t i = 0; i < docs.size(); ++i) {
      const int64_t end = i + 1 < docs.size() ? docs[i + 1].start : shard.total();
      corpus.docs.push_back({docs[i].label, shard.decode(docs[i].start, end)});
    }
  }
  // From document k·step, or the next one that has such a phrase.
  const size_t step = std::max<size_t>(1, corpus.docs.size() / 50);
  for (size_t k = 0; k < 50; ++k) {
    for (size_t d = k * step; d < corpus.docs.size(); ++d) {
      if (auto phrase = middle_phrase(corpus.docs[d].text)) {
        corpus.phrases.push_back(*phrase);
        break;
      }
    }
  }
  return corpus;
}

// Median over the items of the median of `rounds` timings of each.
template <class Run>
double median_latency(size_t items, int rounds, Run&& run) {
  std::vector<double> per_item;
  for (size_t i = 0; i < items; ++i) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
      const Clock::time_point start = Clock::now();
      run(i);
      t.push_back(seconds_since(start));
    }
    per_item.push_back(median(t));
  }
  return median(per_item);
}

// The bytes of the shards' three arrays (what the mapped layout stores uncompressed).
int64_t array_bytes(const LocalRealm& realm) {
  int64_t total = 0;
  for (const auto& shard : realm.shards()) {
    total += 4 * (2 * shard.total() + static_cast<int64_t>(shard.vocab().size()) + 1);
  }
  return total;
}

int64_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// In a fresh process: resident memory added by opening the pack, its array bytes, and
// the resident memory after ten keyword searches and after a best-passages search.
int measure_rss(const stdfs::path& pack) {
  const int64_t before = rss_bytes();
  LocalRealm realm = vk::realm::open_pack(pack);
  malloc_trim(0);  // hand back what loading freed, so only the realm's memory counts
  const int64_t after = rss_bytes();
  for (size_t i = 0; i < 10; ++i) (void)realm.search(kQuestions[i], 5);
  const int64_t searched = rss_bytes();
  (void)realm.best_passages("How do I enable dynamic debug output?", 5);  // builds the stem index
  malloc_trim(0);
  const int64_t with_index = rss_bytes();
  std::cout << (after - before) << " " << array_bytes(realm) << " " << (with_index - before) << " "
            << (searched - before) << "\n";
  realm.close();
  return 0;
}

#ifdef VK_HAVE_SQLITE
class Fts5 {
 public:
  // In memory, or in the database file `file` (made anew).
  explicit Fts5(const Corpus& corpus, const std::string& file = ":memory:") {
    if (file != ":memory:") stdfs::remove(file);
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    exec("CREATE VIRTUAL TABLE docs USING fts5(title, body)");
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO docs(title, body) VALUES (?, ?)");
    for (const auto& d : corpus.docs) {
      sqlite3_bind_text(insert, 1, d.title.data(), static_cast<int>(d.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    query_ = prepare("SELECT title, substr(body, 1, 2000) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 5");
  }
  ~Fts5() {
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }
  // The question's content words, each quoted, joined by OR.
  static std::string match_expression(const std::string& question) {
    std::string expr;
    for (const auto& t : LocalRealm::_content_tokens(question)) {
      if (!is_word(t)) continue;
      if (!expr.empty()) expr += " OR ";
      expr += "\"" + t + "\"";
    }
    return expr;
  }
  size_t search(const std::string& expr) {
    sqlite3_bind_text(query_, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_STATIC);
    size_t rows = 0;
    std::string sink;
    while (sqlite3_step(query_) == SQLITE_ROW) {
      sink.assign(reinterpret_cast<const char*>(sqlite3_column_text(query_, 1)));
      ++rows;
    }
    sqlite3_reset(query_);
    return rows;
  }

 private:
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};
#endif

void report(const std::string& what, double ours, double peer, const std::string& peer_name) {
  std::printf("%-34s %10.3f ms   %-14s %10.3f ms   ratio %.4f\n", what.c_str(), ours * 1e3, peer_name.c_str(),
              peer * 1e3, peer > 0 ? ours / peer : 0.0);
}

struct Medians {
  double search = 0;
  double recall = 0;
  double best = 0;
  double best_p95 = 0;
  double best_first = 0;  // the first best-passages search, which builds the stem index
};

// The 95th percentile over the items of each item's median of `rounds` timings.
template <class Run>
double p95_latency(size_t items, int rounds, Run&& run) {
  std::vector<double> per_item;
  for (size_t i = 0; i < items; ++i) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
      const Clock::time_point start = Clock::now();
      run(i);
      t.push_back(seconds_since(start));
    }
    per_item.push_back(median(t));
  }
  std::sort(per_item.begin(), per_item.end());
  return per_item.empty() ? 0 : per_item[std::min(per_item.size() - 1, per_item.size() * 95 / 100)];
}

Medians realm_medians(const LocalRealm& realm, const std::vector<std::string>& phrases, int rounds) {
  Medians m;
  size_t sink = 0;
  m.search =
      median_latency(kQuestions.size(), rounds, [&](size_t i) { sink += realm.search(kQuestions[i], 5).size(); });
  m.recall = median_latency(phrases.size(), rounds, [&](size_t i) { sink += realm.recall(phrases[i]).size(); });
  const Clock::time_point start = Clock::now();
  sink += realm.best_passages(kQuestions[0], 5).size();
  m.best_first = seconds_since(start);
  m.best = median_latency(kQuestions.size(), rounds,
                          [&](size_t i) { sink += realm.best_passages(kQuestions[i], 5).size(); });
  m.best_p95 =
      p95_latency(kQuestions.size(), rounds, [&](size_t i) { sink += realm.best_passages(kQuestions[i], 5).size(); });
  if (sink == 0) std::printf("(nothing found)\n");
  return m;
}

void report_best(const std::string& what, const Medians& m) {
  std::printf("%-34s median %8.3f ms   p95 %8.3f ms   first call (builds the stem index) %8.1f ms\n", what.c_str(),
              m.best * 1e3, m.best_p95 * 1e3, m.best_first * 1e3);
}

// The pack rewritten in the mapped layout beside the work files (kept between runs).
stdfs::path mapped_copy(const stdfs::path& pack, const stdfs::path& work) {
  const stdfs::path copy = work / (pack.stem().string() + "-mapped.vkn");
  if (!stdfs::exists(copy) || stdfs::last_write_time(copy) < stdfs::last_write_time(pack)) {
    const Clock::time_point start = Clock::now();
    vk::realm::testing::write_mapped_copy(pack, copy);
    std::printf("%s: mapped copy written in %.1f s (%.1f MB, the pack %.1f MB)\n", copy.filename().c_str(),
                seconds_since(start), static_cast<double>(stdfs::file_size(copy)) / 1e6,
                static_cast<double>(stdfs::file_size(pack)) / 1e6);
  }
  return copy;
}

// open_pack against unzip -q of the same pack into an empty folder, alternating; says
// whether the opening wrote anything to the temporary folder.
void open_against_unzip(const std::string& what, const stdfs::path& pack, const stdfs::path& work, int rounds) {
  std::vector<double> ours, unzip;
  bool wrote = false;
  for (int r = 0; r < rounds; ++r) {
    const stdfs::path target = work / ("unzip" + std::to_string(r));
    stdfs::remove_all(target);
    stdfs::create_directories(target);
    unzip.push_back(run_timed({"unzip", "-q", pack.string(), "-d", target.string()}));
    stdfs::remove_all(target);
    const Clock::time_point start = Clock::now();
    LocalRealm realm = vk::realm::open_pack(pack);
    ours.push_back(seconds_since(start));
    wrote |= !realm.dir().empty();
    realm.close();
  }
  report(what + (wrote ? " (extracts)" : " (in place)"), median(ours), median(unzip), "unzip -q");
}

// The same for a compressed pack through the pack cache: the first opening fills the
// entry, every later one maps it. The cache stays on (in the work folder) afterwards.
void open_cached_against_unzip(const std::string& what, const stdfs::path& pack, const stdfs::path& work, int rounds) {
  ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  ::setenv(vk::env::PACK_CACHE_MB, "100000", 1);
  stdfs::remove_all(work / "cache");
  const Clock::time_point start = Clock::now();
  vk::realm::open_pack(pack).close();
  std::printf("%-34s %10.3f ms   (the first opening, which fills the cache)\n", (what + ", filling").c_str(),
              seconds_since(start) * 1e3);
  open_against_unzip(what, pack, work, rounds);
}

void pack_cache_off() { ::unsetenv(vk::env::PACK_CACHE_MB); }

void report_rss(const char* self, const std::string& what, const stdfs::path& pack) {
  const std::string cmd = std::string("'") + self + "' --measure-rss '" + pack.string() + "'";
  FILE* child = popen(cmd.c_str(), "r");
  long long rss = 0, arrays = 0, with_index = 0, searched = 0;
  if (child == nullptr || std::fscanf(child, "%lld %lld %lld %lld", &rss, &arrays, &with_index, &searched) != 4) {
    throw std::runtime_error("rss run failed");
  }
  pclose(child);
  std::printf("%-34s %10.1f MB   %-14s %10.1f MB   ratio %.3f\n", ("resident after open, " + what).c_str(), rss / 1e6,
              "shard arrays", arrays / 1e6, arrays ? static_cast<double>(rss) / arrays : 0.0);
  std::printf("%-34s %10.1f MB   after 10 searches %.1f MB, after a best-passages search %.1f MB\n", "", rss / 1e6,
              searched / 1e6, with_index / 1e6);
}

#ifdef VK_HAVE_SQLITE
// The start-up alone, most of it the dynamic loader's: `vossikin --version` against the
// sqlite3 shell answering `select 1` from memory.
void whole_startup_process(const stdfs::path& vossikin, int rounds) {
  if (!stdfs::exists(vossikin)) return;
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds * 10; ++r) {
    peer.push_back(run_timed({"sqlite3", ":memory:", "select 1"}));
    ours.push_back(run_timed({vossikin.string(), "--version"}));
  }
  report("whole vossikin --version", median(ours), median(peer), "sqlite3 select 1");
}

// Whole processes, as a user runs them: `vossikin search PACK QUESTION` against the
// sqlite3 shell answering the same question from an FTS5 database file.
void whole_search_process(const std::string& what, const stdfs::path& vossikin, const stdfs::path& pack,
                          const Corpus& corpus, const stdfs::path& work, int rounds) {
  if (!stdfs::exists(vossikin)) return;
  const std::string db = (work / "fts5.db").string();
  if (!stdfs::exists(db)) Fts5 fts(corpus, db);
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < 10; ++i) {
      const std::string sql = "SELECT title, substr(body, 1, 2000) FROM docs WHERE docs MATCH '" +
                              Fts5::match_expression(kQuestions[i]) + "' ORDER BY bm25(docs) LIMIT 5;";
      peer.push_back(run_timed({"sqlite3", db, sql}));
      ours.push_back(run_timed({vossikin.string(), "search", pack.string(), kQuestions[i]}));
    }
  }
  report(what, median(ours), median(peer), "sqlite3 FTS5");
}
#endif

Medians library_medians(const vk::realm::LocalLibrary& library, const std::vector<std::string>& phrases, int rounds) {
  Medians m;
  size_t sink = 0;
  m.search =
      median_latency(kQuestions.size(), rounds, [&](size_t i) { sink += library.search(kQuestions[i], 5).size(); });
  m.recall = median_latency(phrases.size(), rounds, [&](size_t i) { sink += library.recall(phrases[i]).size(); });
  const Clock::time_point start = Clock::now();
  sink += library.best_passages(kQuestions[0], 5).size();
  m.best_first = seconds_since(start);
  m.best = median_latency(kQuestions.size(), rounds,
                          [&](size_t i) { sink += library.best_passages(kQuestions[i], 5).size(); });
  m.best_p95 =
      p95_latency(kQuestions.size(), rounds, [&](size_t i) { sink += library.best_passages(kQuestions[i], 5).size(); });
  if (sink == 0) std::printf("(nothing found)\n");
  return m;
}

// A copy of the text whose every seventh word carries the copy's number: repetitions
// that are not identical, so the vocabulary grows with the copies as a real one would.
std::string varied(const std::string& text, int copy) {
  std::string out;
  out.reserve(text.size() + text.size() / 20);
  size_t words = 0;
  for (std::string_view token : vk::text::tok(text)) {
    out.append(token);
    if (is_word(token) && ++words % 7 == 0) out += std::to_string(copy);
  }
  return out;
}

void billion_run(const char* self, const LocalRealm& small, const Corpus& corpus, const Medians& m_small,
                 const stdfs::path& work, int rounds) {
  const int copies = static_cast<int>((1'000'000'000 + small.tokens() - 1) / small.tokens());
  const stdfs::path big = work / ("billion-" + std::to_string(copies) + "x-mapped.vkn");
  if (!stdfs::exists(big)) {
    const Clock::time_point start = Clock::now();
    vk::builder::PackBuilder builder(big, 20'000'000, {}, 0, true);
    for (int c = 0; c < copies; ++c) {
      for (const auto& d : corpus.docs) builder.add_document(d.title, c == 0 ? d.text : varied(d.text, c));
    }
    builder.finish("billion", "billion");
    std::printf("billion-token pack built in %.1f s\n", seconds_since(start));
  }
  std::printf("billion-token pack: %.2f GB\n", static_cast<double>(stdfs::file_size(big)) / 1e9);
  std::vector<double> ours;
  for (int r = 0; r < rounds; ++r) {
    const Clock::time_point start = Clock::now();
    LocalRealm realm = vk::realm::open_pack(big);
    ours.push_back(seconds_since(start));
  }
  // One extraction of 9 GB is enough of a peer.
  const stdfs::path target = work / "unzip-billion";
  stdfs::remove_all(target);
  stdfs::create_directories(target);
  const double unzip = run_timed({"unzip", "-q", big.string(), "-d", target.string()});
  stdfs::remove_all(target);
  report("open_pack, billion mapped", median(ours), unzip, "unzip -q");
  report_rss(self, "billion mapped pack", big);
  LocalRealm realm = vk::realm::open_pack(big);
  std::printf("billion: %lld tokens, %zu shards\n", static_cast<long long>(realm.tokens()), realm.shards().size());
  const Medians m = realm_medians(realm, corpus.phrases, rounds);
  report("billion search / small", m.search, m_small.search, "small pack");
  report("billion recall / small", m.recall, m_small.recall, "small pack");
  report_best("best passages, billion", m);
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-realm --pack PACK [--work DIR] [--scale-tokens N] [--scale-shard-tokens N] [--rounds N]\n"
    "Times opening, search and recall on a real pack against unzip, SQLite FTS5 and rg.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-realm", kUsage)) return 0;
  stdfs::path pack = "build/demo/kernel-docs.vkn";
  std::optional<stdfs::path> work;
  int64_t scale_tokens = 100'000'000;
  int64_t scale_shard_tokens = 20'000'000;
  int rounds = 5;
  bool billion = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--pack")
      pack = value();
    else if (a == "--work")
      work = value();
    else if (a == "--scale-tokens")
      scale_tokens = std::stoll(value());
    else if (a == "--scale-shard-tokens")
      scale_shard_tokens = std::stoll(value());
    else if (a == "--rounds")
      rounds = std::stoi(value());
    else if (a == "--measure-rss")
      return measure_rss(value());
    else if (a == "--billion")
      billion = true;
    else {
      std::cerr << "usage: vk-bench-realm --pack PACK [--work DIR] [--scale-tokens N] [--scale-shard-tokens N] "
                   "[--rounds N]\n";
      return 2;
    }
  }
  if (!stdfs::exists(pack)) {
    std::cerr << pack << ": missing; scripts/demo-pack builds it\n";
    return 1;
  }
  std::optional<vk::fs::TempDir> scratch;
  if (!work) {
    scratch.emplace("vk_bench_realm_");
    work = scratch->path();
  }
  stdfs::create_directories(*work);

  if (billion) {
    LocalRealm small_realm = vk::realm::open_pack(pack);
    const Corpus small_corpus = read_corpus(small_realm);
    const Medians small_medians = realm_medians(small_realm, small_corpus.phrases, rounds);
    billion_run(argv[0], small_realm, small_corpus, small_medians, *work, rounds);
    small_realm.close();
    return 0;
  }

  const stdfs::path mapped = mapped_copy(pack, *work);
  open_against_unzip("open_pack, compressed", pack, *work, rounds);
  open_against_unzip("open_pack, mapped", mapped, *work, rounds);

  LocalRealm realm = vk::realm::open_pack(pack);
  const Corpus corpus = read_corpus(realm);
  std::printf("corpus: %zu documents, %lld tokens, %zu shards, %zu phrases\n", corpus.docs.size(),
              static_cast<long long>(realm.tokens()), realm.shards().size(), corpus.phrases.size());
  const Medians small = realm_medians(realm, corpus.phrases, rounds);

#ifdef VK_HAVE_SQLITE
  {
    Fts5 fts(corpus);
    std::vector<std::string> exprs;
    for (const auto& q : kQuestions) exprs.push_back(Fts5::match_expression(q));
    size_t rows = 0;
    const double peer = median_latency(exprs.size(), rounds, [&](size_t i) { rows += fts.search(exprs[i]); });
    report("search, median of 50 questions", small.search, peer, "SQLite FTS5");
    report("best passages, median of 50", small.best, peer, "SQLite FTS5");
  }
#else
  std::printf("search, median of 50 questions: %.3f ms (SQLite not found at build time: no peer)\n",
              small.search * 1e3);
#endif

  // rg -F over the documents as text files.
  const stdfs::path text_dir = *work / "text";
  if (!stdfs::exists(text_dir / "done")) {
    stdfs::create_directories(text_dir);
    for (size_t i = 0; i < corpus.docs.size(); ++i) {
      vk::fs::write_file(text_dir / ("doc" + std::to_string(i) + ".txt"), corpus.docs[i].text);
    }
    vk::fs::write_file(text_dir / "done", "");
  }
  const double rg = median_latency(corpus.phrases.size(), std::min(rounds, 3), [&](size_t i) {
    run_timed({"rg", "-F", "--", corpus.phrases[i], text_dir.string()});
  });
  report("recall, median of 50 phrases", small.recall, rg, "rg -F");
  report_best("best passages, small pack", small);

  report_rss(argv[0], "compressed pack", pack);
  report_rss(argv[0], "mapped pack", mapped);
#ifdef VK_HAVE_SQLITE
  const stdfs::path vossikin = stdfs::path(argv[0]).parent_path() / "vossikin";
  whole_startup_process(vossikin, rounds);
  whole_search_process("whole vossikin search, compressed", vossikin, pack, corpus, *work, rounds);
  whole_search_process("whole vossikin search, mapped", vossikin, mapped, corpus, *work, rounds);
#endif
  open_cached_against_unzip("open_pack, compressed, cached", pack, *work, rounds);
  report_rss(argv[0], "compressed pack, cached", pack);
#ifdef VK_HAVE_SQLITE
  whole_search_process("whole vossikin search, cached", vossikin, pack, corpus, *work, rounds);
#endif
  pack_cache_off();

  if (scale_tokens > 0) {
    const int copies = static_cast<int>(std::max<int64_t>(1, (scale_tokens + realm.tokens() - 1) / realm.tokens()));
    const stdfs::path big =
        *work / ("scaled-" + std::to_string(copies) + "x-" + std::to_string(scale_shard_tokens) + ".vkn");
    if (!stdfs::exists(big)) {
      const Clock::time_point start = Clock::now();
      vk::builder::PackBuilder builder(big, scale_shard_tokens);
      for (int c = 0; c < copies; ++c) {
        for (const auto& d : corpus.docs) builder.add_document(d.title, d.text);
      }
      builder.finish("scaled", "scaled");
      std::printf("scaled pack built in %.1f s\n", seconds_since(start));
    }
    const stdfs::path big_mapped = mapped_copy(big, *work);
    open_against_unzip("open_pack, scaled compressed", big, *work, std::min(rounds, 3));
    open_against_unzip("open_pack, scaled mapped", big_mapped, *work, rounds);
    open_cached_against_unzip("open_pack, scaled cached", big, *work, rounds);
    report_rss(argv[0], "scaled compressed pack, cached", big);
    pack_cache_off();
    report_rss(argv[0], "scaled compressed pack", big);
    report_rss(argv[0], "scaled mapped pack", big_mapped);
    for (const stdfs::path& p : {big, big_mapped}) {
      LocalRealm scaled = vk::realm::open_pack(p);
      const std::string layout = scaled.in_place() ? "mapped" : "compressed";
      std::printf("scaled %s: %d copies, %lld tokens, %zu shards\n", layout.c_str(), copies,
                  static_cast<long long>(scaled.tokens()), scaled.shards().size());
      const Medians m = realm_medians(scaled, corpus.phrases, rounds);
      report("scaled " + layout + " search / small", m.search, small.search, "small pack");
      report("scaled " + layout + " recall / small", m.recall, small.recall, "small pack");
      report_best("best passages, scaled " + layout, m);
      scaled.close();
    }

    // The same corpus as ten packs of a tenth each, mapped, searched as one library.
    std::vector<stdfs::path> tenths;
    for (int t = 0; t < 10; ++t) {
      const stdfs::path part = *work / ("tenth-" + std::to_string(copies) + "x-" + std::to_string(t) + ".vkn");
      if (!stdfs::exists(part)) {
        vk::builder::PackBuilder builder(part, scale_shard_tokens);
        size_t n = 0;
        for (int c = 0; c < copies; ++c) {
          for (const auto& d : corpus.docs) {
            if (n++ % 10 == static_cast<size_t>(t)) builder.add_document(d.title, d.text);
          }
        }
        builder.finish("tenth " + std::to_string(t), "scaled");
      }
      tenths.push_back(mapped_copy(part, *work));
    }
    {
      const Clock::time_point start = Clock::now();
      vk::realm::LocalLibrary library = vk::realm::LocalLibrary::open(tenths);
      const double opened = seconds_since(start);
      int64_t tokens = 0;
      size_t shards = 0;
      for (size_t i = 0; i < library.size(); ++i) {
        tokens += library.realm(i).tokens();
        shards += library.realm(i).shards().size();
      }
      std::printf("ten mapped packs: %lld tokens, %zu shards, opened in %.1f ms\n", static_cast<long long>(tokens),
                  shards, opened * 1e3);
      const Medians m = library_medians(library, corpus.phrases, rounds);
      report("ten packs search / small", m.search, small.search, "small pack");
      report("ten packs recall / small", m.recall, small.recall, "small pack");
      report_best("best passages, ten packs", m);
    }
  }
  realm.close();
  return 0;
}
