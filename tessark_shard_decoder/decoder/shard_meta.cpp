// A strict JSON reader made for meta.json: one pass over the file, strings unescaped in
// place so that the vocabulary needs no copy, and no tree built for the million strings
// of a large vocabulary. Values of other keys are checked for syntax and skipped.
#include "shard_meta.h"

// simdjson only validates the UTF-8: 36x vk::text::is_valid_utf8 (0.27 vs 9.9 ms, 9.5 MB).
#include <simdjson.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "shard_files.h"
#include "vk/errors.h"
#include "vk/text.h"

namespace vk::shard::detail {

namespace {

// skip_value calls itself for each nested array or object, so this bounds the stack that a deeply
// nested file can use.
constexpr int kMaxDepth = 512;
// scan_plain_bytes loads eight bytes at a time, and a load at the last text byte reaches seven
// past the end.
constexpr size_t kPadding = 8;

// What one of the three known keys held, its last occurrence counting.
struct KeyState {
  bool present = false;
  std::optional<std::string> shape_error;  // reported once the whole text proved to be JSON
};

// Walks a cursor, p_, once over a writable buffer. Each reader starts at the first byte of its
// value and leaves p_ just behind it. Syntax errors throw at once, while values of the wrong kind
// are noted in a KeyState and reported after the whole text has parsed, so broken JSON takes
// precedence. Strings are unescaped over their own bytes, so a buffer can be parsed only once.
class MetaParser {
 public:
  MetaParser(const std::filesystem::path& file, char* text, size_t size)
      : name_(file.string()), begin_(text), p_(text), end_(text + size) {}

  ShardMeta parse() {
    ShardMeta meta;
    ws();
    if (peek() != '{') {
      // The value is still checked to its end, so text that is not JSON at all is reported as such
      // and not as a missing object.
      skip_value(0);
      finish_text();
      throw ShardFormatError(name_ + ": is not a JSON object");
    }
    ++p_;
    ws();
    if (!consume('}')) {
      do {
        ws();
        if (peek() != '"') syntax("expected a key string");
        // The view stays intact while the value is read, because later strings are rewritten only
        // within their own bytes.
        const std::string_view key = unescape_string();
        ws();
        expect(':');
        ws();
        if (key == "vocab") {
          read_vocab(meta);
        } else if (key == "docs") {
          read_docs(meta);
        } else if (key == "papers") {
          read_papers(meta);
        } else {
          skip_value(1);
        }
        ws();
      } while (consume(','));
      expect('}');
    }
    finish_text();

    // Shape errors are reported in this fixed order, whatever the order in the file, and before
    // missing keys. "papers" may be absent.
    for (const KeyState* key : {&vocab_, &docs_, &papers_}) {
      if (key->shape_error) throw ShardFormatError(name_ + ": " + *key->shape_error);
    }
    if (!vocab_.present) throw vk::KeyMissing("vocab", name_ + ": lacks the key \"vocab\"");
    if (!docs_.present) throw vk::KeyMissing("docs", name_ + ": lacks the key \"docs\"");
    return meta;
  }

