/*
 * Turns the bytes of a streamed reply into text, and an error body into one line of explanation.
 * Bytes pass from feed to line, which gathers the data of one event, and a blank line makes
 * dispatch parse that event, extend the reply and call the sink. Since only whole lines are
 * parsed, a character cut between two reads is joined again first. The caller feeds until the body
 * ends and then calls finish once.
 */
#include "chat_stream.h"

#include "utf8_repair.h"
#include "vk/errors.h"
#include "vk/json.h"
#include "vk/text.h"

namespace vk::llm {

using vk::json::Json;

namespace {

// Gives null for a non-object, a missing key or a value that is not a string. The result points
// into `object`, which must outlive it.
const Json* string_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return nullptr;
  return &object[key];
}

// An `error` without usable text does not end the search: {"error": {"code": 5}, "detail": "busy"}
// gives "busy".
std::string reason_of(const Json& reply) {
  if (!reply.is_object()) return "";
  if (reply.contains("error")) {
    const Json& error = reply["error"];
    if (error.is_string()) return error.get<std::string>();
    if (const Json* m = string_member(error, "message")) return m->get<std::string>();
  }
  for (const char* key : {"message", "detail"}) {
    if (const Json* m = string_member(reply, key)) return m->get<std::string>();
  }
  return "";
}

}  // namespace

// Gives "" for JSON without a known key, and for other text that is over 300 bytes or contains
// '<', as an HTML page does.
std::string server_reason(std::string_view body) {
  std::string reason;
  try {
    reason = reason_of(vk::json::parse_strict(body));
  } catch (const std::exception&) {
    // Not JSON: a short plain text is the reason itself (servers behind proxies say so).
    if (body.size() <= 300 && body.find('<') == std::string_view::npos) reason = repair_utf8(body);
  }
  std::string one_line;
  for (char c : reason) one_line.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  return std::string(vk::text::strip(one_line));
}

void ChatStreamReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !done_) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_line_.append(bytes);
      return;
    }
    partial_line_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    std::string whole = std::move(partial_line_);
    partial_line_.clear();
    // The '\r' is removed only once the line is whole, so a "\r\n" split between two calls is
    // still handled.
    if (!whole.empty() && whole.back() == '\r') whole.pop_back();
    line(whole);
  }
}

void ChatStreamReader::finish() {
  if (done_) return;
  if (!partial_line_.empty()) {
    std::string last = std::move(partial_line_);
    partial_line_.clear();
    if (!last.empty() && last.back() == '\r') last.pop_back();
    line(last);
  }
  dispatch();
}

void ChatStreamReader::line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;         // a comment (keep-alive)
  if (!line.starts_with("data:")) return;  // event:, id:, retry: carry nothing we read
  line.remove_prefix(5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // Tests the flag and not the text, so an empty first data line still counts as a line of the
  // event.
  if (has_data_) data_ += '\n';
  data_.append(line);
  has_data_ = true;
}

void ChatStreamReader::dispatch() {
  if (!has_data_) return;
  // The event's state is reset before parsing, so a chunk that throws is not dispatched again by a
  // later call.
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  if (vk::text::strip(data) == "[DONE]") {
    done_ = true;
    return;
  }
  Json chunk;
  try {
    chunk = vk::json::parse_strict(data);
  } catch (const vk::JsonDecodeError& e) {
    throw vk::Error(std::string("the model server's stream holds a chunk that is not JSON: ") + e.what());
  }
  if (chunk.is_object() && chunk.contains("error")) {
    std::string reason = reason_of(chunk);
    throw vk::Error("the model server reported an error while answering: " +
                    (reason.empty() ? vk::json::dump(chunk["error"]) : reason));
  }
  if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty()) {
    return;  // a usage or keep-alive chunk
  }
  const Json& choice = chunk["choices"][0];
  if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object()) return;
  const Json* content = string_member(choice["delta"], "content");
  if (!content) return;  // a role-only or final chunk
  const std::string& piece = content->get_ref<const std::string&>();
  if (piece.empty()) return;
  // The text is extended before the sink runs, so text() already includes the piece if the sink
  // reads it or throws.
  text_ += piece;
  if (on_text_) on_text_(piece);
}

}  // namespace vk::llm
