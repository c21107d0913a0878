// The settings are read once per process; these tests watch the first reading.
#include "vk/tools/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "vk/errors.h"
#include "vk/tools/client.h"

namespace vk::tools {
namespace {

TEST(Settings, TimeoutTexts) {
  EXPECT_EQ(parse_timeout("60", "t"), 60.0);
  EXPECT_EQ(parse_timeout(" 2.5\n", "t"), 2.5);
  EXPECT_EQ(parse_timeout("1e3", "t"), 1000.0);
  // An infinite time-out is let through: strtod reads "inf", and only NaN is turned down after it.
  EXPECT_TRUE(std::isinf(parse_timeout("inf", "t")));
  // Blank texts fail once stripped, "0x10" on its x and "nan" on the isnan check. The others fail
  // because strtod stops before the end: "60s" leaves "s", "1,5" leaves ",5".
  for (const char* bad : {"", "  ", "abc", "60s", "0x10", "nan", "1,5"}) {
    EXPECT_THROW(parse_timeout(bad, "VELDMORAN_TIMEOUT"), vk::InvalidArgument) << bad;
  }
}

// Must hold the first successful reading in its process: once library_settings() has returned, its
// static keeps those values and no later setenv can make it fail.
TEST(Settings, ABadTimeoutFailsFirstUseAndIsReadAgainNextTime) {
  setenv("VELDMORAN_TIMEOUT", "soon", 1);
  setenv("VELDMORAN_BASE_URL", "http://127.0.0.1:9/prefix///", 1);
  setenv("VELDMORAN_API_KEY", "", 1);
  unsetenv("VELDMORAN_MEMORY_PASSPHRASE");
  try {
    library_settings();
    FAIL() << "a timeout that is not a number was accepted";
  } catch (const vk::InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("VELDMORAN_TIMEOUT"), std::string::npos) << e.what();
  }
  EXPECT_THROW(VeldmoranToolClient client, vk::InvalidArgument);

  setenv("VELDMORAN_TIMEOUT", "7.5", 1);
  const LibrarySettings& s = library_settings();
  EXPECT_EQ(s.timeout, 7.5);
  EXPECT_EQ(s.base_url, "http://127.0.0.1:9/prefix///");
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.memory_passphrase, "");

  setenv("VELDMORAN_TIMEOUT", "99", 1);
  EXPECT_EQ(library_settings().timeout, 7.5) << "read once, then kept";

  // The settings keep the base URL as written; the client drops the trailing slashes, so
  // "/prefix///" becomes "/prefix".
  VeldmoranToolClient client;
  EXPECT_EQ(client.base_url, "http://127.0.0.1:9/prefix");
  EXPECT_EQ(client.timeout, 7.5);
  VeldmoranToolClient explicit_client("http://h", 3.0, "k", "p");
  EXPECT_EQ(explicit_client.base_url, "http://h");
  EXPECT_EQ(explicit_client.api_key, "k");
  EXPECT_EQ(explicit_client.memory_passphrase, "p");
  EXPECT_THROW(VeldmoranToolClient("http://h", 0.0), vk::InvalidArgument);
}

}  // namespace
}  // namespace vk::tools
