// Test-only: a valid PNG image made in memory (RGB, 8 bits, stored deflate blocks).
#pragma once

#include <cstdint>
#include <string>

namespace tsk_test {

// Bitwise CRC-32 as PNG uses it. Subtracting the low bit from 0 gives a mask of all ones or all
// zeros, which applies the polynomial without a branch.
inline uint32_t crc32_of(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

// The length field counts the data only, while the CRC covers type and data. An empty IEND thus
// has length 0 but still a CRC over its four letters.
inline void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, crc32_of(body));
}

// A `width` x `height` gradient; `seed` varies the pixels.
inline std::string tiny_png(uint32_t width = 40, uint32_t height = 30, uint32_t seed = 1) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (uint32_t x = 0; x < width; ++x) {
      raw += static_cast<char>((x * 7 + seed) & 0xFF);
      raw += static_cast<char>((y * 5 + seed * 3) & 0xFF);
      raw += static_cast<char>((x * y + seed) & 0xFF);
    }
  }
  std::string z = "\x78\x01";
  // A stored block has a 16-bit length, hence the 65535 step. Testing `at == 0` still emits one
  // final block for empty data.
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    // Length and complement are little-endian: n = 9264 (0x2430) becomes 30 24 CF DB.
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
    if (raw.empty()) break;
  }
  // Adler-32 over the uncompressed bytes, appended big-endian unlike the block lengths.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter choice, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace tsk_test
