/*
 * Hashes each request and reply, links the new event to the last one under the same key, and
 * indexes it by id so that a lookup needs no scan.
 */
#include "evidence.h"

#include "vk/crypto.h"

namespace vk::orvane_local {

namespace {

std::string sha256_hex(std::string_view s) { return vk::crypto::to_hex(vk::crypto::sha256(s)); }

}  // namespace

std::string event_id_of(const Json& event) {
  Json content = Json::object();
  // The id itself is left out, since it is the outcome of this hash. A missing field throws in
  // `at` instead of being hashed as null.
  for (const char* name : {"parent", "seq", "kind", "request_sha256", "reply_sha256"}) content[name] = event.at(name);
  return sha256_hex(vk::json::dump(content));
}

std::string EvidenceChain::record(const std::string& key, const std::string& kind, const Json& request,
                                  const Json& reply) {
  std::lock_guard lock(mutex_);
  Chain& chain = chains_[key];
  Json event = Json::object();
  event["event_id"] = nullptr;
  event["parent"] = chain.events.empty() ? Json(nullptr) : chain.events.back()["event_id"];
  // The first event has seq 0 and a null parent; the second has seq 1 and the first one's id.
  event["seq"] = chain.events.size();
  event["kind"] = kind;
  event["request_sha256"] = sha256_hex(vk::json::dump(request));
  event["reply_sha256"] = sha256_hex(vk::json::dump(reply));
  std::string id = event_id_of(event);
  event["event_id"] = id;
  // Taken before the push, the size is the index the event is about to get.
  chain.by_id[id] = chain.events.size();
  chain.events.push_back(std::move(event));
  return id;
}

std::optional<Json> EvidenceChain::find(const std::string& key, const std::string& event_id) const {
  std::lock_guard lock(mutex_);
  auto chain = chains_.find(key);
  if (chain == chains_.end()) return std::nullopt;
  auto at = chain->second.by_id.find(event_id);
  if (at == chain->second.by_id.end()) return std::nullopt;
  return chain->second.events[at->second];
}

}  // namespace vk::orvane_local
