/*
 * Derives each path from the one before, directory, model file, partial file, so asking for any of
 * them, even through is_installed, creates the directory.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "vk/environment.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/reader_download/download.h"

namespace vk::reader_download {

std::string model_url() { return vk::env::non_empty(vk::env::READER_URL).value_or(std::string(DEFAULT_URL)); }

stdfs::path model_dir() {
  stdfs::path dir = vk::fs::home_dir() / ".veldmoran" / "models";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw vk::FileError(dir.string() + ": cannot create the model directory: " + ec.message());
  return dir;
}

stdfs::path model_path() { return model_dir() / MODEL_FILE; }

stdfs::path partial_path() {
  stdfs::path p = model_path();
  p += ".part";
  return p;
}

bool is_installed(int64_t expected_bytes) {
  struct stat st {};
  // Follows symbolic links, so a link to a regular file of the right size counts as installed.
  if (::stat(model_path().c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == expected_bytes;
}

}  // namespace vk::reader_download
