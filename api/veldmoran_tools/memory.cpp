// The memory tools: store and recall through the encrypted dialect.
#include <string>

#include "arguments.h"
#include "vk/dialect/base64.h"
#include "vk/tools/client.h"
#include "vk/tools/records.h"

namespace vk::tools {

using vk::json::Json;
namespace hosted = vk::hosted;
namespace reply = vk::hosted::reply;

namespace {

// A text argument that may be absent or null (both give the empty text).
std::string optional_text(const Json& a, std::string_view key) {
  // Null is let through as empty, but a number or list is refused rather than converted.
  const Json* v = args::optional(a, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw vk::InvalidArgument("argument " + std::string(key) + " must be a text");
  return v->get<std::string>();
}

// Returns a reference into the caller's arguments, without a copy; they must outlive its use.
const std::string& required_text(const Json& a, std::string_view key, std::string_view tool) {
  const Json& v = args::required(a, key, tool);
  if (!v.is_string()) throw vk::InvalidArgument("argument " + std::string(key) + " must be a text");
  return v.get_ref<const std::string&>();
}

// A member the client relies on in a reply; throws vk::KeyMissing naming it.
const Json& reply_member(const Json& object, std::string_view key, std::string_view what) {
  // The result points into `object`, so callers keep the decoded reply in a local variable while
  // they use it. A reply that is not an object fails the same way as one without the member.
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return *it;
  }
  throw vk::KeyMissing(std::string(key), std::string(what) + " has no `" + std::string(key) + "`");
}

// Returns a copy, so the result does not depend on `object`. Used for members whose absence is
// tolerated.
Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

const vk::dialect::Dialect& VeldmoranToolClient::_dialect() {
  if (_dia) return *_dia;
  // Checked before the salt request, so that a client without a passphrase sends nothing.
  if (memory_passphrase.empty()) throw StateError(std::string(MISSING_PASSPHRASE_MESSAGE));
  // The local `reply` does not hide the namespace alias: a name before `::` is looked up among
  // namespaces and types, not variables.
  Json reply = send(hosted::mem_salt());
  const Json& salt = reply_member(reply, reply::SALT, "the service's salt reply");
  if (!salt.is_string()) throw vk::dialect::DecodeError("the service's salt is not a Base64 text");
  // `_dia` is set only once decoding and construction have succeeded; a throw leaves it empty and
  // the next call asks for the salt again.
  _dia = std::make_unique<vk::dialect::Dialect>(memory_passphrase, vk::dialect::base64_decode(salt.get<std::string>()));
  return *_dia;
}

Json VeldmoranToolClient::remember(const Json& a) {
  // Runs before the arguments are read, so a missing passphrase is reported ahead of a missing
  // text.
  const vk::dialect::Dialect& dialect = _dialect();
  std::vector<std::string> chunks = vk::dialect::chunk_text(required_text(a, "text", "remember"));
  const size_t n = chunks.size();
  std::string title = optional_text(a, "title");
  std::string logical_id = optional_text(a, "id");

  // Overwritten by each reply, so the usage figures below come from the last chunk alone.
  Json last;
  for (size_t k = 0; k < n; ++k) {
    vk::dialect::EncodedText encoded = dialect.encode(chunks[k]);
    Json e = vk::dialect::to_json(encoded);
    std::optional<std::string> storage_id;
    if (!logical_id.empty()) {
      // A single chunk uses the bare id; with three, "notes" becomes "notes#0", "notes#1" and
      // "notes#2".
      storage_id = dialect.doc_id(n == 1 ? logical_id : logical_id + "#" + std::to_string(k));
    }
    // Numbered from 1, unlike the ids: chunk 0 of 3 titled "Meeting" is labelled "Meeting (1/3)".
    // Without a title the label stays empty and no title is sent.
    std::string label =
        !title.empty() && n > 1 ? title + " (" + std::to_string(k + 1) + "/" + std::to_string(n) + ")" : title;
    std::optional<std::string> title_enc;
    if (!label.empty()) title_enc = dialect.seal(label);
    // A chunk refused with 422 comes back as the validation-failed record; go on.
    last = send(hosted::mem_remember(std::move(e["seq"]), std::move(e["dict"]), storage_id, title_enc));
  }

  StoreResult result;
  // Read again from the raw arguments because `logical_id` has lost the difference between absent,
  // null and empty; the caller gets back what was passed.
  const Json* id = args::optional(a, "id");
  result.id = id ? *id : Json(nullptr);
  result.chunks = static_cast<int64_t>(n);
  result.used_bytes = member_or_null(last, reply::USED_BYTES);
  result.used_docs = member_or_null(last, reply::USED_DOCS);
  return to_json(result);
}

Json VeldmoranToolClient::recall(const Json& a) {
  const vk::dialect::Dialect& dialect = _dialect();
  const std::string& query = required_text(a, "query", "recall");
  Json reply = send(hosted::mem_recall(dialect.query_seq(query)));

  vk::dialect::SealedMap sealed;
  // Held in a named local because items() refers to it throughout the loop. An absent or null map
  // counts as empty.
  Json sealed_json = member_or_null(reply, reply::SEALED);
  if (sealed_json.is_object()) {
    for (const auto& [tid, blob] : sealed_json.items()) {
      if (!blob.is_string()) throw vk::dialect::DecodeError("the sealed surface of token id " + tid + " is not a text");
      sealed.emplace(tid, blob.get<std::string>());
    }
  } else if (!sealed_json.is_null()) {
    throw vk::InvalidArgument("the service's recall reply has a `sealed` that is not an object");
  }

  RecallResult result;
  result.query = query;
  Json matches = member_or_null(reply, reply::MATCHES);
  if (!matches.is_null() && !matches.is_array()) {
    throw vk::InvalidArgument("the service's recall reply has `matches` that is not a list");
  }
  // The conditional yields a temporary list that lives until the loop ends, so `match` stays
  // valid. Null matches give an empty list.
  for (const Json& match : matches.is_array() ? matches : Json::array()) {
    const Json& tids_json = reply_member(match, reply::TIDS, "a match of the service's recall reply");
    if (!tids_json.is_array()) throw vk::InvalidArgument("a recalled match has `tids` that is not a list");
    std::vector<std::string> tids;
    for (const Json& t : tids_json) {
      if (!t.is_string()) throw vk::InvalidArgument("a recalled match holds a token id that is not a text");
      tids.push_back(t.get<std::string>());
    }
    // A throw from reveal() ends the whole recall, so the caller gets no partial list. An absent
    // `doc` is passed on as null.
    result.matches.push_back({member_or_null(match, reply::DOC), dialect.reveal(tids, sealed)});
  }
  result.docs_searched = member_or_null(reply, reply::DOCS_SEARCHED);
  result.positions_checked = member_or_null(reply, reply::POSITIONS_CHECKED);
  return to_json(result);
}

}  // namespace vk::tools
