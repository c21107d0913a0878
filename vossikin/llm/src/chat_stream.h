// A streamed chat completion of the OpenAI-compatible protocol: server-sent events whose
// `data:` lines each hold one chunk; a chunk's choices[0].delta.content continues the
// reply, and the data "[DONE]" ends it. Bytes may arrive cut anywhere, even inside a
// character or a line.
#pragma once

#include <string>
#include <string_view>

#include "vk/llm/reader.h"

namespace vk::llm {

class ChatStreamReader {
 public:
  explicit ChatStreamReader(TextSink on_text) : on_text_(std::move(on_text)) {}

  // Takes the next bytes of the body. Throws vk::Error when a chunk is not JSON or the
  // server reports an error inside the stream.
  void feed(std::string_view bytes);
  // The body has ended: an event without its closing blank line still counts.
  void finish();

  const std::string& text() const { return text_; }  // the reply so far
  bool done() const { return done_; }                // "[DONE]" arrived

 private:
  void line(std::string_view line);
  void dispatch();

  TextSink on_text_;
  std::string partial_line_;
  std::string data_;  // the data lines of the event being read, joined by "\n"
  bool has_data_ = false;
  std::string text_;
  bool done_ = false;
};

// The reason a model server gives in an error reply's body ({"error": {"message": ...}},
// {"error": "..."}, {"message": ...}, {"detail": ...}, or a short plain text), or "".
std::string server_reason(std::string_view body);

}  // namespace vk::llm
