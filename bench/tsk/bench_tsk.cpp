// Tile-symbol benchmarks, each against a named peer measured in the same run.
//
//   vk-bench-tsk [pbkdf2] [decode] [--iterations N] [--mb N] [--runs N]
//
// pbkdf2: the 24,576 bytes of key material of a language-129 permutation, computed by
//         pbkdf2_sha256_parallel on all hardware threads, against one OpenSSL
//         PKCS5_PBKDF2_HMAC call for the same bytes. Both are linear in the iteration
//         count, so a count below the format's 200,000 (default 20,000) keeps the peer's
//         run short without changing the ratio; --iterations 200000 measures the real thing.
// decode: decoding a file of --mb megabytes (default 50) in language 2 and in language 1,
//         against `cp` of the same .tsk file. Best of --runs (default 5) for each.

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "vk/crypto.h"
#include "vk/fs.h"
#include "vk/tsk/crypto_tsk.h"
#include "vk/tsk/decoder.h"
#include "vk/tsk/encoder.h"
#include "vk/version.h"

namespace {

namespace stdfs = std::filesystem;

// Wall-clock time of a single call, on a clock that system time changes do not move. An exception
// from f passes through, so a failed run yields no time.
double seconds_of(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the minimum because interruptions can only lengthen a run. With runs at 0 or below f is
// not called and the result stays 1e300.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(f));
  return best;
}

// Makes one shell word of a path: a quote inside is closed, escaped and reopened, so a'b becomes
// 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Derives the same key material by four routes and times each once: one OpenSSL call, the parallel
// version, a single-threaded sixteenth of it, and the scalar kernel on all threads. The outputs
// are kept outside the timed lambdas so they can be compared afterwards.
void bench_pbkdf2(unsigned iterations) {
  const std::string password = "correct horse battery staple";
  const std::string salt = vk::tsk::generate_salt();
  // SHA-256 yields 32 bytes per block, and 24576 / 32 = 768.
  const size_t length = 24576;  // 768 blocks
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

  std::string single(length, '\0');
  const double t_single = seconds_of([&] {
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                      reinterpret_cast<unsigned char*>(single.data()));
  });
  std::string parallel;
  const double t_parallel =
      seconds_of([&] { parallel = vk::tsk::pbkdf2_sha256_parallel(password, salt, iterations, length, threads); });
  std::string one_thread;
  // PBKDF2 blocks do not depend on each other, so 1536 bytes, or 48 blocks, are enough for a
  // per-block time and must equal the start of the full output.
  const double t_one = seconds_of([&] {
    one_thread = vk::tsk::pbkdf2_sha256_parallel(password, salt, iterations, length / 16, 1);  // 48 blocks
  });
  std::string scalar;
  // Same length and thread count as the parallel run, so the difference between the two times
  // comes from the kernel.
  const double t_scalar = seconds_of([&] {
    scalar = vk::tsk::detail::pbkdf2_sha256_blocks(password, salt, iterations, length, threads,
                                                   vk::tsk::detail::Pbkdf2Kernel::Scalar);
  });

  const bool same = parallel == single && scalar == single && one_thread == single.substr(0, length / 16);
  std::printf("PBKDF2-HMAC-SHA256, %zu bytes (768 blocks), %u iterations, %u hardware threads\n", length, iterations,
              threads);
  std::printf("  one PKCS5_PBKDF2_HMAC call      %8.2f s\n", t_single);
  // Dividing the speed-up by the thread count gives the efficiency: 8 s against 1.25 s on 8
  // threads is 6.40x, or 0.80 x threads.
  std::printf("  pbkdf2_sha256_parallel          %8.2f s   speed-up %.2fx = %.2f x threads (target >= 0.80)\n",
              t_parallel, t_single / t_parallel, t_single / t_parallel / threads);
  std::printf("    one block at a time (no lanes) %7.2f s   speed-up %.2fx = %.2f x threads\n", t_scalar,
              t_single / t_scalar, t_single / t_scalar / threads);
  // The two runs cover different lengths, so each time is divided by its own block count before
  // they are compared.
  std::printf("  per block on one thread         %8.4f s   OpenSSL %.4f s (%.2fx)\n", t_one / 48, t_single / 768,
              (t_single / 768) / (t_one / 48));
  std::printf("  identical output                %s\n\n", same ? "yes" : "NO");
  // Timings of differing outputs mean nothing, so the process ends here with status 1, before any
  // decode benchmark.
  if (!same) std::exit(1);
}

// Word-like text with a number and a line break after about one word in 13. The fixed seed gives
// the same text for the same n on every run.
std::string text_like(size_t n) {
  static const char* words[] = {"the ",     "tile ",   "symbol ", "of ",   "figure ", "codebook ", "pack ", "and ",
                                "decoded ", "kernel ", "memory ", "page ", "a ",      "in ",       "to ",   "is "};
  std::mt19937 gen(11);
  std::string s;
  // The last round starts below n and adds at most 16 characters (a 9-letter word with its space,
  // 5 digits, a full stop and a newline), so the buffer does not grow again.
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[gen() % 16];
    if (gen() % 13 == 0) s += std::to_string(gen() % 100000) + ".\n";
  }
  // Cuts the overshoot to reach exactly n, possibly in the middle of a word.
  s.resize(n);
  return s;
}

