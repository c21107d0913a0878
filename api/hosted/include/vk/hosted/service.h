// The hosted knowledge service, orvane, as the system talks to it: every path, query
// name, body key and header it is sent, and every reply field the system relies on.
// Nothing else in the code spells these names; callers build requests here and send
// them with vk::http.
//
//   GET  /v1/ask                   anchor                      -> JSON object (narration, bridges)
//   GET  /v1/ask                   action=reader_url           -> url
//   GET  /v1/verify                anchor, target[, claim]     -> passed on unchanged
//   GET  /v1/spaces                                            -> spaces[].name
//   POST /v1/synthesize/swanson    space anchor weighting rank_by top_n -> results, elapsed_sec
//   POST /v1/synthesize/rings      space anchor max_rings top_per_ring  -> rings
//   POST /v1/synthesize/multimethod space anchor_groups primary_anchor top_per_method -> convergence
//   GET  /v1/evidence/{event_id}                               -> event_id
//   GET  /v1/mem                   action=salt                 -> salt (standard Base64)
//   POST /v1/mem                   action=remember seq dict [id] [title_enc] -> used_bytes, used_docs
//   POST /v1/mem                   action=recall qseq          -> matches[].doc/tids, sealed,
//                                                                 docs_searched, positions_checked
//
// Bodies and replies are UTF-8 JSON. A status outside 200..299 is an error, except a POST
// refused with 422, whose JSON body details what was wrong. Any reply object may carry
// `error`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/environment.h"
#include "vk/http.h"
#include "vk/json.h"

