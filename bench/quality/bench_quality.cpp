// Retrieval quality and latency of the two rankings on a question set, beside SQLite
// FTS5's bm25 on the same document texts (fts5_peer.py, run in the same session):
//   hit@5   share of questions with a right title among the first five passages
//   MRR@5   mean of 1/rank of the first right title (0 when none is in the five)
//   words   share of passages holding a word of the question outside the title
//   latency median and 95th percentile of one search, in process, after a warm-up
//
//   vk-bench-quality [--pack PACK] [--questions TSV] [--rounds N] [--no-peer] [--show]
//                    [--k1 X] [--b X] [--title-weight X] [--title-b X] [--case-weight X]
//                    [--stem-weight X] [--proximity X] [--pool N]
//
// The weights override the best-passages defaults, for tuning; --show prints each
// question's first five titles of both rankings.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vk/realm/pack.h"
#include "vk/text.h"
#include "vk/version.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vk::realm::LocalRealm;
using vk::realm::Passage;

// One line of the question set. Any one of the titles makes a passage right, and they are compared
// with a passage's document title exactly, case included.
struct Question {
  std::string text;
  std::set<std::string> answers;
};

// Splits each line at tabs: the first field is the question, the later ones its right titles.
// Blank lines and lines starting with # are skipped; an unreadable file or a question without
// titles throws, so a gap in the set cannot pass as a missed search.
std::vector<Question> read_questions(const stdfs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error(file.string() + ": cannot read the question set");
  std::vector<Question> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    Question q;
    std::getline(fields, q.text, '\t');
    for (std::string title; std::getline(fields, title, '\t');) {
      // Empty fields, as from doubled or trailing tabs, are dropped: question, A, nothing, B gives
      // the titles A and B.
      if (!title.empty()) q.answers.insert(title);
    }
    if (q.answers.empty()) throw std::runtime_error(file.string() + ": a question without titles: " + q.text);
    out.push_back(std::move(q));
  }
  return out;
}

// The distinct lower-cased words of a text. Text that is not valid UTF-8 gives an empty set, so
// such a title excludes no word and such a snippet never counts as holding one.
std::set<std::string> lower_words(std::string_view text) {
  std::set<std::string> words;
  if (!vk::text::is_valid_utf8(text)) return words;
  for (std::string_view t : vk::text::tok(text)) {
    size_t at = 0;
    // The token's first code point alone decides whether it is a word, which leaves out spaces and
    // punctuation.
    if (vk::text::char_class(vk::text::next_code_point(t, at)) == vk::text::CharClass::Word) {
      words.insert(vk::text::to_lower(t));
    }
  }
  return words;
}

// Whether the snippet holds a content word of the question (lower-cased, as typed) that
// its document's title does not.
bool has_words_outside_title(const Passage& p, const std::string& question) {
  const std::set<std::string> title = lower_words(p.doc);
  const std::set<std::string> snippet = lower_words(p.snippet);
  // Both sets are lower-cased, so each question word must be too before the lookup. Whole words
  // are compared: for the words page and cache, the title "Page Tables" and a snippet with only
  // "page" and "cached" give false, while a snippet with "cache" gives true.
  for (const std::string& t : LocalRealm::_content_tokens(question)) {
    const std::string w = vk::text::to_lower(t);
    if (!title.count(w) && snippet.count(w)) return true;
  }
  return false;
}

// Takes the sample at index q·n, rounded down and held to the last one, without interpolating. Ten
// samples give index 5 for the median and 9, the largest, for 0.95. The vector is a copy because
// sorting reorders it; no samples give 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The first three are shares or means between 0 and 1. While measure runs, hit and mrr hold sums
// over the questions, divided only at its end.
struct Figures {
  double hit = 0, mrr = 0, words = 0, median_ms = 0, p95_ms = 0;
};

