// The text core: UTF-8, Unicode 15.0 classes and case, the surface tokenizer and the
// small text forms the whole system shares (comma numbers, quoted form, code-point cuts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::text {

// ---- UTF-8 -------------------------------------------------------------------------
// Strict UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Throws vk::InvalidArgument "invalid UTF-8 at byte N" on bad input (N counted from 0).
void require_utf8(std::string_view s);
std::u32string to_utf32(std::string_view s);  // throws like require_utf8
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);  // throws for surrogates and > U+10FFFF
// Decodes the code point that starts at byte `pos` of `s` and moves `pos` past it
// (pos < s.size()). Throws like require_utf8 when the bytes there are ill-formed.
char32_t next_code_point(std::string_view s, size_t& pos);
size_t code_point_count(std::string_view s);  // of valid UTF-8
// The first `n` code points of valid UTF-8 text (the whole text when shorter).
std::string first_code_points(std::string_view s, size_t n);
// The last `n` code points of valid UTF-8 text (the whole text when shorter).
std::string last_code_points(std::string_view s, size_t n);
// Bytes from outside (a reply's reason phrase, model output) made valid UTF-8: each
// maximal ill-formed subsequence becomes one U+FFFD; valid text is returned as is.
std::string repair_utf8(std::string_view bytes);

// ---- Unicode 15.0 character data ---------------------------------------------------
enum class Category : uint8_t {
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
  Cn
};
Category general_category(char32_t cp);
const char* category_name(Category c);  // "Lu", "Ll", ...
bool has_uppercase_property(char32_t cp);
bool has_lowercase_property(char32_t cp);
// Full lower-case mapping (SpecialCasing unconditional entries, then UnicodeData).
void append_lower(std::u32string& out, char32_t cp);

// The tokenizer's three disjoint classes.
enum class CharClass : uint8_t { Space, Word, Punct };
CharClass char_class(char32_t cp);
// The 29 white-space code points (Zs, or bidirectional class WS, B or S).
bool is_space(char32_t cp);

// ---- Tokenizer and normalisation ----------------------------------------------------
// TOK: maximal runs of one class, in order; the tokens laid end to end give the text.
// Views point into `text`. Throws vk::InvalidArgument on invalid UTF-8.
std::vector<std::string_view> tok(std::string_view text);
// _norm: every white-space run becomes one U+0020, then leading/trailing space removed.
std::string norm(std::string_view text);
// White space (the 29 code points) removed at both ends.
std::string_view strip(std::string_view text);
// The same for text already known to be valid UTF-8, reading only its white-space ends
// (strip reads, and checks, the whole text).
std::string_view strip_ends(std::string_view valid_utf8);
// White space removed at the start only.
std::string_view strip_start(std::string_view text);

// ---- Case ---------------------------------------------------------------------------
std::string to_lower(std::string_view text);  // full Unicode lower-casing
// At least one Uppercase character and none that is Lowercase or of category Lt.
bool is_all_upper(std::string_view text);

// ---- Forms --------------------------------------------------------------------------
// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string with_commas(long long n);
// A count with its noun: (1, "shard", "shards") -> "1 shard"; (1200, ...) -> "1,200 shards".
std::string counted(long long n, std::string_view one, std::string_view many);
// Text from outside made safe for a terminal: every control character but the line
// break and the tab (C0, DEL, and the C1 range U+0080..U+009F) written as \xHH or
// \u00HH, so that no escape sequence in a pack reaches the terminal. Other bytes stay.
std::string escape_controls(std::string_view text);
// The quoted form of the shard tool (single quotes, or double when the text holds a
// single quote and no double quote; escapes for backslash, quote, \t \n \r and
// non-printable code points).
std::string quoted(std::string_view text);

}  // namespace vk::text
