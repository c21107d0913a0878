// The JSON writers: the compact default form and the two-space indented form. Both
// escape every non-ASCII character and write reals as the shortest text that reads
// back to the same double, with the exponent rules of Python's float repr.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "vk/errors.h"
#include "vk/json.h"
#include "vk/text.h"

namespace vk::json {

namespace {

// Deeper values than this are refused instead of risking the stack (the parsers never
// produce them).
constexpr int kMaxDepth = 10000;

void append_hex4(std::string& out, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t pos = 0; pos < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_hex4(out, b);  // other controls and U+007F
      }
      ++pos;
      continue;
    }
    char32_t cp;
    try {
      cp = text::next_code_point(s, pos);
    } catch (const InvalidArgument& e) {
      throw InvalidArgument(std::string("cannot write JSON: a string holds ") + e.what());
    }
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out.push_back('"');
}

// Python's float repr: shortest round-trip digits; exponent form when the decimal
// exponent is below -4 or at least 16; otherwise positional with at least one digit
// after the point.
void write_real(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // like "-1.2345e-05"
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = std::stoi(std::string(sci.substr(e_at + 1)));

  if (negative) out.push_back('-');
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    size_t point = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= point) {
      out += digits;
      out.append(point - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, point);
      out.push_back('.');
      out.append(digits, point);
    }
  }
}

struct Writer {
  std::string out;
  int indent;  // < 0: compact form

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * depth), ' ');
  }

  void write(const Json& v, int depth) {
    if (depth > kMaxDepth) throw InvalidArgument("cannot write JSON nested deeper than " + std::to_string(kMaxDepth));
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
      case Json::value_t::number_float: write_real(out, v.get<double>()); break;
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
      case Json::value_t::array: write_container(v, depth, '[', ']'); break;
      case Json::value_t::object: write_container(v, depth, '{', '}'); break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw InvalidArgument("cannot write JSON: the value holds binary data or a discarded value");
    }
  }

  void write_container(const Json& v, int depth, char open, char close) {
    out.push_back(open);
    if (v.empty()) {
      out.push_back(close);
      return;
    }
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += indent < 0 ? ", " : ",";
      first = false;
      if (indent >= 0) newline(depth + 1);
      if (v.is_object()) {
        write_string(out, it.key());
        out += ": ";
      }
      write(it.value(), depth + 1);
    }
    if (indent >= 0) newline(depth);
    out.push_back(close);
  }
};

}  // namespace

void append_string(std::string& out, std::string_view s) { write_string(out, s); }

std::string dump(const Json& value) {
  Writer w{{}, -1};
  w.write(value, 0);
  return std::move(w.out);
}

std::string dump_indented(const Json& value) {
  Writer w{{}, 2};
  w.write(value, 0);
  return std::move(w.out);
}

}  // namespace vk::json
