/*
 * Tests JSON fields against expected shapes and gathers the failures rather than stopping at the
 * first. A caller chains require and optional, may add its own problem, then asks ok() and sends
 * reply() if that is false. The checked value is held by reference, so it must outlive the
 * FieldCheck.
 */
#include "validate.h"

namespace vk::orvane_local {

namespace {

// Iterating an object visits its values, so this serves lists and maps alike; an empty one passes.
bool all_text(const Json& v) {
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

bool fits(const Json& v, Shape shape) {
  switch (shape) {
    case Shape::Text: return v.is_string();
    case Shape::TextList: return v.is_array() && all_text(v);
    case Shape::TextOrTextList: return v.is_string() || (v.is_array() && all_text(v));
    case Shape::Object: return v.is_object();
    case Shape::TextMap: return v.is_object() && all_text(v);
    case Shape::Integer: return v.is_number_integer();
    case Shape::TextOrNull: return v.is_string() || v.is_null();
  }
  return false;
}

const char* expected(Shape shape) {
  switch (shape) {
    case Shape::Text: return "a string";
    case Shape::TextList: return "a list of strings";
    case Shape::TextOrTextList: return "a string or a list of strings";
    case Shape::Object: return "an object";
    case Shape::TextMap: return "an object of strings";
    case Shape::Integer: return "an integer";
    case Shape::TextOrNull: return "a string or null";
  }
  return "a value";
}

}  // namespace

void FieldCheck::problem(std::string_view name, std::string_view message, std::string_view type) {
  Json entry = Json::object();
  entry["loc"] = Json::array({where_, std::string(name)});
  entry["msg"] = std::string(message);
  entry["type"] = std::string(type);
  details_.push_back(std::move(entry));
}

void FieldCheck::check(std::string_view name, Shape shape) {
  // at() needs the key to exist, which both callers test first.
  if (!fits(value_.at(std::string(name)), shape)) {
    problem(name, std::string("must be ") + expected(shape), "type_error");
  }
}

FieldCheck& FieldCheck::require(std::string_view name, Shape shape) {
  // If the value is not an object, each required field is reported as missing.
  if (!value_.is_object() || !value_.contains(std::string(name))) {
    problem(name, "field required", "missing");
  } else {
    check(name, shape);
  }
  return *this;
}

FieldCheck& FieldCheck::optional(std::string_view name, Shape shape) {
  // Only absence is excused: a field present as null is still checked, and of the shapes only
  // TextOrNull accepts it.
  if (value_.is_object() && value_.contains(std::string(name))) check(name, shape);
  return *this;
}

Json FieldCheck::reply() const {
  Json reply = Json::object();
  reply["detail"] = details_;
  return reply;
}

}  // namespace vk::orvane_local