 private:
  // ---- Lexical layer -------------------------------------------------------------
  [[noreturn]] void syntax(const std::string& what) const {
    throw vk::JsonDecodeError(name_ + ": not valid JSON: " + what + " at byte " + std::to_string(p_ - begin_));
  }
  // The zero returned at the end matches no JSON token, but a zero byte in the text looks the
  // same; at_end tells the two apart.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool at_end() const { return p_ >= end_; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!consume(c)) syntax(at_end() ? std::string("unexpected end of text") : std::string("expected '") + c + "'");
  }
  void finish_text() {
    ws();
    if (!at_end()) syntax("extra data after the JSON value");
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits at p_ (after "\u"), consumed.
  uint32_t hex4() {
    if (end_ - p_ < 4) syntax("unexpected end of text in a \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) syntax("invalid \\u escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" gives 0xE9.
      v = v << 4 | static_cast<uint32_t>(d);
    }
    p_ += 4;
    return v;
  }

  // Moves p_ to the first '"', '\\' or control byte at or after it (end_ when none).
  // Eight bytes at a time: the buffer holds kPadding zero bytes past end_.
  void scan_plain_bytes() {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      while (p_ < end_) {
        uint64_t x;
        std::memcpy(&x, p_, 8);
        // The XOR turns each byte equal to the wanted character into zero, which the next step can
        // detect.
        const uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
        // Subtracting one from a zero byte sets its top bit, and the masks with the inverted value
        // drop bytes that had it set already; the third term flags bytes below 0x20 likewise. A
        // borrow can raise a false flag only above a true one, so the lowest flag is reliable. The
        // zero padding counts as control bytes and stops the scan at end_.
        const uint64_t special =
            (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((x - ones * 0x20) & ~x)) & highs;
        if (special != 0) {
          // The lowest flag belongs to the earliest byte in little-endian order: bit 23 set means
          // byte 2.
          p_ += std::countr_zero(special) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ > end_) p_ = end_;
    } else {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    }
  }

  // The string at p_ (which is at its opening quote), unescaped over its own bytes:
  // the unescaped form is never longer than the escaped one. `write` false only checks.
  std::string_view string_token(bool write) {
    ++p_;
    char* const start = p_;
    scan_plain_bytes();  // fast path: up to the first escape the bytes are the string
    // out is the write position and never passes p_, so bytes not yet read are not overwritten. It
    // moves even when nothing is written, so the returned view is the unescaped string only when
    // write is true.
    char* out = p_;
    while (true) {
      if (at_end()) syntax("unterminated string");
      const char c = *p_;
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) syntax("control character in a string");
      if (c != '\\') {
        if (write) *out = c;
        ++out;
        ++p_;
        continue;
      }
      ++p_;
      if (at_end()) syntax("unterminated string");
      const char e = *p_++;
      char single = 0;
      switch (e) {
        case '"': single = '"'; break;
        case '\\': single = '\\'; break;
        case '/': single = '/'; break;
        case 'b': single = '\b'; break;
        case 'f': single = '\f'; break;
        case 'n': single = '\n'; break;
        case 'r': single = '\r'; break;
        case 't': single = '\t'; break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("low surrogate escape without its high half");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') syntax("high surrogate escape without its low half");
            p_ += 2;
            const uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) syntax("high surrogate escape without its low half");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          char utf8[4];
          const size_t n = encode_utf8(cp, utf8);
          // Six escape bytes become at most three here, and the twelve of a surrogate pair become
          // four, so writing in place has room.
          if (write) std::memcpy(out, utf8, n);
          out += n;
          continue;
        }
        default: syntax("invalid escape");
      }
      if (write) *out = single;
      ++out;
    }
    ++p_;  // closing quote
    return std::string_view(start, static_cast<size_t>(out - start));
  }
  std::string_view unescape_string() { return string_token(true); }

  // Gets no surrogates and nothing above 0x10FFFF, since string_token rejects lone halves and
  // combines pairs. 0xE9 becomes the two bytes C3 A9.
  static size_t encode_utf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
      out[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      out[0] = static_cast<char>(0xC0 | cp >> 6);
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      out[0] = static_cast<char>(0xE0 | cp >> 12);
      out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  // The value is meaningful only when both flags are true; out-of-range digits are still consumed
  // so that the syntax check goes on.
  struct Number {
    bool integer = true;   // no fraction, no exponent
    bool in_range = true;  // fits in 64 signed bits
    int64_t value = 0;
  };
  Number number() {
    Number n;
    const bool negative = consume('-');
    if (at_end() || *p_ < '0' || *p_ > '9') syntax("invalid number");
    uint64_t magnitude = 0;
    // The negative side reaches one further, to 2^63, so that INT64_MIN is accepted.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    // A leading zero stands alone: in "012" the remaining digits are left for the caller, which
    // finds them where a separator or the end should be.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto digit = static_cast<uint64_t>(*p_++ - '0');
        // Tests before multiplying, so the sum cannot pass the limit: after 922337203685477580 a
        // final 7 still fits a positive number, an 8 does not.
        if (magnitude > (limit - digit) / 10)
          n.in_range = false;
        else
          magnitude = magnitude * 10 + digit;
      }
    }
    if (consume('.')) {
      n.integer = false;
      if (at_end() || *p_ < '0' || *p_ > '9') syntax("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.integer = false;
      ++p_;
      if (!consume('+')) consume('-');
      if (at_end() || *p_ < '0' || *p_ > '9') syntax("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Negating while unsigned avoids signed overflow when the magnitude is 2^63.
    n.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return n;
  }

  void literal(const char* word) {
    const size_t n = std::strlen(word);
    // What follows the word is not looked at here; stray letters fail at the caller's next
    // expected separator.
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) syntax("invalid value");
    p_ += n;
  }

  // Checks and passes over one value of any kind.
  void skip_value(int depth) {
    if (depth > kMaxDepth) syntax("values nested too deeply");
    switch (peek()) {
      // Checks without writing, so the source text stays as it was and skipped_text can quote it.
      case '"': string_token(false); return;
      case '{':
        ++p_;
        ws();
        if (consume('}')) return;
        do {
          ws();
          if (peek() != '"') syntax("expected a key string");
          string_token(false);
          ws();
          expect(':');
          ws();
          skip_value(depth + 1);
          ws();
        } while (consume(','));
        expect('}');
        return;
      case '[':
        ++p_;
        ws();
        if (consume(']')) return;
        do {
          ws();
          skip_value(depth + 1);
          ws();
        } while (consume(','));
        expect(']');
        return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case 'n': literal("null"); return;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number();
          return;
        }
        syntax(at_end() ? "unexpected end of text" : "invalid value");
    }
  }

  // Passes over a value and gives its source text, shortened, for a message.
  std::string skipped_text(int depth) {
    const char* start = p_;
    skip_value(depth);
    return shortened(std::string_view(start, static_cast<size_t>(p_ - start)));
  }
  static std::string shortened(std::string_view text) {
    constexpr size_t kLimit = 60;
    // The limit counts code points, not bytes, so the cut never splits a multi-byte character.
    if (vk::text::code_point_count(text) <= kLimit) return std::string(text);
    return vk::text::first_code_points(text, kLimit) + "\u2026";
  }

  // ---- The three keys ------------------------------------------------------------
  void begin_key(KeyState& key) {
    // A repeated key starts afresh: the earlier occurrence's error is dropped here, and its values
    // are cleared by the reader that calls this.
    key.present = true;
    key.shape_error.reset();
  }
  void shape(KeyState& key, std::string message) {
    // Only the first error of an occurrence is kept.
    if (!key.shape_error) key.shape_error = std::move(message);
  }

  void read_vocab(ShardMeta& meta) {
    begin_key(vocab_);
    meta.vocab.clear();
    if (peek() != '[') {
      skip_value(1);
      return shape(vocab_, "\"vocab\" must be an array");
    }
    ++p_;
    // The list grows with what is read: a bound taken from the file's size (one entry per
    // three bytes) would reserve gigabytes for a file that holds one huge string.
    ws();
    if (consume(']')) return;
    do {
      ws();
      if (peek() == '"') {
        // Stores a view into the buffer, not a copy, so the entries are valid only while the
        // metadata text is.
        meta.vocab.push_back(unescape_string());
      } else {
        const size_t index = meta.vocab.size();
        // Building the message is also what moves p_ past the bad value, through skipped_text, so
        // it has to happen even when an earlier error is already on record.
        shape(vocab_, "vocab entry " + std::to_string(index) + " is not a string: " + skipped_text(2));
        meta.vocab.emplace_back();
      }
      ws();
    } while (consume(','));
    expect(']');
    if (meta.vocab.size() >= std::numeric_limits<uint32_t>::max()) {
      shape(vocab_, "the vocabulary has more entries than 32-bit symbol ids can number");
    }
  }

  void read_docs(ShardMeta& meta) {
    begin_key(docs_);
    meta.docs.clear();
    if (peek() != '[') {
      skip_value(1);
      return shape(docs_, "\"docs\" must be an array");
    }
    ++p_;
    ws();
    if (consume(']')) return;
    do {
      ws();
      read_doc(meta);
      ws();
    } while (consume(','));
    expect(']');
  }

  // Reads one [start, label] element. A wrong start or label is noted by itself, while pair turns
  // false for a wrong number of elements or for something that is no array. Parsing goes on in
  // each case, so syntax errors further along are still found.
  void read_doc(ShardMeta& meta) {
    const std::string where = "docs entry " + std::to_string(meta.docs.size());
    const char* start = p_;
    ShardDocument doc;
    bool pair = consume('[');
    if (pair) {
      ws();
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        const char* number_start = p_;
        const Number n = number();
        if (!n.integer || !n.in_range) {
          shape(docs_, where + ": start must be a 64-bit integer, not " +
                           std::string(number_start, static_cast<size_t>(p_ - number_start)));
        }
        doc.start = n.value;
      } else if (peek() == ']') {
        // An empty array: the bracket is left for the expect below, and the element is reported as
        // not being a pair.
        pair = false;
      } else {
        shape(docs_, where + ": start must be an integer, not " + skipped_text(3));
      }
      ws();
      if (pair && consume(',')) {
        ws();
        if (peek() == '"') {
          // Labels are copied, unlike vocabulary entries, and so do not depend on the text buffer.
          doc.label = std::string(unescape_string());
        } else {
          shape(docs_, where + ": label must be a string, not " + skipped_text(3));
        }
        ws();
        while (consume(',')) {  // a third element or more
          pair = false;
          ws();
          // Surplus elements are still parsed, as they must be valid JSON even though the entry is
          // refused.
          skip_value(3);
          ws();
        }
      } else {
        pair = false;
      }
      expect(']');
    } else {
      skip_value(2);
    }
    if (!pair) {
      shape(docs_, where + " must be a [start, label] pair, not " +
                       shortened(std::string_view(start, static_cast<size_t>(p_ - start))));
    }
    meta.docs.push_back(std::move(doc));
  }

  void read_papers(ShardMeta& meta) {
    begin_key(papers_);
    meta.papers.reset();
    const char* start = p_;
    if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
      const Number n = number();
      // The spelling decides, not the value: 2.0 and 2e0 are refused although they equal a whole
      // number.
      if (n.integer && n.in_range) {
        meta.papers = n.value;
        return;
      }
      return shape(papers_,
                   "\"papers\" must be a 64-bit integer, not " + std::string(start, static_cast<size_t>(p_ - start)));
    }
    shape(papers_, "\"papers\" must be an integer, not " + skipped_text(1));
  }

  std::string name_;
  char* const begin_;
  char* p_;
  char* const end_;
  KeyState vocab_, docs_, papers_;
};

}  // namespace

