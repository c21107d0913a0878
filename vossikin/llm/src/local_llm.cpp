#include "vk/llm/local_llm.h"

#include <algorithm>
#include <exception>

#include "chat_stream.h"
#include "passage_fit.h"
#include "server_context.h"
#include "vk/errors.h"
#include "vk/http.h"
#include "vk/lazy_library.h"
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

Json model_value(const std::optional<std::string>& model) { return model ? Json(*model) : Json(nullptr); }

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

namespace {

// A small GET with the model list's short limit.
vk::http::Response quick_get(const std::string& url) {
  vk::http::Request request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout_s = LocalLLM::MODEL_LIST_TIMEOUT_S;
  request.stall_timeout_s = LocalLLM::MODEL_LIST_TIMEOUT_S;
  vk::http::Client client;
  return client.send(request);
}

}  // namespace

bool LocalLLM::available() {
  try {
    vk::http::Response response = quick_get(base_ + "/models");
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
  } catch (const vk::LibraryMissing&) {
    throw;  // no server is reachable without the HTTP client: the message says how to install it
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
    throw vk::HttpStatusError(
        status, head.reason, whole,
        "the model server at " + base_ + " answered " + status_description(status, head.reason, whole));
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

namespace {

// Tokens per byte of prompt text when the server never counted one: English prose runs
// at about a quarter, so a third leaves a margin for the one retry there is.
constexpr double ESTIMATED_TOKENS_PER_BYTE = 1.0 / 3;
// The chat template's role markers around the two messages, in tokens.
constexpr long TEMPLATE_TOKENS = 32;

size_t prompt_bytes(const std::string& question, const std::vector<Passage>& passages) {
  return SYSTEM.size() + build_prompt(question, passages).size();
}

bool same_snippets(const std::vector<Passage>& a, const std::vector<Passage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].snippet != b[i].snippet) return false;
  }
  return true;
}

}  // namespace

std::optional<long> LocalLLM::properties_context() const {
  std::string origin = base_;
  if (origin.ends_with("/v1")) origin.resize(origin.size() - 3);
  try {
    vk::http::Response response = quick_get(origin + "/props");
    if (response.status < 200 || response.status > 299) return std::nullopt;
    return context_from_properties(vk::json::parse_strict(response.body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<LocalLLM::LearnedContext> LocalLLM::learned_context() const {
  std::lock_guard lock(model_mutex_);
  if (!learned_ || learned_->model != model_) return std::nullopt;  // told of another model
  return learned_;
}

void LocalLLM::learn_context(LearnedContext learned) {
  std::lock_guard lock(model_mutex_);
  learned_ = std::move(learned);
}

AnswerRecord LocalLLM::do_answer_with(const std::string& question, const SearchFn& search,
                                      const AnswerOptions& options) {
  std::vector<Passage> passages = search(question, options.k);
  if (passages.empty()) return AnswerRecord::no_match();
  if (!available()) return AnswerRecord::no_answer(std::move(passages), note_not_reachable(base_));

  // The passages fitted to a context by estimated token counts; nothing when even the
  // best passage's first line does not fit.
  auto fit_to = [&](long context, double tokens_per_byte, bool estimated) -> std::optional<FittedPassages> {
    const long room = prompt_room(context);
    FittedPassages fitted = fit_passages(
        passages,
        [&](const std::vector<Passage>& p) {
          return static_cast<long>(static_cast<double>(prompt_bytes(question, p)) * tokens_per_byte) + TEMPLATE_TOKENS -
                 room;
        },
        context, estimated);
    if (!fitted.fits) return std::nullopt;
    return fitted;
  };

  std::vector<Passage> used = passages;
  std::string fit_note;
  // A server that told its context and counted a prompt before: fitted before it has to
  // refuse. (Without its count the estimate could shorten passages that would fit.)
  std::optional<LearnedContext> known = learned_context();
  if (known && known->tokens_per_byte) {
    if (auto fitted = fit_to(known->tokens, *known->tokens_per_byte, false)) {
      used = std::move(fitted->passages);
      fit_note = std::move(fitted->note);
    }
  }

  std::string streamed;  // what reached the caller, for a stopped answer
  auto send = [&](const std::vector<Passage>& p) {
    Json body = Json::object();
    body["model"] = model_value(model());
    body["temperature"] = 0.1;
    body["messages"] = Json::array({message("system", SYSTEM), message("user", build_prompt(question, p))});
    if (!options.on_text) return reply_content(_post("/chat/completions", body, options.stop));
    return _post_streaming(
        "/chat/completions", body,
        [&](std::string_view piece) {
          streamed.append(piece);
          options.on_text(piece);
        },
        options.stop);
  };

  std::string content;
  for (bool retried = false;; retried = true) {
    try {
      content = send(used);
      break;
    } catch (const vk::Stopped&) {
      AnswerRecord record =
          AnswerRecord::answered(std::string(vk::text::strip(streamed)), model(), std::move(passages));
      record.stopped = true;
      record.note = fit_note.empty() ? NOTE_STOPPED : fit_note + " " + NOTE_STOPPED;
      return record;
    } catch (const vk::HttpStatusError& e) {
      // A prompt too long for the server: once, the passages are fitted to the context it
      // names (or reports on its properties page, or an estimate) and the question is sent again.
      std::optional<ContextOverflow> overflow = retried ? std::nullopt : context_overflow(e.status, e.body);
      if (overflow) {
        const double sent_bytes = static_cast<double>(prompt_bytes(question, used));
        std::optional<double> per_byte;
        if (overflow->prompt_tokens) per_byte = static_cast<double>(*overflow->prompt_tokens) / sent_bytes;
        std::optional<long> context = overflow->context_tokens;
        if (!context) context = properties_context();
        if (!per_byte) {
          if (auto known = learned_context()) per_byte = known->tokens_per_byte;
        }
        if (context) learn_context({model(), *context, per_byte});
        const double tokens_per_byte = per_byte.value_or(ESTIMATED_TOKENS_PER_BYTE);
        // Unknown: about half of what the refused prompt is thought to take, within the
        // contexts local servers usually run with.
        const long assumed =
            context.value_or(std::clamp(static_cast<long>(sent_bytes * tokens_per_byte) / 2, 512L, 4096L));
        std::optional<FittedPassages> fitted = fit_to(assumed, tokens_per_byte, !context);
        if (fitted && !same_snippets(fitted->passages, used)) {
          used = std::move(fitted->passages);
          fit_note = std::move(fitted->note);
          continue;
        }
      }
      return AnswerRecord::no_answer(std::move(passages), note_call_failed(status_description(e)));
    } catch (const vk::TransportError& e) {
      if (e.sent) throw;  // no reply after the request went out: the caller hears of it
      return AnswerRecord::no_answer(std::move(passages), note_call_failed(e.what()));
    }
  }
  AnswerRecord record = AnswerRecord::answered(std::string(vk::text::strip(content)), model(), std::move(passages));
  record.note = fit_note;
  return record;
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
