// The stand-in's private memory: one salt and one list of stored items per API key.
// Items are opaque to it: token-id sequences and sealed surfaces.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vk/json.h"

namespace vk::orvane_local {

using vk::json::Json;

struct MemoryLimits {
  size_t max_bytes = 64u << 20;
  size_t context_tokens = 0;
  size_t max_matches = 100;
};

// The quota would be exceeded; nothing was stored.
struct QuotaExceeded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class MemoryStore {
 public:
  explicit MemoryStore(MemoryLimits limits) : limits_(limits) {}

  // The key's salt (16 random bytes), made on first request and kept.
  std::string salt_for(const std::string& key);

  // Stores one item; an `id` already used replaces that item, no `id` gets a fresh one.
  // The reply: ok, id, bytes, used_bytes, used_docs, max_bytes.
  Json remember(const std::string& key, std::vector<std::string> seq, std::map<std::string, std::string> dict,
                const std::optional<std::string>& id, const std::optional<std::string>& title_enc);

  // Finds every exact occurrence of `qseq` in the key's items, in storage order. The
  // reply: matches (doc, start, tids), sealed (tid -> sealed surface of every returned
  // tid), docs_searched, positions_checked, tokens.
  Json recall(const std::string& key, const std::vector<std::string>& qseq);

 private:
  struct Item {
    std::string id;
    std::vector<std::string> seq;
    std::map<std::string, std::string> dict;
    std::optional<std::string> title_enc;
    size_t bytes = 0;
  };
  struct Space {
    std::string salt;
    std::vector<Item> items;
    size_t used_bytes = 0;
  };

  Space& space_for(const std::string& key);  // caller holds mutex_

  MemoryLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Space> spaces_;
};

}  // namespace vk::orvane_local
