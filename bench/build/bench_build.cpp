// `vossikin build` timed as whole processes, each figure against peers in the same run:
//   vossikin build -j1 and -jN      the speed-up of N threads over one
//   python3 fts5_peer.py            an SQLite FTS5 index of the same texts
//   zip -r -6                       the folder compressed as it is
// with the peak resident memory of each process. Runs alternate, the median is quoted.
//
//   vk-bench-build [--source DIR] [--vossikin PATH] [--work DIR] [--rounds N]
//                  [--threads N] [--scale-tokens N]
//
// --source defaults to the kernel documentation that linux-doc-6.1 installs. The
// scaling collection copies the source folder until it holds about --scale-tokens
// tokens (default 100 million; 0 skips it), each copy's files headed by a line of their
// own so that no copy is a duplicate; it is made once under --work and kept.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vk/fs.h"
#include "vk/version.h"

// Runs each competitor as a child process and compares elapsed times and peak memory. main()
// builds four Series for a folder, and measure() passes each through run(), stores the results in
// that Series and prints medians relative to the second one. The order in the vector is therefore
// a contract: index 0 is the single-threaded build, 1 the threaded build that serves as the base,
// and 3 the zip command that in_dir() edits. The source folder has to be measured first, because
// the summary printed by its build supplies the token count that decides how many copies the
// scaling collection needs.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  std::string output;
};

// Runs a program (no shell); standard output kept, standard error discarded.
Run run(const std::vector<std::string>& argv, const stdfs::path& out_file) {
  // These pointers borrow the strings in argv, which outlive the spawn; the trailing null marks
  // the end of the list for posix_spawnp.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC makes each run replace the output of the one before, so one file can serve every
  // series.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so process start-up counts towards the figure for every
  // program alike.
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + argv[0]);
  }
  int status = 0;
  rusage usage{};
  // wait4 both reaps the child and returns the resource usage of that one process;
  // getrusage(RUSAGE_CHILDREN) would mix in earlier runs.
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Linux reports ru_maxrss in KiB: 524288 becomes 512.0.
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  posix_spawn_file_actions_destroy(&actions);
  // Death by a signal and a non-zero exit status both throw, so a failed run never enters the
  // medians.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  r.output = vk::fs::read_file(out_file);
  return r;
}

// Takes a copy, so sorting leaves the caller's round order alone. With an even count it picks the
// upper of the two middle values: {1, 2, 3, 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One command and its results: seconds and peak gain an entry per round, while output holds only
// the latest round's text.
struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> seconds, peak;
  std::string output;
};

// Removes the thousands separators before matching, so "docs 3,100 4,200,000 tokens" yields
// 4200000. Returns 0 when the pattern is absent, which main() turns into a single copy.
long long tokens_of(const std::string& summary) {
  std::smatch m;
  const std::string flat = std::regex_replace(summary, std::regex(","), "");
  if (std::regex_search(flat, m, std::regex(R"(docs \S+ (\d+) tokens)"))) return std::stoll(m[1]);
  return 0;
}

// Needs at least two series, since the second is the base for the ratios. Results are appended to
// the caller's vector, and main() later reads the output left there.
void measure(const std::string& title, std::vector<Series>& series, int rounds, const stdfs::path& work) {
  for (int r = 0; r < rounds; ++r) {
    // Going through all series within each round spreads any drift in machine load over every
    // competitor.
    for (Series& s : series) {
      const Run got = run(s.argv, work / "out.txt");
      s.seconds.push_back(got.seconds);
      s.peak.push_back(got.peak_mb);
      s.output = got.output;
    }
  }
  std::printf("\n%s (median of %d)\n", title.c_str(), rounds);
  const double base = median(series[1].seconds);
  for (const Series& s : series) {
    // The ratio is time over base time, so above 1 means slower than the base: 30 s against 10 s
    // prints 3.000.
    std::printf("  %-28s %9.2f s  %8.1f MB peak   ratio to %s %.3f\n", s.name.c_str(), median(s.seconds),
                median(s.peak), series[1].name.c_str(), base > 0 ? median(s.seconds) / base : 0.0);
  }
  std::printf("  speed-up of %s over %s: %.2f\n", series[1].name.c_str(), series[0].name.c_str(),
              median(series[0].seconds) / base);
  std::string summary = series[1].output;
  std::printf("  %s", summary.c_str());
}

