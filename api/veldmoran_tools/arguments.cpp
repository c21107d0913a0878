/*
 * Turns the loosely typed JSON arguments of a tool call into the texts and integers that a request
 * carries. The lookups return references or pointers into the caller's object, so that object must
 * outlive them. A key that is present with a null value counts as present: null becomes an empty
 * query text, but is refused as an integer.
 */
#include "arguments.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "vk/errors.h"
#include "vk/text.h"

namespace vk::tools::args {

const Json& required(const Json& args, std::string_view key, std::string_view tool) {
  const Json* value = optional(args, key);
  if (!value) {
    std::string k(key);
    throw vk::KeyMissing(k, "missing key: " + k + " (required by the tool " + std::string(tool) + ")");
  }
  return *value;
}

const Json* optional(const Json& args, std::string_view key) {
  // Null arguments, which dispatch lets through, hold no keys, so required() reports a missing key
  // for them instead of a wrong type.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string query_text(const Json& value, std::string_view key) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::array: {
      std::string joined;
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
          throw vk::InvalidArgument("argument " + std::string(key) + ": a list must hold only texts");
        }
        // The comma goes before each item but the first: ["a", "b"] gives a,b and an empty list
        // gives an empty text.
        if (i) joined += ',';
        joined += value[i].get<std::string>();
      }
      return joined;
    }
    case Json::value_t::object:
      throw vk::InvalidArgument("argument " + std::string(key) + ": an object cannot go into a query");
    default: return vk::json::dump(value);
  }
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::number_integer: return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    default: return true;
  }
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

[[noreturn]] void not_an_integer(const Json& value, std::string_view key) {
  throw vk::InvalidArgument("argument " + std::string(key) + " must be an integer, got " + vk::json::dump(value));
}

}  // namespace

int64_t integer_value(const Json& value, std::string_view key) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<uint64_t>();
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);  // capped later anyway
    }
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_float: {
      double d = std::trunc(value.get<double>());
      // Casting a double beyond the int64 range (about 9.223e18) is undefined, so large values are
      // cut off at 9.2e18 first; 1e30 becomes kMax.
      if (d >= 9.2e18) return kMax;
      if (d <= -9.2e18) throw vk::InvalidArgument("argument " + std::string(key) + " is out of range");
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      std::string_view s = vk::text::strip(value.get_ref<const std::string&>());
      bool negative = false;
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
      }
      // Only digits may remain after one sign, so "1.5", "+-5" and a lone "-" fail here.
      if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) not_an_integer(value, key);
      uint64_t u = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
      // On overflow from_chars leaves u at 0, so the error code has to be tested along with the
      // value.
      bool too_big = ec == std::errc::result_out_of_range;
      // A text above the range saturates, as a cap cuts it down later; one below the range throws,
      // as no lower limit follows.
      if (!negative) return too_big || u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
      if (too_big || u > static_cast<uint64_t>(kMax) + 1) {
        throw vk::InvalidArgument("argument " + std::string(key) + " is out of range");
      }
      // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly.
      return u == static_cast<uint64_t>(kMax) + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
    }
    default: not_an_integer(value, key);
  }
}

// The cap applies to the fallback too, and there is no lower limit: with a cap of 50, 80 becomes
// 50 while 0 and -3 stay.
int64_t capped_count(const Json& args, std::string_view key, int64_t fallback, int64_t cap) {
  const Json* value = optional(args, key);
  int64_t n = value ? integer_value(*value, key) : fallback;
  return n > cap ? cap : n;
}

}  // namespace vk::tools::args
