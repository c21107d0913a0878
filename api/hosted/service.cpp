/*
 * Turns each operation of the service into a Call, a plain description of method, path, query and
 * body, so that building one needs neither base URL nor key. url_of and to_http then add the base
 * URL, the key and the limits, and the caller sends the result. A response comes back through
 * interpret_reply, which either wraps the detail of a refused POST or runs check_status and then
 * decode_reply. The reply functions need the same key that to_http was given, since redaction
 * searches for exactly that text. Nothing is kept between calls.
 */
#include "vk/hosted/service.h"

#include <cstdlib>

#include "vk/errors.h"
#include "vk/text.h"

namespace vk::hosted {

namespace {

// Query values stay raw here because url_of encodes them: encoding twice would turn "," into
// "%252C" instead of "%2C".
Call get(std::string_view path, std::vector<std::pair<std::string, std::string>> query = {}) {
  return Call{"GET", std::string(path), std::move(query), std::nullopt};
}

Call post(std::string_view path, Json body) { return Call{"POST", std::string(path), {}, std::move(body)}; }

}  // namespace

// The test for empty comes first, as back() on an empty view is undefined; a text of slashes alone
// ends as "".
std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string base_url_from_environment() {
  return vk::env::value(vk::env::BASE_URL).value_or(std::string(DEFAULT_BASE_URL));
}

std::string resolve_base_url(const std::optional<std::string>& given) {
  if (given && !given->empty()) return strip_trailing_slashes(*given);
  return strip_trailing_slashes(base_url_from_environment());
}

Call ask(std::string_view anchor) { return get(ASK_PATH, {{std::string(field::ANCHOR), std::string(anchor)}}); }

Call reader_url() { return get(ASK_PATH, {{std::string(field::ACTION), std::string(action::READER_URL)}}); }

Call verify(std::string_view anchor, std::string_view target, const std::optional<std::string>& claim) {
  Call call = get(VERIFY_PATH, {{std::string(field::ANCHOR), std::string(anchor)},
                                {std::string(field::TARGET), std::string(target)}});
  if (claim && !claim->empty()) call.query.emplace_back(std::string(field::CLAIM), *claim);
  return call;
}

Call spaces() { return get(SPACES_PATH); }

Call swanson(Json space, Json anchor, Json weighting, Json rank_by, Json top_n) {
  // Keys go out in the order they are assigned, here and in the other POST bodies, so moving one
  // of these lines changes the text that is sent.
  Json body = Json::object();
  body[field::SPACE] = std::move(space);
  body[field::ANCHOR] = std::move(anchor);
  body[field::WEIGHTING] = std::move(weighting);
  body[field::RANK_BY] = std::move(rank_by);
  body[field::TOP_N] = std::move(top_n);
  return post(SWANSON_PATH, std::move(body));
}

Call rings(Json space, Json anchor, Json max_rings, Json top_per_ring) {
  Json body = Json::object();
  body[field::SPACE] = std::move(space);
  body[field::ANCHOR] = std::move(anchor);
  body[field::MAX_RINGS] = std::move(max_rings);
  body[field::TOP_PER_RING] = std::move(top_per_ring);
  return post(RINGS_PATH, std::move(body));
}

Call multimethod(Json space, Json anchor_groups, Json primary_anchor, Json top_per_method) {
  Json body = Json::object();
  body[field::SPACE] = std::move(space);
  body[field::ANCHOR_GROUPS] = std::move(anchor_groups);
  body[field::PRIMARY_ANCHOR] = std::move(primary_anchor);
  body[field::TOP_PER_METHOD] = std::move(top_per_method);
  return post(MULTIMETHOD_PATH, std::move(body));
}

Call evidence(std::string_view event_id) {
  // The id is encoded here because url_of appends the path untouched. "ab/c?d#e" becomes
  // "ab%2Fc%3Fd%23e"; left raw, "/" would start a new segment and "?" the query.
  return get(std::string(EVIDENCE_PATH) + vk::http::percent_encode(event_id));
}

Call mem_salt() { return get(MEM_PATH, {{std::string(field::ACTION), std::string(action::SALT)}}); }

Call mem_remember(Json seq, Json dict, const std::optional<std::string>& storage_id,
                  const std::optional<std::string>& title_enc) {
  Json body = Json::object();
  body[field::ACTION] = action::REMEMBER;
  body[field::SEQ] = std::move(seq);
  body[field::DICT] = std::move(dict);
  // Unlike the claim of verify, an empty text counts as present and is sent; only an absent
  // optional leaves the key out.
  if (storage_id) body[field::ID] = *storage_id;
  if (title_enc) body[field::TITLE_ENC] = *title_enc;
  return post(MEM_PATH, std::move(body));
}

Call mem_recall(Json qseq) {
  Json body = Json::object();
  body[field::ACTION] = action::RECALL;
  body[field::QSEQ] = std::move(qseq);
  return post(MEM_PATH, std::move(body));
}

std::string url_of(const Call& call, std::string_view base_url) {
  std::string url = std::string(base_url) + call.path;
  // Becomes "&" after the first pair. Without a query the loop never runs, so no bare "?" is left
  // at the end.
  char sep = '?';
  for (const auto& [name, value] : call.query) {
    url += sep;
    url += vk::http::percent_encode(name);
    url += '=';
    url += vk::http::percent_encode(value);
    sep = '&';
  }
  return url;
}

vk::http::Request to_http(const Call& call, std::string_view base_url, std::string_view api_key, long timeout_s) {
  vk::http::Request request;
  request.method = call.method;
  request.url = url_of(call, base_url);
  request.connect_timeout_s = timeout_s;
  request.stall_timeout_s = timeout_s;
  // 30 gives 120, and 0 stays 0, so "no limit" needs no case of its own.
  request.total_timeout_s = timeout_s * WHOLE_EXCHANGE_TIMEOUTS;
  request.max_body_bytes = MAX_REPLY_BYTES;
  request.follow_redirects = false;
  if (!api_key.empty()) request.headers.emplace_back(std::string(KEY_HEADER), std::string(api_key));
  // The body decides, not the method name: a Call made by get has none and gets no Content-Type.
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = vk::json::dump(*call.body);
  }
  return request;
}

