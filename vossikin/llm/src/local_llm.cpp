#include "vk/llm/local_llm.h"

#include <exception>

#include "chat_stream.h"
#include "vk/errors.h"
#include "vk/http.h"
#include "vk/text.h"

namespace vk::llm {

namespace {

using vk::json::Json;

Json message(const char* role, const std::string& content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

Json model_value(const std::optional<std::string>& model) {
  return model ? Json(*model) : Json(nullptr);
}

// The first choice's message content of a chat-completion reply.
std::string reply_content(const Json& reply) {
  if (!reply.is_object() || !reply.contains("choices")) {
    throw vk::KeyMissing("choices", "the model server's reply has no \"choices\"");
  }
  const Json& choices = reply["choices"];
  if (!choices.is_array() || choices.empty()) {
    throw vk::Error("the model server's reply has no first choice in \"choices\"");
  }
  const Json& first = choices[0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) {
    throw vk::KeyMissing("message", "the model server's first choice has no \"message\"");
  }
  const Json& msg = first["message"];
  if (!msg.contains("content") || !msg["content"].is_string()) {
    throw vk::Error("the model server's first choice has no string \"content\"");
  }
  return msg["content"].get<std::string>();
}

// The status, its reason phrase and, when the server gave one, its own reason:
// "404 Not Found: model 'x' not found".
std::string status_description(long status, const std::string& phrase, std::string_view body) {
  std::string out = phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
  std::string reason = server_reason(body);
  if (!reason.empty() && vk::text::to_lower(reason) != vk::text::to_lower(phrase)) out += ": " + reason;
  return out;
}

std::string status_description(const vk::HttpStatusError& e) { return status_description(e.status, e.reason, e.body); }

// Bounds the error body kept while streaming: a reason, not a document.
constexpr size_t MAX_ERROR_BODY = 64 * 1024;
// Bounds a reply that a server sent whole although a stream was asked for.
constexpr size_t MAX_WHOLE_REPLY = 16 * 1024 * 1024;

}  // namespace

LocalLLM::LocalLLM(std::string base_url, std::optional<std::string> model, int timeout)
    : base_(std::move(base_url)), timeout_(timeout), model_(std::move(model)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::optional<std::string> LocalLLM::model() const {
  std::lock_guard lock(model_mutex_);
  return model_;
}

std::string LocalLLM::display_name() const {
  std::optional<std::string> m = model();
  return m && !m->empty() ? *m + " at " + base_ : base_;
}

std::optional<std::string> LocalLLM::choose_model(const std::vector<std::string>& ids) {
  std::vector<std::string> lowered;
  lowered.reserve(ids.size());
  for (const auto& id : ids) lowered.push_back(vk::text::to_lower(id));
  for (const auto& fragment : PREFERRED_MODELS) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (lowered[i].find(fragment) != std::string::npos) return ids[i];
    }
  }
  if (!ids.empty()) return ids.front();
  return std::nullopt;
}

bool LocalLLM::available() {
  try {
    vk::http::Request request;
    request.method = "GET";
    request.url = base_ + "/models";
    request.connect_timeout_s = MODEL_LIST_TIMEOUT_S;
    request.stall_timeout_s = MODEL_LIST_TIMEOUT_S;
    vk::http::Client client;
    vk::http::Response response = client.send(request);
    if (response.status < 200 || response.status > 299) return false;
    Json reply = vk::json::parse_strict(response.body);
    if (!reply.is_object()) return false;

    std::optional<std::string> current = model();
    if (current && !current->empty()) return true;  // given or chosen earlier: no choosing
    if (!reply.contains("data")) return true;       // reachable, although it listed nothing

    const Json& data = reply["data"];
    if (!data.is_array()) return false;  // a null `data` included
    std::vector<std::string> ids;
    for (const Json& element : data) {
      if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) return false;
      ids.push_back(element["id"].get<std::string>());
    }
    std::optional<std::string> choice = choose_model(ids);
    std::lock_guard lock(model_mutex_);
    if (!model_ || model_->empty()) model_ = choice;
    return model_ && !model_->empty();
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

vk::http::Request chat_request(const std::string& url, const Json& body, int timeout, const vk::StopSignal* stop) {
  vk::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = vk::json::dump(body);
  request.connect_timeout_s = timeout;
  request.stall_timeout_s = timeout;
  request.stop = stop;
  return request;
}

}  // namespace

Json LocalLLM::_post(const std::string& path, const Json& body, const vk::StopSignal* stop) const {
  vk::http::Request request = chat_request(base_ + path, body, timeout_, stop);
  vk::http::Client client;
  vk::http::Response response;
  try {
    response = client.send(request);
  } catch (const vk::TimeoutError& e) {
    if (!e.sent) throw;
    // A reply read whole comes only when the answer is complete; a long answer is not a
    // silent server.
    throw vk::TimeoutError("the model server at " + base_ + " took longer than " + std::to_string(timeout_) +
                               " seconds to give its whole answer (the limit of an answer that is not streamed; "
                               "a streamed answer has no such limit while text keeps coming)",
                           true);
  }
  if (response.status < 200 || response.status > 299) {
    throw vk::HttpStatusError(response.status, response.reason, response.body,
                              "the model server at " + base_ + " answered " +
                                  status_description(response.status, response.reason, response.body));
  }
  return vk::json::parse_strict(response.body);
}

std::string LocalLLM::_post_streaming(const std::string& path, const Json& body_without_stream, const TextSink& on_text,
                                      const vk::StopSignal* stop) const {
  Json body = body_without_stream;
  body["stream"] = true;
  vk::http::Request request = chat_request(base_ + path, body, timeout_, stop);
  ChatStreamReader stream(on_text);
  long status = 0;
  bool event_stream = false;
  std::string whole;  // an error reply, or a server that does not stream
  vk::http::Client client;
  vk::http::Response head = client.send_streaming(
      request,
      [&](const char* data, size_t n) {
        if (status >= 200 && status <= 299 && event_stream) {
          stream.feed(std::string_view(data, n));
          return !stream.done();
        }
        if (whole.size() < MAX_WHOLE_REPLY) whole.append(data, std::min(n, MAX_WHOLE_REPLY - whole.size()));
        return true;
      },
      [&](const vk::http::Response& r) {
        status = r.status;
        const std::string* type = r.header("Content-Type");
        event_stream = type && vk::text::to_lower(*type).find("text/event-stream") != std::string::npos;
      });
  status = head.status;
  if (status < 200 || status > 299) {
    if (whole.size() > MAX_ERROR_BODY) whole.resize(MAX_ERROR_BODY);
    throw vk::HttpStatusError(status, head.reason, whole,
                              "the model server at " + base_ + " answered " +
                                  status_description(status, head.reason, whole));
  }
  if (!event_stream) {
    std::string content = reply_content(vk::json::parse_strict(whole));
    if (on_text && !content.empty()) on_text(content);
    return content;
  }
  stream.finish();
  return stream.text();
}

AnswerRecord LocalLLM::do_answer(const std::string& question, const SearchFn& search, int k) {
  AnswerOptions options;
  options.k = k;
  return do_answer_with(question, search, options);
}

AnswerRecord LocalLLM::do_answer_with(const std::string& question, const SearchFn& search,
                                      const AnswerOptions& options) {
  std::vector<Passage> passages = search(question, options.k);
  if (passages.empty()) return AnswerRecord::no_match();
  if (!available()) return AnswerRecord::no_answer(std::move(passages), note_not_reachable(base_));

  Json body = Json::object();
  body["model"] = model_value(model());
  body["temperature"] = 0.1;
  body["messages"] = Json::array({message("system", SYSTEM), message("user", build_prompt(question, passages))});

  std::string content;
  std::string streamed;  // what reached the caller, for a stopped answer
  try {
    if (options.on_text) {
      content = _post_streaming("/chat/completions", body,
                                [&](std::string_view piece) {
                                  streamed.append(piece);
                                  options.on_text(piece);
                                },
                                options.stop);
    } else {
      content = reply_content(_post("/chat/completions", body, options.stop));
    }
  } catch (const vk::Stopped&) {
    AnswerRecord record =
        AnswerRecord::answered(std::string(vk::text::strip(streamed)), model(), std::move(passages));
    record.stopped = true;
    record.note = NOTE_STOPPED;
    return record;
  } catch (const vk::HttpStatusError& e) {
    return AnswerRecord::no_answer(std::move(passages), note_call_failed(status_description(e)));
  } catch (const vk::TransportError& e) {
    if (e.sent) throw;  // no reply after the request went out: the caller hears of it
    return AnswerRecord::no_answer(std::move(passages), note_call_failed(e.what()));
  }
  return AnswerRecord::answered(std::string(vk::text::strip(content)), model(), std::move(passages));
}

std::string LocalLLM::do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                              double temperature) {
  try {
    if (!available()) return "";
    Json messages = Json::array();
    if (!system.empty()) messages.push_back(message("system", system));
    messages.push_back(message("user", prompt));
    Json body = Json::object();
    body["model"] = model_value(model());
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    body["messages"] = std::move(messages);
    return std::string(vk::text::strip(reply_content(_post("/chat/completions", body))));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace vk::llm