void scale_collection(const stdfs::path& source, const stdfs::path& target, int copies) {
  // The marker is written after the last copy, so its presence means a complete collection.
  // Without it, whatever an interrupted run left is deleted and made again.
  if (stdfs::exists(target / "done")) return;
  stdfs::remove_all(target);
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::recursive_directory_iterator(source)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes the files get written in the same
  // order each time.
  std::sort(files.begin(), files.end());
  for (int c = 0; c < copies; ++c) {
    for (const stdfs::path& f : files) {
      // The relative path keeps the folder structure: a/b.txt in the source becomes copy0/a/b.txt,
      // copy1/a/b.txt and so on.
      const stdfs::path out = target / ("copy" + std::to_string(c)) / f.lexically_relative(source);
      stdfs::create_directories(out.parent_path());
      vk::fs::write_file(out, "copy " + std::to_string(c) + "\n\n" + vk::fs::read_file(f));
    }
  }
  vk::fs::write_file(target / "done", "");
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-build [--source DIR] [--vossikin PATH] [--work DIR] [--rounds N] [--threads N] [--scale-tokens "
    "N]\n"
    "Times `vossikin build` as whole processes against an SQLite FTS5 index and zip of the same folder.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-build", kUsage)) return 0;
  stdfs::path source = "/usr/share/doc/linux-doc-6.1/html/_sources";
  // By default the program is looked for beside this benchmark's own executable.
  stdfs::path vossikin = stdfs::path(argv[0]).parent_path() / "vossikin";
  std::optional<stdfs::path> work;
  int rounds = 3;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  long long scale_tokens = 100'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference and advances it, so the loop does not read the option's value as
    // another option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--source")
      source = value();
    else if (a == "--vossikin")
      vossikin = value();
    else if (a == "--work")
      work = value();
    else if (a == "--rounds")
      rounds = std::stoi(value());
    else if (a == "--threads")
      threads = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--scale-tokens")
      scale_tokens = std::stoll(value());
    else {
      std::cerr << "usage: vk-bench-build [--source DIR] [--vossikin PATH] [--work DIR] [--rounds N] [--threads N] "
                   "[--scale-tokens N]\n";
      return 2;
    }
  }
  if (!stdfs::is_directory(source)) {
    std::cerr << source << ": missing; scripts/setup installs linux-doc-6.1\n";
    return 1;
  }
  // Declared at function scope so that the temporary directory object outlives both measurements.
  std::optional<vk::fs::TempDir> scratch;
  if (!work) {
    scratch.emplace("vk_bench_build_");
    work = scratch->path();
  }
  stdfs::create_directories(*work);
  const std::string peer = std::string(VK_BENCH_BUILD_DIR) + "/fts5_peer.py";

  // The tag keeps the files of the two collections apart; both vossikin series of one collection
  // write the same pack. In the zip command the second "sh" becomes $0 and the archive path $1.
  // The old archive is removed first because zip would otherwise update it instead of compressing
  // afresh.
  auto series_for = [&](const stdfs::path& dir, const std::string& tag) {
    const std::string pack = (*work / (tag + ".vkn")).string();
    return std::vector<Series>{
        {"vossikin build -j1", {vossikin.string(), "build", dir.string(), "-o", pack, "-j", "1"}, {}, {}, {}},
        {"vossikin build -j" + std::to_string(threads),
         {vossikin.string(), "build", dir.string(), "-o", pack, "-j", std::to_string(threads)},
         {},
         {},
         {}},
        {"SQLite FTS5 (Python)", {"python3", peer, dir.string(), (*work / (tag + ".db")).string()}, {}, {}, {}},
        {"zip -r -6",
         {"sh", "-c", "rm -f \"$1\" && exec zip -q -r -6 \"$1\" .", "sh", (*work / (tag + ".zip")).string()},
         {},
         {},
         {}},
    };
  };
  // zip runs inside the folder, so that its paths are relative.
  auto in_dir = [](std::vector<Series>& s, const stdfs::path& dir) {
    // argv[2] is the script text after "sh -c"; putting cd in front leaves the archive argument
    // untouched.
    s[3].argv[2] = "cd \"" + dir.string() + "\" && " + s[3].argv[2];
  };

  std::vector<Series> small = series_for(source, "small");
  in_dir(small, source);
  measure("build of " + source.string(), small, rounds, *work);

  if (scale_tokens > 0) {
    const long long tokens = tokens_of(small[1].output);
    // Rounds up, so the collection reaches the target: 100,000,000 wanted with 3,000,000 per copy
    // gives 102,999,999 / 3,000,000 = 34 copies.
    const int copies = tokens > 0 ? static_cast<int>((scale_tokens + tokens - 1) / tokens) : 1;
    // The copy count is part of the folder name, so a different scale does not pick up a
    // collection of another size.
    const stdfs::path scaled = *work / ("scaled-" + std::to_string(copies));
    scale_collection(source, scaled, copies);
    std::vector<Series> big = series_for(scaled, "scaled");
    in_dir(big, scaled);
    // The large collection is built once per series, so its median is that single timing.
    measure("build of " + std::to_string(copies) + " copies (" + scaled.string() + ")", big, 1, *work);
  }
  return 0;
}