std::string without_key(std::string text, std::string_view api_key) {
  // An empty key must end here too: find matches it at every position, so the loop below would
  // never finish.
  if (api_key.size() < MIN_REDACTED_KEY) return text;
  static constexpr std::string_view mark = "[API key]";
  // The search resumes behind the inserted mark. A key that is itself part of the mark would
  // otherwise be found inside it again and again, and the text would grow without end.
  for (size_t at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + mark.size())) {
    text.replace(at, api_key.size(), mark);
  }
  return text;
}

namespace {

// Every text of a decoded reply (object keys included) with the key written "[API key]".
// Values come from the depth-checked reader, so the recursion is bounded.
Json scrubbed(Json value, std::string_view api_key) {
  if (value.is_string()) return without_key(value.get<std::string>(), api_key);
  if (value.is_array()) {
    for (Json& item : value) item = scrubbed(std::move(item), api_key);
  } else if (value.is_object()) {
    // An object is rebuilt because a member's name cannot be changed in place.
    Json out = Json::object();
    for (auto& [name, item] : value.items()) out[without_key(name, api_key)] = scrubbed(std::move(item), api_key);
    return out;
  }
  return value;
}

}  // namespace

Json decode_reply(const vk::http::Response& response, std::string_view api_key) {
  Json reply;
  try {
    reply = vk::json::parse_strict(response.body);
  } catch (const JsonDecodeError& e) {
    // The parser quotes what it last read, which may be the key echoed back.
    throw JsonDecodeError(without_key(e.what(), api_key));
  }
  // A service may echo the key in any reply (a 422 detail quoting the request, say),
  // escaped in ways the raw body does not show: nothing decoded here reaches output or an
  // agent with it.
  if (api_key.size() < MIN_REDACTED_KEY) return reply;
  return scrubbed(std::move(reply), api_key);
}

void check_status(const vk::http::Response& response, std::string_view api_key) {
  if (response.status >= 200 && response.status <= 299) return;
  // The reason phrase is the peer's bytes: it may be anything but UTF-8.
  const std::string reason = vk::text::repair_utf8(response.reason);
  std::string message = "the service answered " + std::to_string(response.status);
  if (!reason.empty()) message += " " + reason;
  try {
    Json reply = vk::json::parse_strict(response.body);
    // Each test guards the next one. An `error` that is not text, as in {"error": {"code": 1}},
    // leaves the message with status and reason only.
    if (reply.is_object() && reply.contains(reply::ERROR) && reply[reply::ERROR].is_string()) {
      message += ": " + reply[reply::ERROR].get<std::string>();
    }
  } catch (const JsonDecodeError&) {
    // A body that is not JSON (or nested too deep to read) adds nothing to the message.
  }
  if (response.status == 401 || response.status == 403) message += " (check the API key)";
  // The message is redacted once it is complete, so one pass covers both the reason and the
  // service's own text in it.
  throw HttpStatusError(response.status, without_key(reason, api_key), without_key(response.body, api_key),
                        without_key(message, api_key));
}

Json interpret_reply(std::string_view method, const vk::http::Response& response, std::string_view api_key) {
  // Must come before check_status, which would throw for 422 and lose the detail. A GET answered
  // with 422 does throw there.
  if (method == "POST" && response.status == VALIDATION_FAILED_STATUS) {
    return Json{{"error", "validation_failed"}, {"detail", decode_reply(response, api_key)}};
  }
  // The status is checked before decoding: an error page is often HTML, and decoding it first
  // would report bad JSON and hide the status.
  check_status(response, api_key);
  return decode_reply(response, api_key);
}

}  // namespace vk::hosted
