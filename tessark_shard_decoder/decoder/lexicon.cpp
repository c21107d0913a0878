/*
 * Turns the contents of meta.json into one flat binary block, the lexicon, and fills a
 * ShardDecoder from such a block without parsing JSON. lexicon_for_meta writes a fixed header
 * followed by the sections in order: string ends, vocabulary text, hash slots, document starts,
 * label ends and label text. LexiconLayout::read works out the same offsets from the header's
 * counts alone, so writer and reader must change together. lexicon_describes tells by checksum and
 * size whether a block belongs to a given meta.json, and take_lexicon checks the block's shape
 * before pointing into it.
 */
#include "vk/shard/lexicon.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "shard_meta.h"
#include "vk/shard/shard_decoder.h"
#include "vk/text.h"

namespace vk::shard {

namespace {

constexpr char kLexiconMagic[8] = {'V', 'K', 'L', 'E', 'X', 'v', '1', '\0'};
// 8 bytes of magic, four 32-bit and one 64-bit field up to byte 32, then six 64-bit fields: 80 in
// all, a multiple of 8, so the first section starts aligned.
constexpr size_t kLexiconHeader = 80;
// Stands in the papers field when meta.json gives no count.
constexpr int64_t kLexiconNoPapers = std::numeric_limits<int64_t>::min();

// Rounds up to a multiple of 8: 13 gives 16, while 16 and 0 stay as they are.
size_t lexicon_padded(size_t n) { return (n + 7) / 8 * 8; }

// Callers name T explicitly, because it fixes the number of bytes written; a bare 0 would
// otherwise take the width of int.
template <class T>
void lexicon_put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // little-endian hosts only write lexicons
  out.append(bytes, sizeof(T));
}
// Copies the bytes, so the offset need not be aligned. Nothing is checked here: the caller must
// know that at + sizeof(T) lies within the input.
template <class T>
T lexicon_get(std::string_view in, size_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}
// Pads by the total length so far. This matches the per-section padding in LexiconLayout because
// each section begins at a multiple of 8.
void lexicon_pad(std::string& out) { out.resize(lexicon_padded(out.size()), '\0'); }

// The header's fields and where each section starts.
struct LexiconLayout {
  uint32_t symbols = 0, documents = 0;
  int64_t papers = kLexiconNoPapers;
  uint32_t meta_crc = 0;
  uint64_t meta_size = 0, seed = 0, slots = 0, distinct = 0, vocab_text = 0, label_text = 0;
  size_t ends_at = 0, text_at = 0, slots_at = 0, starts_at = 0, label_ends_at = 0, labels_at = 0, size = 0;

  // Returns false for short input, wrong magic or oversized counts. It does not compare the
  // computed size with the real one; take_lexicon does that before using any offset.
  static bool read(std::string_view in, LexiconLayout& l) {
    if (in.size() < kLexiconHeader || std::memcmp(in.data(), kLexiconMagic, 8) != 0) return false;
    l.symbols = lexicon_get<uint32_t>(in, 8);
    l.documents = lexicon_get<uint32_t>(in, 12);
    l.papers = lexicon_get<int64_t>(in, 16);
    l.meta_crc = lexicon_get<uint32_t>(in, 24);
    // Bytes 28 to 31 are skipped: the writer puts a zero there to keep the 64-bit fields aligned.
    l.meta_size = lexicon_get<uint64_t>(in, 32);
    l.seed = lexicon_get<uint64_t>(in, 40);
    l.slots = lexicon_get<uint64_t>(in, 48);
    l.distinct = lexicon_get<uint64_t>(in, 56);
    l.vocab_text = lexicon_get<uint64_t>(in, 64);
    l.label_text = lexicon_get<uint64_t>(in, 72);
    // Every section inside the bytes; counts this large cannot fit in any real file.
    constexpr uint64_t kLimit = uint64_t{1} << 40;
    // With these limits and 32-bit symbol and document counts, the sums below cannot wrap around
    // 64 bits.
    if (l.slots > kLimit || l.vocab_text > kLimit || l.label_text > kLimit) return false;
    l.ends_at = kLexiconHeader;
    // One more end than symbols, for the leading zero. Six symbols take 28 bytes, padded to 32, so
    // the text starts at 112.
    l.text_at = l.ends_at + lexicon_padded(4 * (uint64_t{l.symbols} + 1));
    l.slots_at = l.text_at + lexicon_padded(l.vocab_text);
    l.starts_at = l.slots_at + 8 * l.slots;
    l.label_ends_at = l.starts_at + 8 * uint64_t{l.documents};
    l.labels_at = l.label_ends_at + lexicon_padded(4 * (uint64_t{l.documents} + 1));
    l.size = l.labels_at + lexicon_padded(l.label_text);
    return true;
  }
};

}  // namespace

