// The surface tokenizer and the white-space forms built on its classes.
#include <array>
#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "unicode_tables.h"
#include "utf8_decode.h"
#include "vk/text.h"

namespace vk::text {

namespace {

constexpr std::array<CharClass, 128> make_ascii_classes() {
  std::array<CharClass, 128> classes{};
  for (int c = 0; c < 128; ++c) {
    bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    classes[c] = space ? CharClass::Space : word ? CharClass::Word : CharClass::Punct;
  }
  return classes;
}
constexpr std::array<CharClass, 128> kAsciiClass = make_ascii_classes();

// Walks valid UTF-8 one code point at a time; throws on the first ill-formed sequence.
struct Cursor {
  const unsigned char* begin;
  const unsigned char* p;
  const unsigned char* end;

  explicit Cursor(std::string_view text)
      : begin(reinterpret_cast<const unsigned char*>(text.data())), p(begin), end(begin + text.size()) {}

  // The class of the code point at p; `len` receives its length in bytes.
  CharClass class_here(size_t& len) const {
    if (*p < 0x80) {
      len = 1;
      return kAsciiClass[*p];
    }
    char32_t cp;
    len = detail::decode_utf8(p, end, cp);
    if (len == 0) detail::throw_invalid_utf8(static_cast<size_t>(p - begin));
    return detail::class_of_properties(cp, detail::properties(cp));
  }
};

// ---- TOK ------------------------------------------------------------------------------
// Tokens end where the class changes. Runs of 64 ASCII bytes are classified at once into
// bit masks (space, word; punctuation is neither), whose shifted differences give every
// token boundary of the run; other bytes go through the decoder one code point at a time.

struct ChunkMasks {
  uint64_t space = 0, word = 0, high = 0;  // bit i: byte i is white space / word / >= 0x80
};

#if defined(__SSE2__)
inline __m128i bytes_at_most(__m128i v, char limit) {  // unsigned v <= limit
  return _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(limit)), _mm_setzero_si128());
}

inline ChunkMasks classify64(const unsigned char* p) {
  ChunkMasks m;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)),
                                 _mm_or_si128(bytes_at_most(_mm_sub_epi8(v, _mm_set1_epi8(0x09)), 4),    // 09-0D
                                              bytes_at_most(_mm_sub_epi8(v, _mm_set1_epi8(0x1C)), 3)));  // 1C-1F
    __m128i digit = bytes_at_most(_mm_sub_epi8(v, _mm_set1_epi8('0')), 9);
    __m128i letter = bytes_at_most(_mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 25);
    __m128i word = _mm_or_si128(_mm_or_si128(digit, letter), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    int shift = 16 * k;
    m.space |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(space))) << shift;
    m.word |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(word))) << shift;
    m.high |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << shift;
  }
  return m;
}
#else
inline ChunkMasks classify64(const unsigned char* p) {
  ChunkMasks m;
  for (int i = 0; i < 64; ++i) {
    unsigned char b = p[i];
    uint64_t bit = uint64_t{1} << i;
    if (b >= 0x80) {
      m.high |= bit;
    } else if (kAsciiClass[b] == CharClass::Space) {
      m.space |= bit;
    } else if (kAsciiClass[b] == CharClass::Word) {
      m.word |= bit;
    }
  }
  return m;
}
#endif

// Receives the tokens as byte ranges [start, end) of the text: `token` one at a time,
// `boundaries` for a chunk of ASCII bytes (bit i set when a token starts at byte
// base + i; `start`, the start of the token in progress, moves to the last one).
// Collects views in a small local buffer and appends them to the result in batches,
// which keeps the hot loop's stores free of the vector's bookkeeping.
struct TokenCollector {
  static constexpr size_t kBatch = 512;
  const char* text;
  std::vector<std::string_view>& out;
  std::string_view batch[kBatch];
  size_t used = 0;

  void flush() {
    out.insert(out.end(), batch, batch + used);
    used = 0;
  }
  void token(size_t start, size_t end) {
    if (used == kBatch) flush();
    batch[used++] = std::string_view(text + start, end - start);
  }
  void boundaries(uint64_t bits, size_t base, size_t& start) {
    if (used > kBatch - 64) flush();
    size_t n = used;
    while (bits) {
      size_t at = base + static_cast<size_t>(std::countr_zero(bits));
      batch[n++] = std::string_view(text + start, at - start);
      start = at;
      bits &= bits - 1;
    }
    used = n;
  }
};

template <typename Sink>
void scan_tokens(std::string_view text, Sink& sink) {
  if (text.empty()) return;
  Cursor c(text);
  const size_t n = text.size();
  size_t len;
  CharClass run_class = c.class_here(len);
  size_t start = 0;
  size_t pos = len;
  // Code point by code point up to `limit` (or a little past it, to the end of a character).
  auto scalar_until = [&](size_t limit) {
    while (pos < limit) {
      c.p = c.begin + pos;
      CharClass cls = c.class_here(len);
      if (cls != run_class) {
        sink.token(start, pos);
        start = pos;
        run_class = cls;
      }
      pos += len;
    }
  };
  while (n - pos >= 64) {
    ChunkMasks m = classify64(c.begin + pos);
    // The ASCII bytes before the first multi-byte character: all 64 when there is none.
    unsigned ascii = m.high ? static_cast<unsigned>(std::countr_zero(m.high)) : 64;
    if (ascii > 0) {
      uint64_t carry_space = run_class == CharClass::Space, carry_word = run_class == CharClass::Word;
      uint64_t bits = (m.space ^ ((m.space << 1) | carry_space)) | (m.word ^ ((m.word << 1) | carry_word));
      if (ascii < 64) bits &= (uint64_t{1} << ascii) - 1;
      sink.boundaries(bits, pos, start);
      unsigned last = ascii - 1;
      run_class = (m.space >> last) & 1 ? CharClass::Space : (m.word >> last) & 1 ? CharClass::Word : CharClass::Punct;
      pos += ascii;
    }
    if (ascii < 64) scalar_until(std::min(n, pos + 16));  // text with multi-byte characters
  }
  scalar_until(n);
  sink.token(start, n);
}

// Large results are worth backing with huge pages: a 50 MB text gives ~250 MB of views,
// and faulting that in 4 KiB pages costs more than the tokenizing itself.
void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  uintptr_t first = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

std::vector<std::string_view> tok(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Natural text averages more than three bytes per token; denser text grows the vector.
  tokens.reserve(text.size() / 3 + 4);
  advise_huge_pages(tokens.data(), tokens.capacity() * sizeof(std::string_view));
  TokenCollector collector{text.data(), tokens, {}, 0};
  scan_tokens(text, collector);
  collector.flush();
  return tokens;
}

std::string norm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  Cursor c(text);
  while (c.p < c.end) {
    size_t len;
    if (c.class_here(len) == CharClass::Space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(reinterpret_cast<const char*>(c.p), len);
    }
    c.p += len;
  }
  return out;
}

std::string_view strip(std::string_view text) {
  size_t first = text.size();
  size_t last_end = 0;
  Cursor c(text);
  while (c.p < c.end) {
    size_t len;
    if (c.class_here(len) != CharClass::Space) {
      size_t at = static_cast<size_t>(c.p - c.begin);
      if (first == text.size()) first = at;
      last_end = at + len;
    }
    c.p += len;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

}  // namespace vk::text
