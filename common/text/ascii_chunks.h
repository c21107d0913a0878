// Classifying 64 bytes of text at once into bit masks for the tokenizer. Private to the
// text library.
#pragma once

#include <array>
#include <cstdint>

#include "code_point_cursor.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VK_TEXT_X86_64 1
#endif

namespace vk::text::detail {

// Bit i describes byte i of the chunk. Punctuation is neither space nor word; the masks
// are meaningful only for the bytes before the first one of `high`.
struct ChunkMasks {
  uint64_t space = 0, word = 0, high = 0;  // white space / word / byte >= 0x80
};

// Any target: one byte at a time.
struct PortableClassifier {
  [[gnu::always_inline]] static ChunkMasks classify(const unsigned char* p) {
    ChunkMasks m;
    for (int i = 0; i < 64; ++i) {
      unsigned char b = p[i];
      uint64_t bit = uint64_t{1} << i;
      if (b >= 0x80)
        m.high |= bit;
      else if (kAsciiClass[b] == CharClass::Space)
        m.space |= bit;
      else if (kAsciiClass[b] == CharClass::Word)
        m.word |= bit;
    }
    return m;
  }
};

#if VK_TEXT_X86_64
// SSE2 (every x86-64): byte ranges by saturating subtraction.
struct Sse2Classifier {
  [[gnu::always_inline]] static __m128i at_most(__m128i v, char limit) {  // unsigned v <= limit
    return _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(limit)), _mm_setzero_si128());
  }
  [[gnu::always_inline]] static ChunkMasks classify(const unsigned char* p) {
    ChunkMasks m;
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)),
                                   _mm_or_si128(at_most(_mm_sub_epi8(v, _mm_set1_epi8(0x09)), 4),    // 09-0D
                                                at_most(_mm_sub_epi8(v, _mm_set1_epi8(0x1C)), 3)));  // 1C-1F
      __m128i digit = at_most(_mm_sub_epi8(v, _mm_set1_epi8('0')), 9);
      __m128i letter = at_most(_mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 25);
      __m128i word = _mm_or_si128(_mm_or_si128(digit, letter), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
      int shift = 16 * k;
      m.space |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(space))} << shift;
      m.word |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(word))} << shift;
      m.high |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(v))} << shift;
    }
    return m;
  }
};

// AVX2: two nibble tables whose AND gives group bits. Space groups: bit 0 = 09-0D,
// bit 1 = 1C-1F, bit 2 = 20. Word groups: bit 3 = 30-39, bit 4 = 41-4F and 61-6F,
// bit 5 = 50-5A and 70-7A, bit 6 = 5F. High nibbles 8-F select nothing.
struct NibbleTables {
  alignas(32) std::array<uint8_t, 32> low{}, high{};
};
constexpr NibbleTables make_nibble_tables() {
  NibbleTables t;
  for (int n = 0; n < 16; ++n) {
    uint8_t low = 0;
    if (n >= 0x9 && n <= 0xD) low |= 1;
    if (n >= 0xC) low |= 2;
    if (n == 0) low |= 4;
    if (n <= 9) low |= 8;
    if (n >= 1) low |= 16;
    if (n <= 0xA) low |= 32;
    if (n == 0xF) low |= 64;
    const uint8_t high_groups[16] = {1, 2, 4, 8, 16, 32 | 64, 16, 32, 0, 0, 0, 0, 0, 0, 0, 0};
    t.low[n] = t.low[n + 16] = low;
    t.high[n] = t.high[n + 16] = high_groups[n];
  }
  return t;
}
inline constexpr NibbleTables kNibbleTables = make_nibble_tables();

struct Avx2Classifier {
  [[gnu::target("avx2")]] static ChunkMasks classify(const unsigned char* p) {
    const __m256i low_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kNibbleTables.low.data()));
    const __m256i high_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kNibbleTables.high.data()));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    ChunkMasks m;
    for (int k = 0; k < 2; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      __m256i groups =
          _mm256_and_si256(_mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble)),
                           _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
      __m256i not_space = _mm256_cmpeq_epi8(_mm256_and_si256(groups, _mm256_set1_epi8(0x07)), _mm256_setzero_si256());
      __m256i not_word = _mm256_cmpeq_epi8(_mm256_and_si256(groups, _mm256_set1_epi8(0x78)), _mm256_setzero_si256());
      int shift = 32 * k;
      m.space |= uint64_t{~static_cast<uint32_t>(_mm256_movemask_epi8(not_space))} << shift;
      m.word |= uint64_t{~static_cast<uint32_t>(_mm256_movemask_epi8(not_word))} << shift;
      m.high |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(v))} << shift;
    }
    return m;
  }
};
#endif

}  // namespace vk::text::detail
