// The realm on a real pack, each figure measured against a peer in the same run:
//   open_pack            vs  unzip -q of the same pack into an empty folder
//   search (50 questions) vs  SQLite FTS5, MATCH ordered by bm25, top 5, same documents
//   recall (50 phrases)   vs  rg -F over the documents written out as text files
//   resident memory of an opened realm vs the size of its shard files
//   a scaling run: the corpus repeated to about --scale-tokens tokens over several shards
//
//   vk-bench-realm --pack PACK [--work DIR] [--scale-tokens N] [--scale-shard-tokens N] [--rounds N]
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
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/text.h"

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
  return std::all_of(cps.begin(), cps.end(), [](char32_t c) { return vk::text::char_class(c) == vk::text::CharClass::Word; });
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

int64_t shard_bytes(const LocalRealm& realm) {
  int64_t total = 0;
  for (const auto& shard : realm.shards()) {
    for (const char* f : vk::realm::SHARD_FILES) total += static_cast<int64_t>(stdfs::file_size(shard.dir() / f));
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

// In a fresh process: resident memory added by opening the pack, and its shard bytes.
int measure_rss(const stdfs::path& pack) {
  const int64_t before = rss_bytes();
  LocalRealm realm = vk::realm::open_pack(pack);
  malloc_trim(0);  // hand back what loading freed, so only the realm's memory counts
  const int64_t after = rss_bytes();
  (void)realm.best_passages("How do I enable dynamic debug output?", 5);  // builds the stem index
  malloc_trim(0);
  const int64_t with_index = rss_bytes();
  std::cout << (after - before) << " " << shard_bytes(realm) << " " << (with_index - before) << "\n";
  realm.close();
  return 0;
}

#ifdef VK_HAVE_SQLITE
class Fts5 {
 public:
  explicit Fts5(const Corpus& corpus) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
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
  std::printf("%-34s %10.3f ms   %-14s %10.3f ms   ratio %.4f\n", what.c_str(), ours * 1e3, peer_name.c_str(), peer * 1e3,
              peer > 0 ? ours / peer : 0.0);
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
  m.search = median_latency(kQuestions.size(), rounds, [&](size_t i) { sink += realm.search(kQuestions[i], 5).size(); });
  m.recall = median_latency(phrases.size(), rounds, [&](size_t i) { sink += realm.recall(phrases[i]).size(); });
  const Clock::time_point start = Clock::now();
  sink += realm.best_passages(kQuestions[0], 5).size();
  m.best_first = seconds_since(start);
  m.best = median_latency(kQuestions.size(), rounds, [&](size_t i) { sink += realm.best_passages(kQuestions[i], 5).size(); });
  m.best_p95 = p95_latency(kQuestions.size(), rounds, [&](size_t i) { sink += realm.best_passages(kQuestions[i], 5).size(); });
  if (sink == 0) std::printf("(nothing found)\n");
  return m;
}

void report_best(const std::string& what, const Medians& m) {
  std::printf("%-34s median %8.3f ms   p95 %8.3f ms   first call (builds the stem index) %8.1f ms\n", what.c_str(),
              m.best * 1e3, m.best_p95 * 1e3, m.best_first * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  stdfs::path pack = "build/demo/kernel-docs.vkn";
  std::optional<stdfs::path> work;
  int64_t scale_tokens = 100'000'000;
  int64_t scale_shard_tokens = 20'000'000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--pack") pack = value();
    else if (a == "--work") work = value();
    else if (a == "--scale-tokens") scale_tokens = std::stoll(value());
    else if (a == "--scale-shard-tokens") scale_shard_tokens = std::stoll(value());
    else if (a == "--rounds") rounds = std::stoi(value());
    else if (a == "--measure-rss") return measure_rss(value());
    else {
      std::cerr << "usage: vk-bench-realm --pack PACK [--work DIR] [--scale-tokens N] [--scale-shard-tokens N] [--rounds N]\n";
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

  // open_pack against unzip, alternating, each into a fresh folder.
  std::vector<double> ours, unzip;
  for (int r = 0; r < rounds; ++r) {
    const stdfs::path target = *work / ("unzip" + std::to_string(r));
    stdfs::remove_all(target);
    stdfs::create_directories(target);
    unzip.push_back(run_timed({"unzip", "-q", pack.string(), "-d", target.string()}));
    stdfs::remove_all(target);
    const Clock::time_point start = Clock::now();
    LocalRealm realm = vk::realm::open_pack(pack);
    ours.push_back(seconds_since(start));
    realm.close();
  }
  report("open_pack", median(ours), median(unzip), "unzip -q");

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
  std::printf("search, median of 50 questions: %.3f ms (SQLite not found at build time: no peer)\n", small.search * 1e3);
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

  // Resident memory, in a fresh process.
  {
    const std::string cmd = std::string("'") + argv[0] + "' --measure-rss '" + pack.string() + "'";
    FILE* child = popen(cmd.c_str(), "r");
    long long rss = 0, files = 0, with_index = 0;
    if (child == nullptr || std::fscanf(child, "%lld %lld %lld", &rss, &files, &with_index) != 3) {
      throw std::runtime_error("rss run failed");
    }
    pclose(child);
    std::printf("%-34s %10.1f MB   %-14s %10.1f MB   ratio %.3f\n", "resident memory of the realm", rss / 1e6,
                "shard files", files / 1e6, files ? static_cast<double>(rss) / files : 0.0);
    std::printf("%-34s %10.1f MB   %-14s %10.1f MB   ratio %.3f\n", "... after a best-passages search", with_index / 1e6,
                "after open", rss / 1e6, rss ? static_cast<double>(with_index) / rss : 0.0);
  }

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
    const Clock::time_point start = Clock::now();
    LocalRealm scaled = vk::realm::open_pack(big);
    std::printf("scaled: %d copies, %lld tokens, %zu shards, opened in %.2f s\n", copies,
                static_cast<long long>(scaled.tokens()), scaled.shards().size(), seconds_since(start));
    const Medians m = realm_medians(scaled, corpus.phrases, rounds);
    report("scaled search / small search", m.search, small.search, "small pack");
    report("scaled recall / small recall", m.recall, small.recall, "small pack");
    report_best("best passages, scaled pack", m);
    scaled.close();
  }
  realm.close();
  return 0;
}
