// TOK throughput on a large mixed text, against Python 3's
// re.findall(r"\s+|\w+|[^\w\s]+", text) on the same text in the same run: once over the
// whole text in one call, and once document by document (how the shard writer and the
// search use it).
//
//   vk-bench-text [--mb N] [--python PYTHON]     (defaults: 50 MB, python3)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vk/fs.h"
#include "vk/text.h"
#include "vk/version.h"

namespace {

constexpr int kPeerRuns = 3;
// Ours are short: take the best of several, as for the peer, but of more runs (at least
// kMinRuns, and more while under kMinSeconds in all) so that a busy machine's
// interruptions do not decide the figure.
constexpr int kMinRuns = 5;
constexpr double kMinSeconds = 3.0;

// Inside single quotes the shell treats everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Token count and duration of the same run, the fastest one.
struct Timing {
  size_t tokens = 0;
  double seconds = 0;
};

struct PeerResult {
  Timing whole, by_document;
  size_t documents = 0;
};

// Runs the peer script and parses the one result it prints: token count and seconds for the whole
// text, the same pair by document, then the number of documents. The script also has to leave the
// corpus at the given path, since main reads it from there afterwards.
PeerResult run_python(const std::string& python, const std::string& script, const std::string& corpus, double mb) {
  std::string command = shell_quote(python) + " " + shell_quote(script) + " " + shell_quote(corpus) + " " +
                        std::to_string(mb) + " " + std::to_string(kPeerRuns);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + python);
  PeerResult r;
  unsigned long long whole = 0, by_doc = 0, docs = 0;
  int got =
      std::fscanf(pipe, "%llu %lf %llu %lf %llu", &whole, &r.whole.seconds, &by_doc, &r.by_document.seconds, &docs);
  int status = pclose(pipe);
  // Both conditions matter: the script can print all five numbers and still exit with an error, or
  // exit normally after printing too little.
  if (got != 5 || status != 0) throw std::runtime_error("the Python peer failed: " + command);
  r.whole.tokens = whole;
  r.by_document.tokens = by_doc;
  r.documents = docs;
  return r;
}

// Repeats work, which returns its token count, and keeps the fastest run. Runs of 1 s stop after
// 5, since 3 s have passed by then; runs of 0.01 s stop at the cap of 100, after about 1 s in all.
template <typename Work>
Timing best_of(Work work) {
  // The huge starting time guarantees that the first run replaces it.
  Timing best{0, 1e300};
  double total = 0;
  for (int run = 0; run < kMinRuns || (total < kMinSeconds && run < 100); ++run) {
    auto start = std::chrono::steady_clock::now();
    size_t tokens = work();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += s;
    if (s < best.seconds) best = {tokens, s};
  }
  return best;
}

std::string count(size_t n) { return vk::text::with_commas(static_cast<long long>(n)); }

// Both rates divide by the same byte count, so the ratio needs only the times: 5 s for the peer
// against 0.1 s here prints 50.0x. The token counts are printed side by side for the reader and
// are not compared.
void report(const char* what, const Timing& ours, const Timing& peer, double bytes) {
  std::printf("%s\n", what);
  std::printf("  TOK (C++)             %8.3f s  %8.1f MB/s  %s tokens\n", ours.seconds, bytes / ours.seconds / 1e6,
              count(ours.tokens).c_str());
  std::printf("  re.findall (Python 3) %8.3f s  %8.1f MB/s  %s tokens\n", peer.seconds, bytes / peer.seconds / 1e6,
              count(peer.tokens).c_str());
  std::printf("  ratio: %.1fx the Python peer\n", peer.seconds / ours.seconds);
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-text [--mb N] [--python PYTHON]\n"
    "Times the tokenizer on a large mixed text against Python's re.findall.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-text", kUsage)) return 0;
  double mb = 50;
  std::string python = "python3";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value falls through to the usage message and exit status 2.
    if (a == "--mb" && i + 1 < argc) {
      mb = std::atof(argv[++i]);
    } else if (a == "--python" && i + 1 < argc) {
      python = argv[++i];
    } else {
      std::cerr << "usage: vk-bench-text [--mb N] [--python PYTHON]\n";
      return 2;
    }
  }
  try {
    vk::fs::TempDir dir("vk_bench_text_");
    std::string corpus_path = (dir.path() / "corpus.txt").string();
    // The peer goes first because its script produces the corpus and the document lengths that the
    // C++ side then measures.
    PeerResult peer = run_python(python, std::string(VK_BENCH_TEXT_DIR) + "/corpus_and_peer.py", corpus_path, mb);
    std::string text = vk::fs::read_file(corpus_path);
    // These views point into text, which has to stay alive and unmodified through both timings.
    std::vector<std::string_view> documents;
    std::ifstream lengths(corpus_path + ".docs");
    size_t offset = 0;
    // Lengths are in bytes and must tile the text exactly. For 10 bytes, lengths 4 and 6 end at
    // offset 10; lengths 4 and 7 stop at offset 4, and the check below throws.
    for (size_t length; lengths >> length && offset + length <= text.size(); offset += length)
      documents.push_back(std::string_view(text).substr(offset, length));
    if (offset != text.size()) throw std::runtime_error("the document lengths do not add up to the text");

    // The temporary result is destroyed inside the lambda, so the time includes building and
    // releasing it.
    Timing whole = best_of([&] { return vk::text::tok(text).size(); });
    Timing by_document = best_of([&] {
      size_t tokens = 0;
      for (std::string_view d : documents) tokens += vk::text::tok(d).size();
      return tokens;
    });

    double bytes = static_cast<double>(text.size());
    std::printf("corpus: %s bytes, %s code points, %s documents\n", count(text.size()).c_str(),
                count(vk::text::code_point_count(text)).c_str(), count(documents.size()).c_str());
    report("whole text in one call:", whole, peer.whole, bytes);
    report("document by document:", by_document, peer.by_document, bytes);
    std::printf("target: at least 50x\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vk-bench-text: " << e.what() << "\n";
    return 1;
  }
}
