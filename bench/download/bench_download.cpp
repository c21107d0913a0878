// Download and digest speed against the usual command-line peers, measured in one run:
//   download()  vs  curl -o            (the same 1 GiB file from nginx on loopback)
//   sha256_of() vs  sha256sum          (the same file, from the page cache)
// Each is timed over several rounds; the best round counts. Ratios above 1 mean faster
// than the peer.
//   vk-bench-download [size-in-MiB] [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "vk/fs.h"
#include "vk/reader_download/download.h"
#include "vk/testing/reader_download/nginx_peer.h"
#include "vk/version.h"

namespace rd = vk::reader_download;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// before() runs ahead of each round and outside the timed part, so clean-up costs nobody anything.
// rounds has to be at least 1, or the 1e30 starting value is returned.
double best_of(int rounds, const std::function<void()>& before, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    before();
    best = std::min(best, seconds_of(f));
  }
  return best;
}

// Ends the whole benchmark when the shell reports a non-zero status, so a failed command cannot
// pass for a fast one.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

std::string capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Fills the file from a xorshift generator with a fixed seed, so the same size gives the same
// bytes on each run. The state carries on from block to block, so blocks differ from one another.
void write_pattern_file(const std::filesystem::path& path, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      // The seed must not be zero: shifts and XORs of zero stay zero, and the file would hold
      // nothing else.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    // The last write is cut to the bytes still owed, for sizes that are not a multiple of the 1
    // MiB block.
    std::fwrite(block.data(), 1, std::min(block.size(), bytes - done), f);
  }
  std::fclose(f);
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-download [SIZE_MIB] [ROUNDS]\n"
    "Times the model download and its digest against curl and sha256sum on loopback.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-download", kUsage)) return 0;
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  if (auto why = vk::testing::NginxPeer::unavailable_reason()) {
    std::cerr << *why << "\n";
    return 1;
  }
  vk::fs::TempDir work("vk_bench_download_");
  const auto www = work.path() / "www";
  const auto home = work.path() / "home";
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("VELDMORAN_READER_URL");

  const auto source = www / "model.gguf";
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  const size_t bytes = mib << 20;
  write_pattern_file(source, bytes);
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest. It is passed to download() as well as compared with the result of sha256_of().
  const std::string digest = capture("sha256sum '" + source.string() + "'").substr(0, 64);
  vk::testing::NginxPeer nginx(www);
  const std::string url = nginx.url("model.gguf");
  const auto curl_out = work.path() / "curl.out";

  // Run before each download round so that none starts with a file left by an earlier one.
  // Removing a path that does not exist is not an error here.
  auto clear = [&] {
    std::filesystem::remove(curl_out);
    std::filesystem::remove(rd::model_path());
    std::filesystem::remove(rd::partial_path());
  };
  run("cat '" + source.string() + "' > /dev/null");  // both read the source from the page cache

  double curl_s = 0, ours_s = 0;
  // Interleaved, so that both see the same machine state.
  curl_s = best_of(rounds, clear, [&] { run("curl -s -f -o '" + curl_out.string() + "' '" + url + "'"); });
  // The transfer phase ends with the last progress call; fsync and the digest follow.
  double transfer_s = 1e30;
  // Each round yields two figures: best_of() times the whole call, while the callback notes the
  // time of the latest progress report. The two minima are kept separately and may come from
  // different rounds.
  ours_s = best_of(rounds, clear, [&] {
    auto start = Clock::now();
    auto last = start;
    rd::download(
        url, std::nullopt, std::nullopt, [&](int64_t, int64_t) { last = Clock::now(); }, rd::CHUNK_BYTES,
        static_cast<int64_t>(bytes), digest);
    // If no progress call arrived, last would still equal start and the phase would count as zero.
    transfer_s = std::min(transfer_s, std::chrono::duration<double>(last - start).count());
  });
  // A second set of curl rounds after ours, with the better of the two sets kept, so a machine
  // that speeds up or slows down during the run does not favour one side.
  curl_s =
      std::min(curl_s, best_of(rounds, clear, [&] { run("curl -s -f -o '" + curl_out.string() + "' '" + url + "'"); }));
  // The closer peer for download(), which also computes a digest: here the shell fetches first and
  // hashes afterwards, both inside the timed part.
  double curl_sum_s = best_of(rounds, clear, [&] {
    run("curl -s -f -o '" + curl_out.string() + "' '" + url + "' && sha256sum '" + curl_out.string() + "' > /dev/null");
  });

  // Hashing leaves no files behind, so the preparation step is empty.
  double sum_s = best_of(
      rounds, [] {}, [&] { run("sha256sum '" + source.string() + "' > /dev/null"); });
  std::string ours_digest;
  double ours_hash_s = best_of(
      rounds, [] {}, [&] { ours_digest = rd::sha256_of(source); });
  // A wrong digest makes the speed meaningless, so the run stops before any figure is printed.
  if (ours_digest != digest) {
    std::cerr << "sha256_of disagrees with sha256sum\n";
    return 1;
  }
  clear();

  const double gib = static_cast<double>(bytes) / (1 << 30);
  std::printf("file: %zu MiB from nginx on 127.0.0.1, best of %d rounds\n", mib, rounds);
  std::printf("download()          %6.2f s  %6.2f GiB/s  (streams, fsyncs, digest read back alongside)\n", ours_s,
              gib / ours_s);
  std::printf("  its transfer phase %6.2f s  %6.2f GiB/s  (to the last block written)\n", transfer_s, gib / transfer_s);
  std::printf("curl -o             %6.2f s  %6.2f GiB/s\n", curl_s, gib / curl_s);
  std::printf("curl -o + sha256sum %6.2f s  %6.2f GiB/s\n", curl_sum_s, gib / curl_sum_s);
  std::printf("sha256_of()         %6.2f s  %6.2f GiB/s\n", ours_hash_s, gib / ours_hash_s);
  std::printf("sha256sum           %6.2f s  %6.2f GiB/s\n", sum_s, gib / sum_s);
  // Ratios divide the peer's time by ours: curl at 2.0 s against 1.6 s prints 1.25x.
  std::printf("ratio download / curl -o:            %.2fx\n", curl_s / ours_s);
  std::printf("ratio transfer phase / curl -o:      %.2fx\n", curl_s / transfer_s);
  std::printf("ratio download / curl -o + sha256sum: %.2fx\n", curl_sum_s / ours_s);
  std::printf("ratio sha256_of / sha256sum:         %.2fx\n", sum_s / ours_hash_s);
  return 0;
}
