/*
 * Turns HTTP requests into outcomes for two families of paths: JSON calls under /api/ and chat
 * completions in the OpenAI style under /v1/; other paths are looked up as page files. Parameter
 * helpers throw BadRequest, which becomes a 400 in the error shape of the family. Short replies
 * are ready at once, searches and figures run under a time limit, and answers are deferred to work
 * that writes to a ReplyChannel. Input is checked before such work is built, while the catches
 * here still cover it.
 */
#include "vk/serve/api.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "vk/errors.h"
#include "vk/json.h"
#include "vk/text.h"

namespace vk::serve {

namespace {

using vk::json::Json;
using vk::llm::AnswerRecord;

// A request the API cannot take; becomes 400 with its message.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Response json_response(int status, const Json& value) {
  return {status, "application/json", vk::json::dump(value), {}};
}
// The plain error body, one "error" key holding the message. Replies under /v1/ use openai_error
// instead, whose "error" is an object.
Response error(int status, const std::string& message) { return json_response(status, Json{{"error", message}}); }

// A text parameter: present, non-empty, UTF-8, at most 2000 bytes.
std::string text_param(const Request& r, const std::string& name) {
  auto it = r.query.find(name);
  if (it == r.query.end() || it->second.empty()) throw BadRequest("the parameter " + name + " is missing or empty");
  if (!vk::text::is_valid_utf8(it->second)) throw BadRequest("the parameter " + name + " is not UTF-8 text");
  // size() counts bytes, not characters: 1000 two-byte letters just fit, 1001 do not.
  if (it->second.size() > 2000) throw BadRequest("the parameter " + name + " is longer than 2000 bytes");
  return it->second;
}

// An absent parameter and an empty one both come back as an empty string, so callers treat them
// alike.
std::string optional_param(const Request& r, const std::string& name) {
  auto it = r.query.find(name);
  return it == r.query.end() ? std::string() : it->second;
}

// The fallback is for an absent parameter only and is not checked against the range. A parameter
// that is present but empty is an error.
int int_param(const Request& r, const std::string& name, int fallback, int low, int high) {
  auto it = r.query.find(name);
  if (it == r.query.end()) return fallback;
  const std::string& v = it->second;
  const std::string range = " (a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ")";
  // The length check keeps std::stoi from overflowing, as six digits reach 999999 at most. Signs
  // and spaces fail the digit test. Leading zeros count towards the length: "007" gives 7, but
  // "0000005" is refused.
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
    throw BadRequest("the parameter " + name + " must be" + range);
  const int n = std::stoi(v);
  if (n < low || n > high) throw BadRequest("the parameter " + name + " must be" + range);
  return n;
}

// An empty name means keyword ranking. The parser's InvalidArgument is turned into BadRequest,
// because that is the type the handlers here answer with a 400.
vk::realm::Ranking ranking_of(const std::string& name) {
  if (name.empty()) return vk::realm::Ranking::keyword;
  try {
    return vk::realm::parse_ranking(name);
  } catch (const vk::InvalidArgument&) {
    throw BadRequest("rank must be keyword or best, not " + vk::text::quoted(name));
  }
}

// The request body as a JSON object.
Json body_object(const Request& r) {
  Json body;
  try {
    body = vk::json::parse_strict(r.body);
  } catch (const vk::Error& e) {
    throw BadRequest(std::string("the body is not JSON: ") + e.what());
  }
  if (!body.is_object()) throw BadRequest("the body must be a JSON object");
  return body;
}

// Builds a JSON array in the order of the entries, converting each item with to_json. The pack id
// is added only on request; callers ask for it when several packs are served, so with a single
// pack the records carry no "pack" key.
template <class Item, class ToJson>
Json listed(const std::vector<FromPack<Item>>& entries, bool with_pack, ToJson&& to_json) {
  Json list = Json::array();
  for (const auto& entry : entries) {
    Json record = to_json(entry.item);
    if (with_pack) {
      // The record is copied into a new object that starts with the pack, rather than having the
      // pack appended. A "pack" key in the record itself would replace this one.
      Json tagged = Json{{"pack", entry.pack}};
      for (auto& [key, value] : record.items()) tagged[key] = value;
      record = std::move(tagged);
    }
    list.push_back(std::move(record));
  }
  return list;
}

// Formats one server-sent event: a line with its name, a line with its data, and the blank line
// that tells the client the event is complete.
std::string sse(const std::string& event, const Json& data) {
  return "event: " + event + "\ndata: " + vk::json::dump(data) + "\n\n";
}

// The answer record for /api/ask; with `error` first when the reader could not answer.
Json record_json(const AnswerRecord& record) {
  Json body = record.to_json();
  // Other shapes go out unchanged, so a client can take the presence of "error" as the sign that
  // there is no answer.
  if (record.shape != AnswerRecord::Shape::NoAnswer) return body;
  Json with_error = Json{{"error", record.note}};
  for (auto& [key, value] : body.items()) with_error[key] = value;
  return with_error;
}