namespace {

// Parses the text in meta.text (size bytes, kPadding zero bytes after them).
ShardMeta parse_padded(const std::filesystem::path& file, ShardMeta meta, size_t size) {
  const std::string name = file.string();
  // Checked separately because a byte-order mark is valid UTF-8 and would otherwise fail later as
  // a puzzling invalid value.
  if (size >= 3 && std::memcmp(meta.text.get(), "\xEF\xBB\xBF", 3) == 0) {
    throw vk::JsonDecodeError(name + ": starts with a byte-order mark; shard metadata is UTF-8 without one");
  }
  // Validating the whole text once lets the parser pass bytes from 0x80 up through without looking
  // at them.
  if (!simdjson::validate_utf8(meta.text.get(), size)) throw vk::JsonDecodeError(name + ": is not valid UTF-8");
  ShardMeta parsed = MetaParser(file, meta.text.get(), size).parse();
  // The vocabulary views point into this buffer. Handing over its ownership leaves the bytes where
  // they are, so the views remain good in the returned value.
  parsed.text = std::move(meta.text);
  return parsed;
}

}  // namespace

ShardMeta read_shard_meta(const std::filesystem::path& file) {
  ShardMeta meta;
  size_t size = 0;
  read_whole_file(file, [&](size_t n) {
    size = n;
    // The extra bytes lie behind the n that the read fills, so zeroing them before the data
    // arrives is enough.
    meta.text.reset(new char[n + kPadding]);
    std::memset(meta.text.get() + n, 0, kPadding);
    return meta.text.get();
  });
  return parse_padded(file, std::move(meta), size);
}

ShardMeta parse_shard_meta(const std::filesystem::path& file, std::string_view bytes) {
  ShardMeta meta;
  meta.text.reset(new char[bytes.size() + kPadding]);
  // The text is copied because the parser rewrites strings in place and reads into the padding,
  // and the caller's read-only view permits neither.
  std::memcpy(meta.text.get(), bytes.data(), bytes.size());
  std::memset(meta.text.get() + bytes.size(), 0, kPadding);
  return parse_padded(file, std::move(meta), bytes.size());
}

}  // namespace vk::shard::detail
