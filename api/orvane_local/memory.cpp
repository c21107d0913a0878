/*
 * Keeps a separate space for each API key, holding a salt and a list of items, and finds exact
 * runs of token ids in those items. The public methods take the one mutex and then call space_for,
 * which must not lock it again because std::mutex is not recursive. remember checks the quota
 * before it changes an item, so a refused call leaves the stored items as they were. It also keeps
 * used_bytes equal to the sum of the items' sizes, which the next quota check relies on.
 */
#include "memory.h"

#include <algorithm>

#include "vk/crypto.h"

namespace vk::orvane_local {

namespace {

// Counts string contents, not container overhead or the item's id. A token id counts once for each
// place in seq and once more in dict: seq t1 t2 t1, dict t1=abcd and t2=ef, title xyz give 3 + 6 +
// 10 = 19.
size_t item_bytes(const std::vector<std::string>& seq, const std::map<std::string, std::string>& dict,
                  const std::optional<std::string>& title_enc) {
  size_t n = title_enc ? title_enc->size() : 0;
  for (const auto& tid : seq) n += tid.size();
  for (const auto& [tid, sealed] : dict) n += tid.size() + sealed.size();
  return n;
}

}  // namespace

MemoryStore::Space& MemoryStore::space_for(const std::string& key) {
  Space& space = spaces_[key];
  // An empty salt marks a space that operator[] has just created. Later calls keep the salt, so
  // what a client derives from it stays the same while the process runs.
  if (space.salt.empty()) space.salt = std::string(vk::crypto::as_chars(vk::crypto::random_bytes(16)));
  return space;
}

std::string MemoryStore::salt_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  return space_for(key).salt;
}

Json MemoryStore::remember(const std::string& key, std::vector<std::string> seq,
                           std::map<std::string, std::string> dict, const std::optional<std::string>& id,
                           const std::optional<std::string>& title_enc) {
  std::lock_guard lock(mutex_);
  Space& space = space_for(key);
  size_t bytes = item_bytes(seq, dict, title_enc);

  // end() stands for "nothing to replace", both without an id and with an id not seen before.
  auto existing = space.items.end();
  if (id) existing = std::find_if(space.items.begin(), space.items.end(), [&](const Item& it) { return it.id == *id; });
  size_t freed = existing == space.items.end() ? 0 : existing->bytes;
  // The replaced item's bytes are part of used_bytes, so taking them off first cannot go below
  // zero. With a limit of 100, 90 used and an item of 30 replaced, 40 bytes fit exactly and 41
  // throw.
  if (space.used_bytes - freed + bytes > limits_.max_bytes) {
    throw QuotaExceeded("memory quota exceeded: storing " + std::to_string(bytes) + " bytes would pass " +
                        std::to_string(limits_.max_bytes));
  }

  Item item;
  item.id = id ? *id : vk::crypto::to_hex(vk::crypto::random_bytes(12));
  item.seq = std::move(seq);
  item.dict = std::move(dict);
  item.title_enc = title_enc;
  item.bytes = bytes;
  // Copied now because item is moved into the list before the reply is built.
  std::string stored_id = item.id;
  if (existing != space.items.end()) {
    *existing = std::move(item);  // keeps its place in storage order
  } else {
    space.items.push_back(std::move(item));
  }
  space.used_bytes = space.used_bytes - freed + bytes;

  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = stored_id;
  reply["bytes"] = bytes;
  reply["used_bytes"] = space.used_bytes;
  reply["used_docs"] = space.items.size();
  reply["max_bytes"] = limits_.max_bytes;
  return reply;
}

Json MemoryStore::recall(const std::string& key, const std::vector<std::string>& qseq) {
  std::lock_guard lock(mutex_);
  Space& space = space_for(key);
  Json matches = Json::array();
  Json sealed = Json::object();
  size_t positions = 0;
  const size_t m = qseq.size();

  for (const Item& item : space.items) {
    const auto& seq = item.seq;
    // An empty query would match at every position, so it finds nothing instead. Skipped items
    // still count in docs_searched.
    if (m == 0 || seq.size() < m) continue;
    // Advances one token at a time, so overlapping matches are found: a a in a a a matches at 0
    // and at 1.
    for (size_t start = 0; start + m <= seq.size(); ++start) {
      ++positions;
      if (!std::equal(qseq.begin(), qseq.end(), seq.begin() + static_cast<std::ptrdiff_t>(start))) continue;
      if (matches.size() >= limits_.max_matches) continue;  // still counted as checked
      // Comparing first keeps the unsigned subtraction from wrapping. With 2 context tokens, a
      // match of 2 tokens at position 1 of 10 returns positions 0 to 4.
      size_t from = start >= limits_.context_tokens ? start - limits_.context_tokens : 0;
      size_t to = std::min(seq.size(), start + m + limits_.context_tokens);
      Json tids = Json::array();
      for (size_t i = from; i < to; ++i) {
        tids.push_back(seq[i]);
        auto surface = item.dict.find(seq[i]);
        // sealed is shared by all matches, so a token id returned several times appears once, with
        // the surface from the last item that supplied it.
        if (surface != item.dict.end()) sealed[seq[i]] = surface->second;
      }
      Json match = Json::object();
      match["doc"] = item.id;
      // This is where the returned tokens begin, context included: a match at 5 with 2 context
      // tokens reports 3.
      match["start"] = from;
      match["tids"] = std::move(tids);
      if (item.title_enc) match["title_enc"] = *item.title_enc;
      matches.push_back(std::move(match));
    }
  }

  Json reply = Json::object();
  reply["matches"] = std::move(matches);
  reply["sealed"] = std::move(sealed);
  reply["docs_searched"] = space.items.size();
  reply["positions_checked"] = positions;
  reply["tokens"] = m;
  return reply;
}

}  // namespace vk::orvane_local
