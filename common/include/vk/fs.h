// File-system helpers: whole-file reads and writes with errors that name the file,
// private temporary directories, the single-path-component rule, well-known places.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vk::fs {

namespace stdfs = std::filesystem;

// Reads a whole file; throws FileError "{path}: {reason}" (memory running out included,
// with the size the file claimed).
std::string read_file(const stdfs::path& path);

// Bytes an unprivileged user may still write on the file system holding `dir`.
uint64_t free_bytes(const stdfs::path& dir);

// Writes (replacing) a whole file; throws FileError naming the file.
void write_file(const stdfs::path& path, std::string_view bytes);

// Creates a fresh directory under the system temporary folder whose name starts with
// `prefix`, accessible to the current user only (mode 0700).
stdfs::path make_private_temp_dir(std::string_view prefix);

// Removes a directory tree, ignoring every error (a missing tree included).
void remove_tree_quietly(const stdfs::path& path) noexcept;

// For command-line tools, called first in main, before any thread starts: from then on
// SIGINT, SIGTERM and SIGHUP remove every directory make_private_temp_dir made (and
// remove_tree_quietly has not removed yet), then end the process as the signal would.
void remove_temp_dirs_on_interrupt();
// For a command that stops cleanly on SIGINT or SIGTERM (a server): from this call on, the
// first of them no longer ends the process but is kept for wait_for_ending_signal; a
// second one ends it as above. SIGHUP still ends it at once. Calls
// remove_temp_dirs_on_interrupt, so call it before any thread starts too.
void take_ending_signals();
// After take_ending_signals: waits for SIGINT or SIGTERM and returns which came.
int wait_for_ending_signal();
// The list those signals clear; make_private_temp_dir and remove_tree_quietly keep it.
void track_temp_dir(const stdfs::path& dir);
void untrack_temp_dir(const stdfs::path& dir) noexcept;

// A private temporary directory removed, with everything in it, when the object dies.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vk_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const stdfs::path& path() const { return path_; }
  // Hands the directory over: it is no longer removed by this object.
  stdfs::path release();

 private:
  stdfs::path path_;
};

// A name taken from outside data that may become one file-system name: non-empty,
// not "." or "..", and free of '/', '\\', ':' and NUL.
bool is_single_path_component(std::string_view name);

// The directory of the running executable.
stdfs::path executable_dir();

// The programs' private folder, which holds the model runtime and the modules opened at
// run time: in an installation, the folder beside the programs' folder
// (/usr/bin/../lib/veldmoran-kestrabel); in a build tree, which has none, the programs'
// folder itself.
stdfs::path private_dir();

// The user's home directory: $HOME, else the password database's entry.
stdfs::path home_dir();

}  // namespace vk::fs
