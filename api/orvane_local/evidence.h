// The stand-in's evidence chain: an append-only list of events per API key, each
// identified by the SHA-256 of its own content, which names its parent's id.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vk/json.h"

namespace vk::orvane_local {

using vk::json::Json;

class EvidenceChain {
 public:
  // Appends an event for one answered tool call and gives its 64-hex-digit id. The event
  // holds the digests of the request and the reply, not their content.
  std::string record(const std::string& key, const std::string& kind, const Json& request, const Json& reply);

  // The event with `event_id` in the key's chain: event_id, parent, seq, kind,
  // request_sha256, reply_sha256, where event_id is the SHA-256 of the compact JSON of
  // the other five fields in that order. Absent when the key has no such event.
  std::optional<Json> find(const std::string& key, const std::string& event_id) const;

 private:
  struct Chain {
    std::vector<Json> events;
    std::map<std::string, size_t> by_id;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Chain> chains_;
};

// The id an event's content gives (what `record` computes).
std::string event_id_of(const Json& event);

}  // namespace vk::orvane_local