std::string lexicon_for_meta(std::string_view meta_json) {
  detail::ShardMeta meta = detail::parse_shard_meta("meta.json", meta_json);
  const uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(meta_json.data()), static_cast<uInt>(meta_json.size())));
  // Taken before the move on the next line, which gives the strings away.
  const size_t vocabulary_size = meta.vocab.size();
  const Vocabulary vocab(std::move(meta.vocab));
  // A seed fixed by the content, so that one meta.json always gives the same lexicon.
  const SymbolIndex index(vocab, uint64_t{crc} * 0x9E3779B97F4A7C15ULL ^ meta_json.size());

  std::string text, labels;
  // Reserves the header as zeros, since the text and label sizes are known only once the sections
  // are written.
  std::string out(kLexiconHeader, '\0');
  // With a leading zero, string i runs from end i to end i + 1: "the", " ", "cat" give 0 3 4 7.
  lexicon_put<uint32_t>(out, 0);
  for (std::string_view s : vocab) {
    text.append(s);
    // Checked before the cast below, so a wrapped offset is never written.
    if (text.size() > UINT32_MAX) throw ShardFormatError("meta.json: a vocabulary of more than 4 GB has no lexicon");
    lexicon_put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  }
  lexicon_pad(out);
  out += text;
  lexicon_pad(out);
  // Tag before id, eight bytes a slot, since take_lexicon reads this section in place as an array
  // of Slot.
  for (const SymbolIndex::Slot& slot : index.table()) {
    lexicon_put<uint32_t>(out, slot.tag);
    lexicon_put<uint32_t>(out, slot.id);
  }
  for (const ShardDocument& d : meta.docs) lexicon_put<int64_t>(out, d.start);
  lexicon_put<uint32_t>(out, 0);
  for (const ShardDocument& d : meta.docs) {
    labels += d.label;
    if (labels.size() > UINT32_MAX) throw ShardFormatError("meta.json: labels of more than 4 GB have no lexicon");
    lexicon_put<uint32_t>(out, static_cast<uint32_t>(labels.size()));
  }
  lexicon_pad(out);
  out += labels;
  lexicon_pad(out);

  std::string header;
  header.append(kLexiconMagic, 8);
  // The order and widths from here on must match the offsets in LexiconLayout::read.
  lexicon_put<uint32_t>(header, static_cast<uint32_t>(vocabulary_size));
  lexicon_put<uint32_t>(header, static_cast<uint32_t>(meta.docs.size()));
  lexicon_put<int64_t>(header, meta.papers.value_or(kLexiconNoPapers));
  lexicon_put<uint32_t>(header, crc);
  lexicon_put<uint32_t>(header, 0);
  lexicon_put<uint64_t>(header, meta_json.size());
  lexicon_put<uint64_t>(header, index.seed());
  lexicon_put<uint64_t>(header, index.table().size());
  lexicon_put<uint64_t>(header, index.size());
  lexicon_put<uint64_t>(header, text.size());
  lexicon_put<uint64_t>(header, labels.size());
  // Replaces 80 bytes with 80 bytes, so no section moves.
  out.replace(0, kLexiconHeader, header);
  return out;
}

bool lexicon_describes(std::string_view lexicon, uint32_t meta_crc32, uint64_t meta_size) {
  LexiconLayout l;
  return LexiconLayout::read(lexicon, l) && l.meta_crc == meta_crc32 && l.meta_size == meta_size;
}

void ShardDecoder::take_lexicon(std::string_view in) {
  const std::string name = (dir_ / LEXICON_FILE).string();
  LexiconLayout l;
  if (!LexiconLayout::read(in, l)) throw ShardFormatError(name + ": not a lexicon");
  // Once the sizes agree exactly, each section computed from the header lies inside the input.
  if (l.size != in.size()) {
    throw ShardFormatError(name + ": holds " + vk::text::with_commas(static_cast<long long>(in.size())) +
                           " bytes, but its header describes " + vk::text::with_commas(static_cast<long long>(l.size)));
  }
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass
  // that test, so it is refused separately.
  if (l.slots == 0 || (l.slots & (l.slots - 1)) != 0)
    throw ShardFormatError(name + ": the slot count is no power of two");
  // Sections start at multiples of 8 from the beginning, so an aligned beginning makes the casts
  // to words and slots below valid.
  if (reinterpret_cast<uintptr_t>(in.data()) % 8 != 0) throw ShardFormatError(name + ": not 8-byte aligned");
  auto words = [&](size_t at, size_t n) {
    return std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(in.data() + at), n);
  };
  vocab_ = Vocabulary(words(l.ends_at, size_t{l.symbols} + 1), in.substr(l.text_at, l.vocab_text));
  // Comes after vocab_ is assigned, because the index is built over it.
  ident_ = SymbolIndex(
      vocab_,
      std::span<const SymbolIndex::Slot>(reinterpret_cast<const SymbolIndex::Slot*>(in.data() + l.slots_at), l.slots),
      l.seed, l.distinct);
  // Documents are few beside symbols: their labels are copied, as from meta.json.
  const auto label_ends = words(l.label_ends_at, size_t{l.documents} + 1);
  const std::string_view labels = in.substr(l.labels_at, l.label_text);
  docs_.resize(l.documents);
  for (size_t d = 0; d < l.documents; ++d) {
    // Ends 0 4 9 put label 1 at bytes 4 to 9. The check also keeps b - a from wrapping when the
    // ends descend.
    const uint32_t a = label_ends[d], b = label_ends[d + 1];
    if (a > b || b > labels.size())
      throw ShardFormatError(name + ": the label of document " + std::to_string(d) + " lies outside the label text");
    docs_[d].start = lexicon_get<int64_t>(in, l.starts_at + 8 * d);
    docs_[d].label.assign(labels.substr(a, b - a));
  }
  papers_ = l.papers == kLexiconNoPapers ? static_cast<int64_t>(docs_.size()) : l.papers;
  // Must come last, once docs_ holds every start.
  derive_document_starts();
}

void VocabularyRef::throw_bad_ends(size_t id) const {
  throw ShardFormatError("lexicon: the string of symbol id " + std::to_string(id) +
                         " lies outside the vocabulary text");
}

}  // namespace vk::shard
