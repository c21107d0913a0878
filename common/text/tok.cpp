// The surface tokenizer: maximal runs of white space, word characters or punctuation.
//
// Tokens end where the class changes. Runs of ASCII are classified 64 bytes at a time into
// bit masks (ascii_chunks.h), whose shifted differences give every token boundary of the
// run at once; stretches with multi-byte characters go through the decoder one code point
// at a time.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "ascii_chunks.h"
#include "code_point_cursor.h"
#include "tok_paths.h"
#include "vk/text.h"

namespace vk::text {

namespace detail {

namespace {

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

// Writes the views into `slots`, which always has room for kSlack more: enough for one
// chunk's boundaries plus the spare entries the unrolled loop below writes past the end.
// For texts of document size the slots are the result's own storage, sized for two bytes
// per token (natural text averages more than three) and grown when needed. For larger
// texts they are a small batch appended to the result when full: a copy from cache, but
// no pass to zero a large estimate first.
struct TokenCollector {
  static constexpr size_t kSlack = 64 + 8;
  static constexpr size_t kBatch = 1024;
  static constexpr size_t kBatchFrom = size_t{256} << 10;  // text bytes

  const char* text;
  std::vector<std::string_view>& out;
  bool batched;
  std::string_view* slots = nullptr;
  size_t used = 0;
  size_t room = 0;
  std::unique_ptr<std::string_view[]> batch;  // when batched

  TokenCollector(std::string_view t, std::vector<std::string_view>& o) : text(t.data()), out(o) {
    batched = t.size() >= kBatchFrom;
    if (batched) {
      out.reserve(t.size() / 3);
      advise_huge_pages(out.data(), out.capacity() * sizeof(std::string_view));
      batch = std::make_unique<std::string_view[]>(kBatch);
      slots = batch.get();
      room = kBatch;
    } else {
      out.resize(t.size() / 2 + kSlack);
      slots = out.data();
      room = out.size();
    }
  }
  [[gnu::always_inline]] void make_room() {
    if (room - used >= kSlack) return;
    if (batched) {
      out.insert(out.end(), slots, slots + used);
      used = 0;
    } else {
      out.resize(out.size() * 2);
      slots = out.data();
      room = out.size();
    }
  }
  void finish() {
    if (batched)
      out.insert(out.end(), slots, slots + used);
    else
      out.resize(used);
  }

  // One token [start, end).
  [[gnu::always_inline]] void token(size_t start, size_t end) {
    make_room();
    slots[used++] = std::string_view(text + start, end - start);
  }
  // A token starts at base + i for every bit i of `bits`; `start`, the start of the token
  // in progress, moves to the last of them. Eight views per round without a branch per
  // token; the spare ones past the count are overwritten later.
  [[gnu::always_inline]] void boundaries(uint64_t bits, size_t base, size_t& start) {
    if (!bits) return;
    make_room();
    size_t count = static_cast<size_t>(std::popcount(bits));
    size_t last = base + 63 - static_cast<size_t>(std::countl_zero(bits));
    std::string_view* w = slots + used;
    size_t from = start;
    for (size_t done = 0; done < count; done += 8) {
      for (int i = 0; i < 8; ++i) {
        size_t at = base + static_cast<size_t>(std::countr_zero(bits));
        w[i] = std::string_view(text + from, at - from);
        from = at;
        bits &= bits - 1;
      }
      w += 8;
    }
    used += count;
    start = last;
  }
};

template <typename Classifier>
[[gnu::always_inline]] inline void scan_tokens(std::string_view text, TokenCollector& sink) {
  if (text.empty()) return;
  Cursor c(text);
  const size_t n = text.size();
  size_t len;
  CharClass run_class = c.class_here(len);
  size_t start = 0;
  size_t pos = len;
  for (;;) {
    if (n - pos >= 64) {
      ChunkMasks m = Classifier::classify(c.begin + pos);
      // The ASCII bytes before the first multi-byte character: all 64 when there is none.
      unsigned ascii = m.high ? static_cast<unsigned>(std::countr_zero(m.high)) : 64;
      if (ascii > 0) {
        uint64_t carry_space = run_class == CharClass::Space, carry_word = run_class == CharClass::Word;
        uint64_t bits = (m.space ^ ((m.space << 1) | carry_space)) | (m.word ^ ((m.word << 1) | carry_word));
        if (ascii < 64) bits &= (uint64_t{1} << ascii) - 1;
        sink.boundaries(bits, pos, start);
        unsigned last = ascii - 1;
        run_class = (m.space >> last) & 1  ? CharClass::Space
                    : (m.word >> last) & 1 ? CharClass::Word
                                           : CharClass::Punct;
        pos += ascii;
        if (ascii == 64) continue;
      }
    }
    // Code point by code point: the text's tail, or a stretch with multi-byte characters
    // (at least 16 bytes of it, so that scripts with ASCII spaces stay on this path).
    size_t limit = n - pos >= 64 ? pos + 16 : n;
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
    if (pos >= n) break;
  }
  sink.token(start, n);
}

template <typename Classifier>
[[gnu::always_inline]] inline std::vector<std::string_view> tok_with(std::string_view text) {
  std::vector<std::string_view> tokens;
  if (text.empty()) return tokens;
  TokenCollector collector(text, tokens);
  scan_tokens<Classifier>(text, collector);
  collector.finish();
  return tokens;
}

}  // namespace

std::vector<std::string_view> tok_portable(std::string_view text) { return tok_with<PortableClassifier>(text); }

#if VK_TEXT_X86_64
std::vector<std::string_view> tok_sse2(std::string_view text) { return tok_with<Sse2Classifier>(text); }

[[gnu::target("avx2,bmi,bmi2,popcnt"), gnu::flatten]] std::vector<std::string_view> tok_avx2(std::string_view text) {
  return tok_with<Avx2Classifier>(text);
}

bool avx2_available() {
  static const bool available = [] {
    __builtin_cpu_init();  // in case the first call comes from a static constructor
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
  }();
  return available;
}
#else
bool avx2_available() { return false; }
#endif

}  // namespace detail

std::vector<std::string_view> tok(std::string_view text) {
#if VK_TEXT_X86_64
  return detail::avx2_available() ? detail::tok_avx2(text) : detail::tok_sse2(text);
#else
  return detail::tok_portable(text);
#endif
}

}  // namespace vk::text