std::string random_data(size_t n) {
  std::mt19937_64 gen(5);
  std::string s(n, '\0');
  // Fills whole 8-byte groups only, so up to 7 bytes at the end stay zero: for n = 20, bytes 16 to
  // 19.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// For each case, encodes a generated source once, untimed, then times decoding it against copying
// the encoded file. Copying the decoded file and hashing the source are timed as well, to put the
// main ratio in context.
void bench_decode(double mb, int runs) {
  const auto bytes = static_cast<size_t>(mb * 1e6);
  vk::fs::TempDir dir("vk_bench_tsk_");
  // Both sources are generated here and held in memory together, before anything is timed.
  struct Case {
    const char* label;
    int language;
    std::string source;
    double target;
  } cases[] = {{"language 2 (byte map), random data", 2, random_data(bytes), 0.5},
               {"language 1 (byte pairs), text", 1, text_like(bytes), 0.25}};
  std::printf("Decoding %.0f MB of source, best of %d, against cp of the same .tsk file\n", mb, runs);
  for (Case& c : cases) {
    const stdfs::path tsk = dir.path() / "in.tsk";
    const stdfs::path out = dir.path() / "out.bin";
    const stdfs::path copy = dir.path() / "copy.tsk";
    vk::tsk::EncodeOptions options;
    options.language = c.language;
    vk::fs::write_file(tsk, vk::tsk::encode_tsk_bytes(c.source, "source.bin", options));
    const std::string cp = "cp " + shell_quote(tsk.string()) + " " + shell_quote(copy.string());
    // The time includes starting a shell and the cp process, which weighs more as --mb gets
    // smaller.
    const double t_cp = best_of(runs, [&] {
      if (std::system(cp.c_str()) != 0) throw std::runtime_error("cp failed");
    });
    std::ostringstream log;
    const double t_decode = best_of(runs, [&] {
      // Emptied before each run, so the check after the loop sees the message of the last decode
      // and not one left by an earlier run.
      log.str("");
      vk::tsk::decode(tsk, out, std::nullopt, log);
    });
    if (log.str().find("perfect reconstruction") == std::string::npos) throw std::runtime_error("decode failed");
    // Hashes the source from memory; it has the same bytes as a perfectly reconstructed output, so
    // no decoding or file access is in this time.
    const double t_hash = best_of(runs, [&] { vk::crypto::sha256(c.source); });
    // The decoded file is the source's size; for language 1 it is larger than the .tsk.
    const std::string cp_out = "cp " + shell_quote(out.string()) + " " + shell_quote(copy.string());
    const double t_cp_out = best_of(runs, [&] {
      if (std::system(cp_out.c_str()) != 0) throw std::runtime_error("cp failed");
    });
    // Time of cp over time of decode, so higher is better: 0.02 s against 0.04 s is 0.50x. Missing
    // the target only changes the printed word, not the exit status.
    const double ratio = t_cp / t_decode;
    std::printf("  %s: .tsk %.1f MB\n", c.label, static_cast<double>(stdfs::file_size(tsk)) / 1e6);
    std::printf("    cp of the .tsk %.3f s, decode %.3f s: %.2fx the throughput of cp (target >= %.2f) %s\n", t_cp,
                t_decode, ratio, c.target, ratio >= c.target ? "met" : "NOT met");
    std::printf("    cp of the %.0f MB decoded file %.3f s: decode at %.2fx\n", mb, t_cp_out, t_cp_out / t_decode);
    // Since a decode includes this hash, it cannot take less time, and this quotient bounds the
    // ratio above from above.
    std::printf("    SHA-256 of the output alone (part of every decode) %.3f s: at most %.2fx cp of the .tsk\n", t_hash,
                t_cp / t_hash);
  }
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-tsk [pbkdf2] [decode] [--iterations N] [--mb N] [--runs N]\n"
    "Times the passphrase key derivation and tile-symbol decoding against OpenSSL and cp.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-tsk", kUsage)) return 0;
  unsigned iterations = 20000;
  double mb = 50;
  int runs = 5;
  bool pbkdf2 = false, decode = false;
  // Benchmark names and options may come in any order, and a repeated option keeps its last value.
  // An option without its value ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "pbkdf2") {
      pbkdf2 = true;
    } else if (a == "decode") {
      decode = true;
    } else if (a == "--iterations" && i + 1 < argc) {
      iterations = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (a == "--mb" && i + 1 < argc) {
      mb = std::stod(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::stoi(argv[++i]);
    } else {
      std::cerr << "usage: vk-bench-tsk [pbkdf2] [decode] [--iterations N] [--mb N] [--runs N]\n";
      return 2;
    }
  }
  // With no benchmark named, both run.
  if (!pbkdf2 && !decode) pbkdf2 = decode = true;
  if (pbkdf2) bench_pbkdf2(iterations);
  if (decode) bench_decode(mb, runs);
  return 0;
}
