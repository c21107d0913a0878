// Shard loading and recall on a large synthetic shard (default: 20 million tokens, a
// vocabulary of 1 million entries), measured against reading the shard's four files
// into memory in the same run.
//
//   vk-bench-shard [--dir DIR] [--tokens N] [--symbols N] [--rounds N] [--calls N]
//
// With --dir the shard is written there once and reused by later runs; without it, it
// goes to a temporary directory. Loading and the peer are measured in fresh processes
// (the benchmark runs itself with --time-files DIR or --time-load DIR).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "synthetic_shard.h"
#include "vk/fs.h"
#include "vk/shard/shard_decoder.h"
#include "vk/version.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The peer: each of the four files read whole into a buffer of its size.
double read_four_files(const stdfs::path& dir) {
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<char[]>> buffers;
  for (const char* name : vk::shard::SHARD_FILES) {
    const stdfs::path file = dir / name;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + file.string());
    auto size = static_cast<size_t>(st.st_size);
    buffers.emplace_back(new char[size]);
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::read(fd, buffers.back().get() + done, size - done);
      if (n <= 0) throw std::runtime_error("cannot read " + file.string());
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return seconds_since(start);
}

uint64_t files_size(const stdfs::path& dir) {
  uint64_t bytes = 0;
  for (const char* name : vk::shard::SHARD_FILES) bytes += stdfs::file_size(dir / name);
  return bytes;
}

// VmRSS and VmHWM of this process, in bytes.
std::pair<uint64_t, uint64_t> resident_and_peak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t rss = 0, hwm = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) hwm = std::stoull(line.substr(6)) * 1024;
  }
  return {rss, hwm};
}

// Child modes: one measurement in a fresh process, printed as one line. A fresh process
// starts without freed memory to reuse, as the first opening of a shard does.
int measure_in_this_process(const std::string& mode, const stdfs::path& dir) {
  if (mode == "--time-files") {
    std::printf("%.9f\n", read_four_files(dir));
    return 0;
  }
  const uint64_t before = resident_and_peak().first;
  const Clock::time_point start = Clock::now();
  const vk::shard::ShardDecoder shard(dir);
  const double elapsed = seconds_since(start);
  const auto [after, peak] = resident_and_peak();
  std::printf("%.9f %llu %llu %llu\n", elapsed, static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after), static_cast<unsigned long long>(peak));
  return shard.total() > 0 ? 0 : 1;
}

struct LoadSample {
  double seconds = 0;
  uint64_t rss_before = 0, rss_after = 0, peak = 0;
};

LoadSample measure_in_child(const char* self, const std::string& mode, const stdfs::path& dir) {
  const std::string command = std::string(self) + " " + mode + " '" + dir.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  LoadSample sample;
  unsigned long long before = 0, after = 0, peak = 0;
  const int got = std::fscanf(pipe, "%lf %llu %llu %llu", &sample.seconds, &before, &after, &peak);
  if (::pclose(pipe) != 0 || got < 1) throw std::runtime_error("the measurement failed: " + command);
  sample.rss_before = before;
  sample.rss_after = after;
  sample.peak = peak;
  return sample;
}

