// Checks of request fields, collecting every problem as one 422 detail entry.
#pragma once

#include <string>
#include <string_view>

#include "vk/json.h"

namespace vk::orvane_local {

using vk::json::Json;

enum class Shape { Text, TextList, TextOrTextList, Object, TextMap, Integer, TextOrNull };

class FieldCheck {
 public:
  // `where` is "body" or "query"; `value` is the body object, or an object of query values.
  FieldCheck(const Json& value, std::string where) : value_(value), where_(std::move(where)) {}

  FieldCheck& require(std::string_view name, Shape shape);
  FieldCheck& optional(std::string_view name, Shape shape);
  // Adds a problem that no shape describes.
  void problem(std::string_view name, std::string_view message, std::string_view type);

  bool ok() const { return details_.empty(); }
  // {"detail": [{"loc": [where, name], "msg": ..., "type": ...}, ...]}
  Json reply() const;

 private:
  void check(std::string_view name, Shape shape);
  const Json& value_;
  std::string where_;
  Json details_ = Json::array();
};

}  // namespace vk::orvane_local
