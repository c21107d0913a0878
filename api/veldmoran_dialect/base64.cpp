/*
 * Converts bytes to padded Base64 and back, using one alphabet string and a reverse table built
 * from it at compile time. Encoding takes three bytes at a time; decoding first filters the text
 * and checks its padding, then unpacks groups of four.
 */
#include "vk/dialect/base64.h"

#include <array>
#include <cstdint>

namespace vk::dialect {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  // -1 marks characters outside the alphabet, "=" among them, which is why the decoder tests for
  // "=" separately.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through uint8_t stops bytes above 127 from being sign-extended into the neighbouring
  // bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string digits;  // alphabet characters and "=", everything else skipped
  digits.reserve(text.size());
  for (char c : text) {
    if (c == '=' || kValues[static_cast<uint8_t>(c)] >= 0) digits += c;
  }
  size_t pads = 0;
  while (pads < digits.size() && digits[digits.size() - 1 - pads] == '=') ++pads;
  size_t first_pad = digits.find('=');
  // The first "=" must begin the final run, so one in the middle is rejected.
  bool pads_only_at_end = first_pad == std::string::npos || first_pad == digits.size() - pads;
  if (digits.size() % 4 != 0 || pads > 2 || !pads_only_at_end) {
    throw DecodeError("invalid Base64: incorrect padding");
  }
  std::string out;
  out.reserve(digits.size() / 4 * 3);
  for (size_t i = 0; i < digits.size(); i += 4) {
    uint32_t n = 0;
    int have = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding shifts too, keeping the bytes in place: "TQ==" gives n = 0x4D0000 and have = 2, so
      // only "M" is written.
      n <<= 6;
      if (digits[i + k] != '=') {
        n |= static_cast<uint32_t>(kValues[static_cast<uint8_t>(digits[i + k])]);
        ++have;
      }
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (have > 2) out += static_cast<char>(n >> 8 & 0xff);
    if (have > 3) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace vk::dialect