// Runs one ranking over the whole set. The timings of all questions and rounds go into one list,
// so the percentiles are over single searches, not over per-question medians.
template <class Search>
Figures measure(const std::vector<Question>& questions, int rounds, bool show, const char* name, Search&& search) {
  Figures f;
  size_t passages = 0, with_words = 0;
  std::vector<double> times;
  for (const Question& q : questions) {
    // This untimed search warms up the question and still supplies passages to score when rounds
    // is 0. Otherwise the last timed result is the one scored.
    std::vector<Passage> top = search(q.text);
    for (int r = 0; r < rounds; ++r) {
      const Clock::time_point start = Clock::now();
      top = search(q.text);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Only the first right passage counts, hence the break: right titles at ranks 3 and 5 add 1 to
    // hit and 1/3 to mrr. The cut at five comes from the search passed in, not from this loop.
    for (size_t i = 0; i < top.size(); ++i) {
      if (q.answers.count(top[i].doc)) {
        f.hit += 1;
        f.mrr += 1.0 / static_cast<double>(i + 1);
        break;
      }
    }
    for (const Passage& p : top) {
      ++passages;
      with_words += has_words_outside_title(p, q.text);
    }
    if (show) {
      std::printf("%s | %s\n", name, q.text.c_str());
      for (const Passage& p : top) std::printf("    %s %s\n", q.answers.count(p.doc) ? "*" : " ", p.doc.c_str());
    }
  }
  const double n = static_cast<double>(questions.size());
  f.hit /= n;
  f.mrr /= n;
  // Divided by passages, not questions: two questions returning 5 and 3 passages, 4 of them with
  // such a word, give 4/8 = 0.5.
  f.words = passages ? static_cast<double>(with_words) / static_cast<double>(passages) : 0;
  f.median_ms = percentile(times, 0.5);
  f.p95_ms = percentile(times, 0.95);
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-22s hit@5 %.3f   MRR@5 %.3f   words %.3f   median %7.3f ms   p95 %7.3f ms\n", name, f.hit, f.mrr,
              f.words, f.median_ms, f.p95_ms);
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-quality [--pack PACK] [--questions TSV] [--rounds N] [--no-peer] [--show] [--k1 X] [--b X] "
    "[--title-weight X] [--title-b X] [--case-weight X] [--stem-weight X] [--proximity X] [--pool N]\n"
    "Measures retrieval quality and latency of both rankings beside SQLite FTS5 on a question set.\n";

int main(int argc, char** argv) try {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-quality", kUsage)) return 0;
  stdfs::path source_dir = stdfs::path(VK_SOURCE_DIR) / "bench" / "quality";
  // Relative to the working directory, unlike the default question file, which is found through
  // VK_SOURCE_DIR.
  stdfs::path pack = "build/demo/kernel-docs.vkn";
  stdfs::path questions_file = source_dir / "kernel-docs-questions.tsv";
  int rounds = 5;
  bool peer = true, show = false;
  vk::realm::BestTuning tuning;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own index past the value, so the next turn does not read it as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--pack")
      pack = value();
    else if (a == "--questions")
      questions_file = value();
    else if (a == "--rounds")
      rounds = std::stoi(value());
    else if (a == "--no-peer")
      peer = false;
    else if (a == "--show")
      show = true;
    else if (a == "--k1")
      tuning.k1 = std::stod(value());
    else if (a == "--b")
      tuning.b = std::stod(value());
    else if (a == "--title-weight")
      tuning.title_weight = std::stod(value());
    else if (a == "--title-b")
      tuning.title_b = std::stod(value());
    else if (a == "--case-weight")
      tuning.case_weight = std::stod(value());
    else if (a == "--stem-weight")
      tuning.stem_weight = std::stod(value());
    else if (a == "--proximity")
      tuning.proximity_weight = std::stod(value());
    else if (a == "--pool")
      tuning.rerank_pool = std::stoi(value());
    else {
      std::cerr << "usage: vk-bench-quality [--pack PACK] [--questions TSV] [--rounds N] [--no-peer] [--show] "
                   "[--k1 X] [--b X] [--title-weight X] [--title-b X] [--case-weight X] [--stem-weight X] "
                   "[--proximity X] [--pool N]\n";
      return 2;
    }
  }
  const std::vector<Question> questions = read_questions(questions_file);
  Clock::time_point start = Clock::now();
  LocalRealm realm = vk::realm::open_pack(pack);
  const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  start = Clock::now();
  // Timed apart so the cost of the index shows as its own figure, which also includes this one
  // search.
  realm.best_passages("warm up", 5, 600, tuning);  // builds the stem index
  const double index_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%zu questions; pack opened in %.1f ms; stem index built by the first best search in %.1f ms\n",
              questions.size(), open_ms, index_ms);

  // Both rankings get the same questions, rounds and limit of five. The tuning reaches only
  // best_passages, so the keyword row stays a fixed baseline while weights are tried.
  const Figures keyword =
      measure(questions, rounds, show, "keyword", [&](const std::string& q) { return realm.search(q, 5); });
  const Figures best = measure(questions, rounds, show, "best",
                               [&](const std::string& q) { return realm.best_passages(q, 5, 600, tuning); });
  print("keyword count", keyword);
  print("best passages", best);
  realm.close();
  if (peer) {
    // The peer writes to the same standard output from its own process; without the flush,
    // buffered figures could appear after its rows when the output is piped.
    std::fflush(stdout);
    const std::string cmd = "python3 '" + (source_dir / "fts5_peer.py").string() + "' --pack '" + pack.string() +
                            "' --questions '" + questions_file.string() + "' --rounds " + std::to_string(rounds);
    // A failing peer is only reported: the figures above are already printed and the exit status
    // stays 0.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the SQLite FTS5 peer failed\n");
  }
  return 0;
} catch (const std::exception& e) {
  // Option values end here too: std::stoi throws on "--rounds x", giving status 1, while an
  // unknown option returns 2.
  std::fprintf(stderr, "vk-bench-quality: %s\n", e.what());
  return 1;
}
