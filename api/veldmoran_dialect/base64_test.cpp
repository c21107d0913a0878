/*
 * Checks the Base64 codec from both sides: known pairs must convert each way, stray characters
 * must drop out before decoding, and wrong padding must throw DecodeError.
 */
#include "vk/dialect/base64.h"

#include <gtest/gtest.h>

namespace vk::dialect {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // The last case needs the explicit length 3 to keep its zero byte. Its bits split into 62, 63,
  // 60 and 0, which reaches both "+" and "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
}

TEST(Base64, DecodingSkipsCharactersOutsideTheAlphabet) {
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(base64_decode(" Zm9v Yg== "), "foob");
  EXPECT_EQ(base64_decode("Zm-9v_Ym!Fy"), "foobar") << "URL-safe characters are outside the alphabet";
}

TEST(Base64, DecodingRequiresCorrectPadding) {
  // "Zg==Zm9v" has a length divisible by four and fails only because its padding is not at the
  // end.
  for (const char* bad : {"Zm9vY", "Zg", "Zm8", "Zg=", "Zg===", "Z===", "Zm=9v", "Zg==Zm9v", "="}) {
    EXPECT_THROW(base64_decode(bad), DecodeError) << bad;
  }
}

}  // namespace
}  // namespace vk::dialect
