// Reader for the Unicode character database files the text library's tables come
// from: UnicodeData.txt, DerivedCoreProperties.txt and SpecialCasing.txt. Used by the
// table generator and by the test that checks the committed tables against the data.
// Header-only so that both can include it without a library of their own.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vk::ucd {

inline constexpr uint32_t kCodePointLimit = 0x110000;

// General category names in the order of vk::text::Category.
inline constexpr const char* kCategoryNames[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                                 "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                                 "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
inline constexpr uint8_t kUnassigned = 29;  // Cn

struct Database {
  std::string version;                       // from the header of DerivedCoreProperties.txt
  std::vector<uint8_t> category;             // index into kCategoryNames, per code point
  std::vector<bool> uppercase;               // derived property Uppercase
  std::vector<bool> lowercase;               // derived property Lowercase
  std::vector<bool> space;                   // category Zs, or bidirectional class WS, B or S
  std::map<char32_t, std::u32string> lower;  // full lower-case mappings that change the code point
};

namespace detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

inline char32_t parse_hex(std::string_view s, const std::string& where) {
  if (s.empty() || s.size() > 6) throw std::runtime_error(where + ": bad code point '" + std::string(s) + "'");
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) throw std::runtime_error(where + ": bad code point '" + std::string(s) + "'");
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (v >= kCodePointLimit) throw std::runtime_error(where + ": code point out of range");
  return v;
}

inline std::u32string parse_hex_list(std::string_view s, const std::string& where) {
  std::u32string out;
  for (std::string_view part : split(s, ' '))
    if (!part.empty()) out.push_back(parse_hex(part, where));
  return out;
}

// Calls `line_fn(fields, where)` for each data line (comments stripped, fields trimmed).
template <typename Fn>
void for_each_line(const std::string& path, Fn line_fn, std::string* first_line = nullptr) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && first_line) *first_line = line;
    std::string_view data(line);
    data = trim(data.substr(0, data.find('#')));
    if (data.empty()) continue;
    line_fn(split(data, ';'), path + ":" + std::to_string(number));
  }
}

inline uint8_t category_index(std::string_view name, const std::string& where) {
  for (uint8_t i = 0; i < std::size(kCategoryNames); ++i)
    if (name == kCategoryNames[i]) return i;
  throw std::runtime_error(where + ": unknown general category '" + std::string(name) + "'");
}

}  // namespace detail

// Reads the three files from `dir` (such as "/usr/share/unicode"). Throws
// std::runtime_error naming the file and line on anything unexpected.
inline Database read_database(const std::string& dir) {
  using namespace detail;
  Database db;
  db.category.assign(kCodePointLimit, kUnassigned);
  db.uppercase.assign(kCodePointLimit, false);
  db.lowercase.assign(kCodePointLimit, false);
  db.space.assign(kCodePointLimit, false);
  std::map<char32_t, char32_t> simple_lower;

  // UnicodeData.txt: large blocks are given as a "<..., First>" line and a
  // "<..., Last>" line that share their properties.
  char32_t range_first = 0;
  bool in_range = false;
  for_each_line(dir + "/UnicodeData.txt", [&](const std::vector<std::string_view>& f, const std::string& where) {
    if (f.size() < 15) throw std::runtime_error(where + ": expected 15 fields");
    char32_t cp = parse_hex(f[0], where);
    std::string_view name = f[1];
    uint8_t category = category_index(f[2], where);
    bool space = f[2] == "Zs" || f[4] == "WS" || f[4] == "B" || f[4] == "S";
    char32_t first = cp;
    if (name.size() > 8 && name.substr(name.size() - 8) == ", First>") {
      range_first = cp;
      in_range = true;
      return;
    }
    if (name.size() > 7 && name.substr(name.size() - 7) == ", Last>") {
      if (!in_range) throw std::runtime_error(where + ": range end without start");
      first = range_first;
      in_range = false;
    }
    for (char32_t c = first; c <= cp; ++c) {
      db.category[c] = category;
      db.space[c] = space;
    }
    if (!f[13].empty()) simple_lower[cp] = parse_hex(f[13], where);
  });
  if (in_range) throw std::runtime_error(dir + "/UnicodeData.txt: range start without end");

  std::string header;
  for_each_line(
      dir + "/DerivedCoreProperties.txt",
      [&](const std::vector<std::string_view>& f, const std::string& where) {
        if (f.size() < 2) throw std::runtime_error(where + ": expected a range and a property");
        std::vector<bool>* flags = f[1] == "Uppercase" ? &db.uppercase : f[1] == "Lowercase" ? &db.lowercase : nullptr;
        if (!flags) return;
        size_t dots = f[0].find("..");
        char32_t lo = parse_hex(f[0].substr(0, dots), where);
        char32_t hi = dots == std::string_view::npos ? lo : parse_hex(f[0].substr(dots + 2), where);
        for (char32_t c = lo; c <= hi; ++c) (*flags)[c] = true;
      },
      &header);
  const std::string_view prefix = "# DerivedCoreProperties-";
  if (header.compare(0, prefix.size(), prefix) == 0) {
    db.version = header.substr(prefix.size());
    if (size_t dot_txt = db.version.find(".txt"); dot_txt != std::string::npos) db.version.resize(dot_txt);
  }

  for (auto [from, to] : simple_lower)
    if (from != to) db.lower[from] = std::u32string(1, to);

  // SpecialCasing.txt: code; lower; title; upper; [conditions;]. Only entries without
  // conditions belong to the full (unconditional) mapping.
  for_each_line(dir + "/SpecialCasing.txt", [&](const std::vector<std::string_view>& f, const std::string& where) {
    if (f.size() < 4) throw std::runtime_error(where + ": expected at least 4 fields");
    if (f.size() > 4 && !f[4].empty()) return;  // conditional
    char32_t cp = parse_hex(f[0], where);
    std::u32string lower = parse_hex_list(f[1], where);
    if (lower == std::u32string(1, cp))
      db.lower.erase(cp);
    else
      db.lower[cp] = lower;
  });
  return db;
}

}  // namespace vk::ucd
