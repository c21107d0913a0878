// TOK throughput on a large mixed text, against Python 3's
// re.findall(r"\s+|\w+|[^\w\s]+", text) on the same text in the same run.
//
//   vk-bench-text [--mb N] [--python PYTHON]     (defaults: 50 MB, python3)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vk/fs.h"
#include "vk/text.h"

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct PeerResult {
  size_t tokens = 0;
  double seconds = 0;
};

PeerResult run_python(const std::string& python, const std::string& script, const std::string& corpus, double mb,
                      int runs) {
  std::string command = shell_quote(python) + " " + shell_quote(script) + " " + shell_quote(corpus) + " " +
                        std::to_string(mb) + " " + std::to_string(runs);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + python);
  PeerResult r;
  unsigned long long tokens = 0;
  int got = std::fscanf(pipe, "%llu %lf", &tokens, &r.seconds);
  int status = pclose(pipe);
  if (got != 2 || status != 0) throw std::runtime_error("the Python peer failed: " + command);
  r.tokens = tokens;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double mb = 50;
  std::string python = "python3";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
    std::string script = std::string(VK_BENCH_TEXT_DIR) + "/corpus_and_peer.py";
    PeerResult peer = run_python(python, script, corpus_path, mb, 2);
    std::string text = vk::fs::read_file(corpus_path);

    double best = 1e300;
    size_t tokens = 0;
    for (int run = 0; run < 5; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto result = vk::text::tok(text);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      tokens = result.size();
      best = std::min(best, s);
    }

    double bytes = static_cast<double>(text.size());
    std::printf("corpus: %s bytes, %s code points\n", vk::text::with_commas(static_cast<long long>(text.size())).c_str(),
                vk::text::with_commas(static_cast<long long>(vk::text::code_point_count(text))).c_str());
    std::printf("TOK (C++)             %8.3f s  %8.1f MB/s  %s tokens\n", best, bytes / best / 1e6,
                vk::text::with_commas(static_cast<long long>(tokens)).c_str());
    std::printf("re.findall (Python 3) %8.3f s  %8.1f MB/s  %s tokens\n", peer.seconds, bytes / peer.seconds / 1e6,
                vk::text::with_commas(static_cast<long long>(peer.tokens)).c_str());
    std::printf("ratio: %.1fx the Python peer (target: at least 50x)\n", peer.seconds / best);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vk-bench-text: " << e.what() << "\n";
    return 1;
  }
}