// Evicts the caches by streaming through a buffer larger than the last-level cache.
void evict_caches(std::vector<char>& junk) {
  for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-shard [--dir DIR] [--tokens N] [--symbols N] [--rounds N] [--calls N]\n"
    "Times loading a synthetic shard and recalling phrases in it against peers in the same run.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-shard", kUsage)) return 0;
  stdfs::path dir;
  vk::bench::SyntheticShardSpec spec;
  int rounds = 7, calls = 20'000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if ((a == "--time-files" || a == "--time-load") && has_value) return measure_in_this_process(a, argv[i + 1]);
    if (a == "--dir" && has_value)
      dir = argv[++i];
    else if (a == "--tokens" && has_value)
      spec.tokens = std::stoull(argv[++i]);
    else if (a == "--symbols" && has_value)
      spec.symbols = std::stoull(argv[++i]);
    else if (a == "--rounds" && has_value)
      rounds = std::stoi(argv[++i]);
    else if (a == "--calls" && has_value)
      calls = std::stoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: vk-bench-shard [--dir DIR] [--tokens N] [--symbols N] [--rounds N] [--calls N]\n");
      return 2;
    }
  }
  std::unique_ptr<vk::fs::TempDir> temp;
  if (dir.empty()) {
    temp = std::make_unique<vk::fs::TempDir>("vk_bench_shard_");
    dir = temp->path();
  }

  std::printf("shard: %llu tokens, %llu symbols, %llu documents, in %s\n", static_cast<unsigned long long>(spec.tokens),
              static_cast<unsigned long long>(spec.symbols), static_cast<unsigned long long>(spec.documents),
              dir.c_str());
  Clock::time_point start = Clock::now();
  if (!vk::bench::holds_synthetic_shard(dir, spec)) {
    vk::bench::write_synthetic_shard(dir, spec);
    std::printf("written in %.1f s; ", seconds_since(start));
  }
  std::printf("files: %.1f MB\n\n", files_size(dir) / 1e6);
  const std::vector<std::string> phrases = vk::bench::synthetic_phrases(spec);

  // Loading, each measurement in a fresh process, alternating with the peer so that both
  // see the same state of the machine.
  std::vector<double> peer, load;
  LoadSample last;
  read_four_files(dir);  // warm the page cache
  for (int r = 0; r < rounds; ++r) {
    peer.push_back(measure_in_child(argv[0], "--time-files", dir).seconds);
    last = measure_in_child(argv[0], "--time-load", dir);
    load.push_back(last.seconds);
    if (std::getenv("VK_BENCH_VERBOSE"))
      std::printf("  round %d: files %.1f ms, decoder %.1f ms\n", r, peer.back() * 1e3, load.back() * 1e3);
  }
  const double peer_ms = median(peer) * 1e3, load_ms = median(load) * 1e3;
  std::printf(
      "load (median of %d, each in a fresh process)\n  read the four files: %8.1f ms\n"
      "  ShardDecoder:        %8.1f ms   = %.2f x the file reads (target <= 2)\n\n",
      rounds, peer_ms, load_ms, load_ms / peer_ms);

  const uint64_t bytes = files_size(dir);
  const double growth = static_cast<double>(last.rss_after - last.rss_before);
  std::printf(
      "memory (the last loading process)\n  files:                         %8.1f MB\n"
      "  resident growth by loading:    %8.1f MB   = %.2f x the files (target <= 1.5)\n"
      "  resident after loading (all):  %8.1f MB   = %.2f x the files\n"
      "  peak while loading (all):      %8.1f MB   = %.2f x the files\n\n",
      bytes / 1e6, growth / 1e6, growth / double(bytes), last.rss_after / 1e6, double(last.rss_after) / double(bytes),
      last.peak / 1e6, double(last.peak) / double(bytes));

  // Recall of "{rare} {common}": three tokens, the rarest occurring spec.rare_count times,
  // so each call verifies every candidate of that row.
  const vk::shard::ShardDecoder shard(dir);
  size_t hits = 0;
  for (const std::string& phrase : phrases) {
    if (shard.recall(phrase).size() != spec.phrase_hits)
      std::printf("(%s: not %u hits)\n", phrase.c_str(), spec.phrase_hits);
  }
  start = Clock::now();
  for (int c = 0; c < calls; ++c) hits += shard.recall(phrases[static_cast<size_t>(c) % phrases.size()]).size();
  const double warm_us = seconds_since(start) / calls * 1e6;

  // Reference: the bare reads a recall cannot avoid, the stream at each candidate of the
  // same rows, prefetched the same way, with no phrase, lookup, verification or hit.
  // The stream read from seq.bin here, as the decoder keeps its arrays to itself.
  const std::string seq_bytes = vk::fs::read_file(shard.dir() / "seq.bin");
  std::vector<uint32_t> seq(seq_bytes.size() / 4);
  std::memcpy(seq.data(), seq_bytes.data(), seq.size() * 4);
  std::vector<std::span<const uint32_t>> rows;
  for (const std::string& phrase : phrases)
    rows.push_back(shard.postings(*shard.lookup(phrase.substr(0, phrase.find(' ')))));
  uint64_t checksum = 0;
  start = Clock::now();
  for (int c = 0; c < calls; ++c) {
    const std::span<const uint32_t> row = rows[static_cast<size_t>(c) % rows.size()];
    for (size_t k = 0; k < row.size(); ++k) {
      if (k + 16 < row.size()) __builtin_prefetch(&seq[row[k + 16]]);
      checksum += seq[row[k]];
    }
  }
  const double bare_us = seconds_since(start) / calls * 1e6;

  std::vector<char> junk(96u << 20, 1);
  std::vector<double> cold;
  for (int c = 0; c < std::min(calls, 300); ++c) {
    evict_caches(junk);
    const Clock::time_point t = Clock::now();
    hits += shard.recall(phrases[static_cast<size_t>(c) % phrases.size()]).size();
    cold.push_back(seconds_since(t));
  }
  std::printf(
      "recall of a 3-token phrase whose rarest token occurs %u times (%u hits per call)\n"
      "  %zu phrases in turn:             %8.2f us per call (target < 50)\n"
      "  bare stream reads of the rows:   %8.2f us per call   (recall = %.2f x the bare reads)\n"
      "  after evicting the caches:       %8.2f us per call (median)\n",
      spec.rare_count, spec.phrase_hits, phrases.size(), warm_us, bare_us, warm_us / bare_us, median(cold) * 1e6);
  if (checksum == 0) std::printf("(empty rows)\n");
  if (hits != static_cast<size_t>(calls + std::min(calls, 300)) * spec.phrase_hits)
    std::printf("(unexpected hit count)\n");
  return 0;
}
