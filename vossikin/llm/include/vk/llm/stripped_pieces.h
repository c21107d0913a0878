// The pieces of a streamed answer as the record will hold it: the record's `answer` is the
// reply stripped of surrounding white space, so white space before the first visible
// character is dropped and white space after the last one is held back until more text
// follows. The pieces passed on then join to exactly the record's answer.
#pragma once

#include <string>
#include <string_view>

#include "vk/llm/reader.h"

namespace vk::llm {

class StrippedPieces {
 public:
  explicit StrippedPieces(TextSink out) : out_(std::move(out)) {}

  void operator()(std::string_view piece);
  // Whether any visible text has been passed on.
  bool started() const { return started_; }

 private:
  TextSink out_;
  bool started_ = false;
  std::string held_space_;
};

}  // namespace vk::llm