namespace vk::hosted {

using vk::json::Json;

// The service's public API base URL, used when nothing else names one.
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.orvane.veldmoran.com";
// The header that carries the user's API key.
inline constexpr std::string_view KEY_HEADER = "X-Veldmoran-Key";

// ---- Paths ---------------------------------------------------------------------------
inline constexpr std::string_view ASK_PATH = "/v1/ask";
inline constexpr std::string_view VERIFY_PATH = "/v1/verify";
inline constexpr std::string_view SPACES_PATH = "/v1/spaces";
inline constexpr std::string_view SWANSON_PATH = "/v1/synthesize/swanson";
inline constexpr std::string_view RINGS_PATH = "/v1/synthesize/rings";
inline constexpr std::string_view MULTIMETHOD_PATH = "/v1/synthesize/multimethod";
inline constexpr std::string_view EVIDENCE_PATH = "/v1/evidence/";  // + the event id as one segment
inline constexpr std::string_view MEM_PATH = "/v1/mem";

// ---- Query names and values, body keys ------------------------------------------------
namespace field {
inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view ANCHOR = "anchor";
inline constexpr std::string_view TARGET = "target";
inline constexpr std::string_view CLAIM = "claim";
inline constexpr std::string_view SPACE = "space";
inline constexpr std::string_view WEIGHTING = "weighting";
inline constexpr std::string_view RANK_BY = "rank_by";
inline constexpr std::string_view TOP_N = "top_n";
inline constexpr std::string_view MAX_RINGS = "max_rings";
inline constexpr std::string_view TOP_PER_RING = "top_per_ring";
inline constexpr std::string_view ANCHOR_GROUPS = "anchor_groups";
inline constexpr std::string_view PRIMARY_ANCHOR = "primary_anchor";
inline constexpr std::string_view TOP_PER_METHOD = "top_per_method";
inline constexpr std::string_view SEQ = "seq";
inline constexpr std::string_view DICT = "dict";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view TITLE_ENC = "title_enc";
inline constexpr std::string_view QSEQ = "qseq";
}  // namespace field

namespace action {
inline constexpr std::string_view READER_URL = "reader_url";  // GET /v1/ask
inline constexpr std::string_view SALT = "salt";              // GET /v1/mem
inline constexpr std::string_view REMEMBER = "remember";      // POST /v1/mem
inline constexpr std::string_view RECALL = "recall";          // POST /v1/mem
}  // namespace action

// ---- Reply fields relied on -----------------------------------------------------------
namespace reply {
inline constexpr std::string_view ERROR = "error";    // any reply object
inline constexpr std::string_view URL = "url";        // reader_url
inline constexpr std::string_view SPACES = "spaces";  // /v1/spaces, each with NAME
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view RESULTS = "results";          // swanson
inline constexpr std::string_view ELAPSED_SEC = "elapsed_sec";  // swanson
inline constexpr std::string_view RINGS = "rings";              // rings
inline constexpr std::string_view CONVERGENCE = "convergence";  // multimethod
inline constexpr std::string_view EVENT_ID = "event_id";        // evidence
inline constexpr std::string_view SALT = "salt";                // mem salt
inline constexpr std::string_view USED_BYTES = "used_bytes";    // mem remember
inline constexpr std::string_view USED_DOCS = "used_docs";      // mem remember
inline constexpr std::string_view MATCHES = "matches";          // mem recall, each with DOC and TIDS
inline constexpr std::string_view DOC = "doc";
inline constexpr std::string_view TIDS = "tids";
inline constexpr std::string_view SEALED = "sealed";                        // tid -> sealed surface
inline constexpr std::string_view DOCS_SEARCHED = "docs_searched";          // mem recall
inline constexpr std::string_view POSITIONS_CHECKED = "positions_checked";  // mem recall
}  // namespace reply

// The status of a POST refused for a body that lacks or misuses a field; its body is
// JSON describing what was wrong.
inline constexpr long VALIDATION_FAILED_STATUS = 422;

// ---- Base URL -------------------------------------------------------------------------

// `url` with every trailing "/" removed ("http://h/x///" -> "http://h/x").
std::string strip_trailing_slashes(std::string_view url);

// VELDMORAN_BASE_URL when the variable is present (its value unchanged, even when
// empty), else DEFAULT_BASE_URL. Trailing "/" are NOT removed here.
std::string base_url_from_environment();

// The base URL the reader download uses: `given` when it is present and non-empty, else
// base_url_from_environment(); trailing "/" removed.
std::string resolve_base_url(const std::optional<std::string>& given);

// ---- Requests -------------------------------------------------------------------------

// One request of the table above, independent of base URL and key.
struct Call {
  std::string method;  // "GET" or "POST"
  std::string path;    // appended to the base URL; already percent-encoded where needed
  std::vector<std::pair<std::string, std::string>> query;  // names and raw UTF-8 values, in order
  std::optional<Json> body;                                // POST only; key order as sent
};

// GET /v1/ask?anchor=...  (the caller joins list anchors with "," first)
Call ask(std::string_view anchor);
// GET /v1/ask?action=reader_url
Call reader_url();
// GET /v1/verify?anchor=...&target=...[&claim=...]; `claim` is left out when absent or empty.
Call verify(std::string_view anchor, std::string_view target, const std::optional<std::string>& claim = {});
// GET /v1/spaces
Call spaces();
// POST /v1/synthesize/swanson {space, anchor, weighting, rank_by, top_n}. Values go out
// as given (a null stays null); defaults and caps are the caller's business.
Call swanson(Json space, Json anchor, Json weighting, Json rank_by, Json top_n);
// POST /v1/synthesize/rings {space, anchor, max_rings, top_per_ring}
Call rings(Json space, Json anchor, Json max_rings, Json top_per_ring);
// POST /v1/synthesize/multimethod {space, anchor_groups, primary_anchor, top_per_method}
Call multimethod(Json space, Json anchor_groups, Json primary_anchor, Json top_per_method);
// GET /v1/evidence/{event_id}, the id percent-encoded as one path segment ("/" -> %2F).
Call evidence(std::string_view event_id);
// GET /v1/mem?action=salt
Call mem_salt();
// POST /v1/mem {action: "remember", seq, dict[, id][, title_enc]}; `id` and `title_enc`
// are left out when absent.
Call mem_remember(Json seq, Json dict, const std::optional<std::string>& storage_id = {},
                  const std::optional<std::string>& title_enc = {});
// POST /v1/mem {action: "recall", qseq}
Call mem_recall(Json qseq);

// The URL of `call` under `base_url` (trailing "/" already removed): base + path, then
// "?" and the percent-encoded query when it has one.
std::string url_of(const Call& call, std::string_view base_url);

// Replies of the service are small JSON documents: one larger than this is refused
// rather than kept in memory.
inline constexpr size_t MAX_REPLY_BYTES = 64u << 20;
// A reply may take this many times the time-out in all (connecting, waiting for the
// head, reading the body), so that a peer trickling a byte at a time is cut off.
inline constexpr long WHOLE_EXCHANGE_TIMEOUTS = 4;

// The HTTP request for `call`: its URL under `base_url`, the key header when `api_key` is
// non-empty (no header at all otherwise), and for a POST the compact JSON body with
// Content-Type "application/json". Redirects are never followed: the key must not
// travel to another host. Connecting and each wait for data are bounded by `timeout_s`,
// the whole exchange by WHOLE_EXCHANGE_TIMEOUTS times it (0: no limits), the reply body
// by MAX_REPLY_BYTES.
vk::http::Request to_http(const Call& call, std::string_view base_url, std::string_view api_key, long timeout_s);

// ---- Replies --------------------------------------------------------------------------

// A service may quote the key it was sent ("invalid API key vk_live_..."); error
// messages must not pass it on. Both functions below take the key that was sent and
// write every occurrence of it in a message (and in an error's body) as "[API key]".
// A key shorter than MIN_REDACTED_KEY characters is left alone: so short a text is as
// likely an ordinary word of the message.
inline constexpr size_t MIN_REDACTED_KEY = 8;
std::string without_key(std::string text, std::string_view api_key);

// The reply body decoded as JSON by the depth-checked reader, every text in it (object
// keys too) without the key; throws vk::JsonDecodeError when it is not JSON.
Json decode_reply(const vk::http::Response& response, std::string_view api_key = {});

// Throws vk::HttpStatusError for a status outside 200..299. Its message names the status,
// the reason phrase made valid UTF-8, and, when the reply is a JSON object with a text
// `error`, that text.
void check_status(const vk::http::Response& response, std::string_view api_key = {});

// What a reply to `method` gives: for a POST refused with 422 the validation-failed record
// {"error": "validation_failed", "detail": decoded body}; otherwise check_status, then
// decode_reply. Every text of the result is valid UTF-8 and free of the key.
Json interpret_reply(std::string_view method, const vk::http::Response& response, std::string_view api_key = {});

}  // namespace vk::hosted