// The text a chat client shows: the answer and the titles it cites, or the note.
std::string chat_text(const AnswerRecord& record) {
  if (record.shape != AnswerRecord::Shape::Answer) return record.note;
  std::string text = record.answer.value_or("");
  if (!record.sources.empty()) {
    text += "\n\nSources: ";
    // The separator goes before each title but the first: titles A and B give "Sources: A; B".
    for (size_t i = 0; i < record.sources.size(); ++i) text += (i ? "; " : "") + record.sources[i];
  }
  return text;
}

// What is left to send once the answer text has been streamed. It is cut from chat_text, so
// streamed and unstreamed replies end alike.
std::string sources_suffix(const AnswerRecord& record) {
  const std::string whole = chat_text(record);
  const std::string answer = record.answer.value_or("");
  // For an answer, chat_text starts with exactly these bytes, so the cut leaves the sources part,
  // or nothing when no titles are cited. With no answer text the whole note remains.
  return whole.substr(answer.size());
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "param" and "code" are sent as null rather than left out, so the error object has the same keys
// each time.
Json openai_error(const std::string& message, const std::string& type) {
  return Json{{"error", Json{{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

}  // namespace

Outcome Api::handle(const Request& request) const {
  try {
    if (request.path.rfind("/api/", 0) == 0) return api(request);
    if (request.path.rfind("/v1/", 0) == 0) return openai(request);
    // The lookup comes before the method check: a POST to an existing page gives 405, a POST to an
    // unknown path 404.
    if (const Response* file = page_file(request.path)) {
      if (request.method != "GET") return Outcome::respond(error(405, "only GET is served at " + request.path));
      return Outcome::respond(*file);
    }
    return Outcome::respond(error(404, "nothing at " + request.path));
  } catch (const BadRequest& e) {
    return Outcome::respond(error(400, e.what()));
  }
}

Outcome Api::api(const Request& r) const {
  const std::string& path = r.path;
  const bool post = path == "/api/ask";
  // The method is checked before the path is matched, so a POST to an unknown path under /api/
  // gives 405, while a GET there reaches the 404 at the end.
  if (post ? r.method != "POST" : r.method != "GET")
    return Outcome::respond(error(405, path + " takes " + (post ? "POST" : "GET")));

  if (path == "/api/packs") {
    Json list = Json::array();
    for (const PackInfo& p : packs_.packs())
      list.push_back(Json{{"pack", p.id}, {"stats", vk::realm::to_json(p.stats)}, {"figures", p.has_figures}});
    return Outcome::respond(json_response(200, list));
  }
  if (path == "/api/search") {
    const std::string q = text_param(r, "q");
    const int k = int_param(r, "k", 5, 0, 100);
    const vk::realm::Ranking ranking = ranking_of(optional_param(r, "rank"));
    // The work may run after this method has returned, so it holds copies of the parameters. It
    // also holds this, so the Api must outlive it.
    return within_limit("search", [this, q, k, ranking] {
      return json_response(200, listed(packs_.search(q, k, ranking), several_packs(),
                                       [](const auto& p) { return vk::realm::to_json(p); }));
    });
  }
  if (path == "/api/recall") {
    const std::string q = text_param(r, "q");
    const int max_hits = int_param(r, "max_hits", 5, 1, 100);
    return within_limit("recall", [this, q, max_hits] {
      return json_response(200, listed(packs_.recall(q, max_hits), several_packs(),
                                       [](const auto& h) { return vk::shard::to_json(h); }));
    });
  }
  if (path == "/api/figures") {
    const std::string doc = text_param(r, "doc");
    std::string pack = optional_param(r, "pack");
    // Without a pack the first one is used. If no packs are loaded, the name stays empty and is
    // passed on as it is.
    if (pack.empty() && !packs_.packs().empty()) pack = packs_.packs().front().id;
    Json ids = Json::array();
    for (const std::string& id : packs_.figures_for(pack, doc)) ids.push_back(id);
    return Outcome::respond(json_response(200, ids));
  }
  if (path.rfind("/api/figure/", 0) == 0) return figure(r);
  if (path == "/api/ask") return ask(r);
  return Outcome::respond(error(404, "no such API: " + path));
}

Outcome Api::figure(const Request& r) const {
  // The id is everything after the prefix, further slashes included.
  const std::string id = r.path.substr(std::string("/api/figure/").size());
  const std::string pack = optional_param(r, "pack");
  return within_limit(
      "figure",
      [this, id, pack] {
        // The lookup has three results: too large, no figure, or a figure whose bytes are moved
        // into the reply. The size is capped at INT64_MAX before the cast, so a huge value cannot
        // turn negative in the message.
        FigureLookup found = packs_.figure(pack, id, limits_.max_figure_bytes);
        // 422: the request is well-formed, but this server will not process it, and trying
        // again will not help (413 would blame the size of the request).
        if (found.too_large)
          return error(
              422, "the figure " + vk::text::quoted(id) + " decodes to " +
                       vk::text::with_commas(static_cast<long long>(std::min<uint64_t>(*found.too_large, INT64_MAX))) +
                       " bytes, more than this server's limit of " +
                       vk::text::with_commas(static_cast<long long>(limits_.max_figure_bytes)) + " bytes");
        if (!found.figure)
          return error(404, "no figure " + vk::text::quoted(id) + " (absent, encrypted or not decodable)");
        return Response{200,
                        found.figure->content_type,
                        std::move(found.figure->bytes),
                        {{"Cache-Control", "private, max-age=3600"}}};
      },
      /*on_worker=*/true);  // decoding a large figure takes a while: not on a connection's thread
}

Outcome Api::within_limit(const std::string& what, std::function<Response()> work, bool on_worker) const {
  const long long ms = limits_.time_limit.count();
  // Whole seconds are shown as such: 3000 gives "3 s", 2500 gives "2500 ms".
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  // The timeout reply is built beforehand, so it is ready without any result from the work.
  Response past = error(503, "the " + what + " took longer than this server's limit of " + limit + " and was stopped");
  return Outcome::within(limits_.time_limit, std::move(work), std::move(past), on_worker);
}

Outcome Api::ask(const Request& r) const {
  const Json body = body_object(r);
  auto question = body.find("question");
  if (question == body.end() || !question->is_string() || question->get<std::string>().empty())
    throw BadRequest("the body needs \"question\": a non-empty string");
  std::string rank;
  // A null "rank" or "stream" counts as absent; any other wrong type is a 400.
  if (auto it = body.find("rank"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw BadRequest("\"rank\" must be \"keyword\" or \"best\"");
    rank = it->get<std::string>();
  }
  const vk::realm::Ranking ranking = ranking_of(rank);
  bool stream = false;
  if (auto it = body.find("stream"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) throw BadRequest("\"stream\" must be true or false");
    stream = it->get<bool>();
  }
  const std::string q = question->get<std::string>();
  // The deferred work captures this reference instead of this, so it depends on the Answers object
  // outliving it, not on the Api.
  Answers& answers = answers_;
  if (!stream) {
    return Outcome::defer([&answers, q, ranking](ReplyChannel& reply) {
      AnswerRecord record = answers.answer(q, ranking, {}, nullptr);
      reply.respond(json_response(record.shape == AnswerRecord::Shape::NoAnswer ? 503 : 200, record_json(record)));
    });
  }
  return Outcome::defer([&answers, q, ranking](ReplyChannel& reply) {
    vk::StopSignal stop;
    bool begun = false;
    AnswerRecord record = answers.answer(
        q, ranking,
        [&](std::string_view piece) {
          if (!begun) reply.begin_stream(200, "text/event-stream");
          begun = true;
          if (!reply.send(sse("text", Json{{"text", std::string(piece)}}))) stop.stop();  // the client left
        },
        &stop);
    // With no text sent yet, the status is still open and a failure can be a plain 503. Once the
    // stream has begun, the status is fixed at 200 and the failure travels in the closing record
    // event.
    if (!begun && record.shape == AnswerRecord::Shape::NoAnswer) {
      reply.respond(json_response(503, record_json(record)));
      return;
    }
    reply.begin_stream(200, "text/event-stream");
    reply.send(sse("record", record_json(record)));
    reply.end_stream();
  });
}

Outcome Api::openai(const Request& r) const {
  if (r.path == "/v1/models") {
    if (r.method != "GET")
      return Outcome::respond(json_response(405, openai_error("/v1/models takes GET", "invalid_request_error")));
    Json model = Json{{"id", GROUNDED_MODEL}, {"object", "model"}, {"created", 0}, {"owned_by", "vossikin"}};
    return Outcome::respond(json_response(200, Json{{"object", "list"}, {"data", Json::array({model})}}));
  }
  if (r.path == "/v1/chat/completions") {
    if (r.method != "POST")
      return Outcome::respond(
          json_response(405, openai_error("/v1/chat/completions takes POST", "invalid_request_error")));
    // Caught here, before handle() can see it, so that the client gets the /v1/ error shape.
    try {
      return chat_completions(r);
    } catch (const BadRequest& e) {
      return Outcome::respond(json_response(400, openai_error(e.what(), "invalid_request_error")));
    }
  }
  return Outcome::respond(json_response(404, openai_error("no such endpoint: " + r.path, "invalid_request_error")));
}

Outcome Api::chat_completions(const Request& r) const {
  const Json body = body_object(r);
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) throw BadRequest("\"messages\" must be a list of messages");
  // The last user message is the question; its content is a string or a list of parts.
  std::string question;
  // Walks from the newest message back and stops at the first user message that yields text.
  // Messages of other roles, or without content, are passed over.
  for (auto it = messages->rbegin(); it != messages->rend() && question.empty(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const auto content = it->find("content");
    if (content == it->end()) continue;
    if (content->is_string()) {
      question = content->get<std::string>();
    } else if (content->is_array()) {
      // Text parts are joined with a newline and other parts skipped: "a", an image, "b" gives
      // "a\nb".
      for (const Json& part : *content)
        if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
          question += (question.empty() ? "" : "\n") + part["text"].get<std::string>();
    }
    // A newest user message whose content holds no text ends the search, so an older question is
    // not answered in its place.
    if (question.empty()) break;
  }
  if (question.empty()) throw BadRequest("no user message with text to answer");
  std::string model = GROUNDED_MODEL;
  // A missing model, or one that is not a string, falls back to the one offered; any other name is
  // a 404.
  if (auto it = body.find("model"); it != body.end() && it->is_string()) {
    if (it->get<std::string>() != GROUNDED_MODEL)
      return Outcome::respond(
          json_response(404, openai_error("the model " + vk::text::quoted(it->get<std::string>()) +
                                              " does not exist; this server offers " + GROUNDED_MODEL,
                                          "invalid_request_error")));
  }
  const bool stream = body.value("stream", false) == true;
  Answers& answers = answers_;
  // The remainder keeps the suffix to five digits at most.
  const std::string id =
      "chatcmpl-" + std::to_string(unix_now()) + "-" + std::to_string(std::hash<std::string>{}(question) % 100000);

  if (!stream) {
    return Outcome::defer([&answers, question, id, model](ReplyChannel& reply) {
      AnswerRecord record = answers.answer(question, vk::realm::Ranking::keyword, {}, nullptr);
      if (record.shape == AnswerRecord::Shape::NoAnswer) {
        reply.respond(json_response(503, openai_error(record.note, "reader_unavailable")));
        return;
      }
      Json message = Json{{"role", "assistant"}, {"content", chat_text(record)}};
      // The usage numbers are fixed zeros, not counts.
      reply.respond(json_response(
          200, Json{{"id", id},
                    {"object", "chat.completion"},
                    {"created", unix_now()},
                    {"model", model},
                    {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                    {"usage", Json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}}));
    });
  }
  return Outcome::defer([&answers, question, id, model](ReplyChannel& reply) {
    // Taken once, so that all chunks of a reply carry the same time, as they do the same id.
    const int64_t created = unix_now();
    auto chunk = [&](const Json& delta, const Json& finish) {
      Json c = Json{{"id", id},
                    {"object", "chat.completion.chunk"},
                    {"created", created},
                    {"model", model},
                    {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
      return "data: " + vk::json::dump(c) + "\n\n";
    };
    vk::StopSignal stop;
    bool begun = false;
    // Opens the stream on the first call and does nothing later. The first chunk carries the
    // assistant role with empty content, ahead of any text.
    auto begin = [&] {
      if (begun) return;
      begun = true;
      reply.begin_stream(200, "text/event-stream");
      reply.send(chunk(Json{{"role", "assistant"}, {"content", ""}}, nullptr));
    };
    AnswerRecord record = answers.answer(
        question, vk::realm::Ranking::keyword,
        [&](std::string_view piece) {
          begin();
          // A failed send stops the reader, so no more work goes into an answer that cannot be
          // delivered.
          if (!reply.send(chunk(Json{{"content", std::string(piece)}}, nullptr))) stop.stop();
        },
        &stop);
    // This must come before the begin() below, which commits the reply to status 200.
    if (!begun && record.shape == AnswerRecord::Shape::NoAnswer) {
      reply.respond(json_response(503, openai_error(record.note, "reader_unavailable")));
      return;
    }
    // Read before begin(), which sets begun even when no piece was sent.
    const bool answered_in_pieces = begun;
    begin();
    // After streamed pieces only the sources are still due; otherwise the whole text goes out in
    // one chunk. If the pieces gave "Yes." and the record cites A, the rest is a blank line and
    // "Sources: A".
    const std::string rest = answered_in_pieces ? sources_suffix(record) : chat_text(record);
    if (!rest.empty()) reply.send(chunk(Json{{"content", rest}}, nullptr));
    // The closing chunk has an empty delta and the finish reason; the [DONE] line after it tells
    // clients that no more chunks follow.
    reply.send(chunk(Json::object(), "stop"));
    reply.send("data: [DONE]\n\n");
    reply.end_stream();
  });
}

}  // namespace vk::serve
