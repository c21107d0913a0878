// A temporary HOME for the life of one object, for tests of the settings file, the
// crash log and the model directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vk/fs.h"

namespace vk::studio::testing {

class TempHome {
 public:
  TempHome() : dir_("studio_home_") {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::filesystem::path path() const { return dir_.path(); }
  std::filesystem::path settings() const { return dir_.path() / ".veldmoran" / "config.json"; }

 private:
  vk::fs::TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace vk::studio::testing
