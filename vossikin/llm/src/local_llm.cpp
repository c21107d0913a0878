#include "vk/llm/local_llm.h"

#include <exception>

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

std::string status_description(const vk::HttpStatusError& e) {
  return e.reason.empty() ? std::to_string(e.status) : std::to_string(e.status) + " " + e.reason;
}

}  // namespace

LocalLLM::LocalLLM(std::string base_url, std::optional<std::string> model, int timeout)
    : base_(std::move(base_url)), timeout_(timeout), model_(std::move(model)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::optional<std::string> LocalLLM::model() const {
  std::lock_guard lock(model_mutex_);
  return model_;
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

Json LocalLLM::_post(const std::string& path, const Json& body) const {
  vk::http::Request request;
  request.method = "POST";
  request.url = base_ + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = vk::json::dump(body);
  request.connect_timeout_s = timeout_;
  request.stall_timeout_s = timeout_;
  vk::http::Client client;
  vk::http::Response response = client.send(request);
  if (response.status < 200 || response.status > 299) {
    std::string description = response.reason.empty() ? std::to_string(response.status)
                                                       : std::to_string(response.status) + " " + response.reason;
    throw vk::HttpStatusError(response.status, response.reason, response.body,
                              "the model server at " + base_ + " answered " + description);
  }
  return vk::json::parse_strict(response.body);
}

AnswerRecord LocalLLM::do_answer(const std::string& question, const SearchFn& search, int k) {
  std::vector<Passage> passages = search(question, k);
  if (passages.empty()) return AnswerRecord::no_match();
  if (!available()) return AnswerRecord::no_answer(std::move(passages), note_not_reachable(base_));

  Json body = Json::object();
  body["model"] = model_value(model());
  body["temperature"] = 0.1;
  body["messages"] = Json::array({message("system", SYSTEM), message("user", build_prompt(question, passages))});

  Json reply;
  try {
    reply = _post("/chat/completions", body);
  } catch (const vk::HttpStatusError& e) {
    return AnswerRecord::no_answer(std::move(passages), note_call_failed(status_description(e)));
  } catch (const vk::TransportError& e) {
    if (e.sent) throw;  // no reply after the request went out: the caller hears of it
    return AnswerRecord::no_answer(std::move(passages), note_call_failed(e.what()));
  }
  std::string content = reply_content(reply);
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
