// Layout of the generated Unicode 15.0 tables (unicode_tables.cpp, written by
// tools/unicode_gen). Private to the text library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/text.h"

namespace vk::text::detail {

// One property byte per code point: bits 0-4 the general category (the order of
// vk::text::Category), then the flags below.
inline constexpr uint8_t kCategoryMask = 0x1f;
inline constexpr uint8_t kUppercaseBit = 0x20;
inline constexpr uint8_t kLowercaseBit = 0x40;
inline constexpr uint8_t kSpaceBit = 0x80;  // general category Zs, or bidirectional class WS, B or S

// Two-stage lookup: kBlockIndex[cp >> kBlockShift] selects a block of kBlockSize
// property bytes in kBlocks.
inline constexpr int kBlockShift = 7;
inline constexpr uint32_t kBlockSize = 1u << kBlockShift;
inline constexpr uint32_t kCodePointLimit = 0x110000;
extern const uint8_t kBlockIndex[kCodePointLimit >> kBlockShift];
extern const uint8_t kBlocks[];

// Full lower-case mappings that differ from the code point itself, sorted by code
// point. Unused slots of `to` are 0. Every mapped code point has the Uppercase
// property or category Lt (the generator checks this), so other code points need no
// search.
struct LowerMapping {
  uint32_t from;
  uint32_t to[3];
};
extern const LowerMapping kLowerMappings[];
extern const size_t kLowerMappingCount;

inline uint8_t properties(char32_t cp) {
  if (cp >= kCodePointLimit) return 29;  // Cn, no flags
  return kBlocks[static_cast<uint32_t>(kBlockIndex[cp >> kBlockShift]) * kBlockSize + (cp & (kBlockSize - 1))];
}

// The tokenizer class of `cp`, whose property byte is `p`.
inline CharClass class_of_properties(char32_t cp, uint8_t p) {
  constexpr uint32_t kWordCategories = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) |  // L*
                                       (1u << 8) | (1u << 9) | (1u << 10);                          // N*
  if (p & kSpaceBit) return CharClass::Space;
  if ((kWordCategories >> (p & kCategoryMask)) & 1u || cp == U'_') return CharClass::Word;
  return CharClass::Punct;
}

// The table entry of `cp`, or nullptr when its lower-case form is itself.
const LowerMapping* find_lower_mapping(char32_t cp);

}  // namespace vk::text::detail
