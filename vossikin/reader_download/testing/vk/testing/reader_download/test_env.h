// Shared setup of the download tests: a temporary home, clean environment variables,
// and a model file of a few MiB with its true size and digest.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vk/crypto.h"
#include "vk/environment.h"
#include "vk/fs.h"
#include "vk/reader_download/download.h"
#include "vk/testing/common/scoped_env.h"

namespace vk::reader_download::test {

using vk::test_support::ScopedEnv;

// Bytes that differ block to block, so an offset mistake cannot go unnoticed.
inline std::string model_bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

class HomeFixture : public ::testing::Test {
 protected:
  static constexpr size_t MiB = 1048576;
  // 3 MiB and a tail: three full blocks and a short one.
  const std::string content = model_bytes(3 * MiB + 1234);
  const int64_t size = static_cast<int64_t>(content.size());
  const std::string digest = vk::crypto::to_hex(vk::crypto::sha256(content));

  vk::fs::TempDir home_{"vk_home_"};
  vk::fs::TempDir www_{"vk_www_"};
  ScopedEnv env_home_{"HOME", home_.path().c_str()};
  ScopedEnv env_url_{vk::env::READER_URL, nullptr};
  ScopedEnv env_base_{vk::env::BASE_URL, nullptr};
  ScopedEnv env_key_{vk::env::API_KEY, nullptr};

  std::filesystem::path model() const { return home_.path() / ".veldmoran/models" / MODEL_FILE; }
  std::filesystem::path partial() const {
    auto p = model();
    p += ".part";
    return p;
  }
  void write_partial(std::string_view bytes) const {
    std::filesystem::create_directories(model().parent_path());
    vk::fs::write_file(partial(), bytes);
  }
  void serve(const std::string& name, std::string_view bytes) const { vk::fs::write_file(www_.path() / name, bytes); }
};

}  // namespace vk::reader_download::test
