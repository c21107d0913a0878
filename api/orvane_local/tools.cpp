/*
 * Builds JSON replies out of hashes of the request's own text, with no clock, random source or
 * stored state. A reply function joins a prefix and request values into a seed, concepts_for ranks
 * the fixed vocabulary by that seed, and further hashes supply the numbers. The functions that
 * take a request read required fields with at(), so those must have been checked beforehand, while
 * optional counts go through count_in. Changing a seed string or the vocabulary changes the
 * replies.
 */
#include "tools.h"

#include <algorithm>
#include <cstdint>

#include "vk/crypto.h"

namespace vk::orvane_local {

namespace {

// A small fixed vocabulary the replies draw their concepts from.
const char* const CONCEPTS[] = {
    "oxidative stress",
    "inflammation",
    "insulin resistance",
    "gut microbiota",
    "vitamin D",
    "autophagy",
    "mitochondria",
    "circadian rhythm",
    "magnesium",
    "homocysteine",
    "endothelial cells",
    "cortisol",
    "iron overload",
    "zinc",
    "sleep apnea",
    "omega-3",
    "nitric oxide",
    "telomere length",
    "microglia",
    "bile acids",
    "ketone bodies",
    "heat shock protein",
    "leptin",
    "melatonin",
    "lithium",
    "periodontitis",
    "hypoxia",
    "amyloid",
    "selenium",
    "choline",
};
// Follows the array, now 30 entries, and caps how many concepts a reply can hold, even where a
// request may ask for 50.
constexpr size_t CONCEPT_COUNT = sizeof CONCEPTS / sizeof CONCEPTS[0];

// Takes the first eight digest bytes, most significant first, so the number is the same on every
// platform, which std::hash does not promise.
uint64_t hash_of(std::string_view s) {
  auto d = vk::crypto::sha256(s);
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | d[static_cast<size_t>(i)];
  return h;
}

// The n concepts a seed picks, distinct, in a seed-dependent order.
std::vector<std::string> concepts_for(std::string_view seed, size_t n) {
  // Each concept is ranked by the hash of seed and concept, with the name deciding a tie. For one
  // seed, a larger n only extends the list that a smaller n gives.
  std::vector<std::pair<uint64_t, std::string>> ranked;
  for (const char* c : CONCEPTS) ranked.emplace_back(hash_of(std::string(seed) + "\x1f" + c), c);
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(n, CONCEPT_COUNT); ++i) out.push_back(ranked[i].second);
  return out;
}

// A value in [0, 1) from a seed, rounded to three decimals.
double fraction(std::string_view seed) { return static_cast<double>(hash_of(seed) % 1000) / 1000.0; }

// Turns an anchor into seed text: "a,b" and the list ["a","b"] both give a,b and so pick the same
// concepts. Values that are not strings are dumped as JSON.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string joined;
    for (const auto& e : v) {
      if (!joined.empty()) joined += ",";
      joined += e.is_string() ? e.get<std::string>() : vk::json::dump(e);
    }
    return joined;
  }
  return vk::json::dump(v);
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The last gap gets "and", the others a comma: three items read "a, b and c", two read "a and
    // b".
    if (i) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

long count_in(const Json& value, long fallback, long lo, long hi) {
  long n = value.is_number_integer() ? value.get<long>() : fallback;
  // The fallback is clamped too. With 15, 0 and 50, a value of 80 gives 50, -3 gives 0 and the
  // string "80" gives 15. Callers here pass 0 as lo, so the later casts to size_t cannot wrap.
  return std::clamp(n, lo, hi);
}

Json discover_reply(const std::string& anchor) {
  std::vector<std::string> bridges = concepts_for("ask:" + anchor, 3);
  Json reply = Json::object();
  reply["anchor"] = anchor;
  reply["routed_shards"] = Json::array({static_cast<int>(hash_of(anchor) % 64)});
  Json list = Json::array();
  for (const auto& b : bridges) {
    Json entry = Json::object();
    entry["concept"] = b;
    // fraction is at most 0.999, so ratios run from 2.0 to 11.99.
    entry["ratio"] = 2.0 + 10.0 * fraction("ratio:" + anchor + b);
    entry["direct"] = 0;
    list.push_back(std::move(entry));
  }
  reply["bridges"] = std::move(list);
  reply["narration"] = "In this local stand-in space, " + anchor + " connects to " + list_text(bridges) +
                       " only through intermediate concepts. These are structural hypotheses, not findings.";
  reply["model"] = "orvane-local";
  return reply;
}

// The verdict depends on anchor and target alone; a claim only adds a sentence to the narration.
Json verify_reply(const std::string& anchor, const std::string& target, const std::string& claim) {
  static const char* const VERDICTS[] = {"supported_direct", "supported_indirect", "weak", "unsupported"};
  // The separator keeps pairs such as "ab", "c" and "a", "bc" from sharing a hash.
  uint64_t h = hash_of("verify:" + anchor + "\x1f" + target);
  std::string verdict = VERDICTS[h % 4];
  Json reply = Json::object();
  reply["verdict"] = verdict;
  // The counts must agree with the verdict, so direct is nonzero only for supported_direct. For h
  // = 84, 84 % 4 = 0 picks that verdict, direct is 1 + 84 % 40 = 5, and indirect is 1 + (84 >> 8)
  // % 200 = 1.
  reply["direct"] = verdict == "supported_direct" ? static_cast<int>(1 + h % 40) : 0;
  reply["indirect"] = verdict == "unsupported" ? 0 : static_cast<int>(1 + (h >> 8) % 200);
  Json bridges = Json::array();
  if (verdict != "unsupported") {
    for (const auto& via : concepts_for("via:" + anchor + target, 2)) {
      Json b = Json::object();
      b["via"] = via;
      b["a_x"] = static_cast<int>(1 + hash_of(anchor + via) % 50);
      b["x_b"] = static_cast<int>(1 + hash_of(via + target) % 50);
      b["strength"] = fraction("strength:" + via + anchor + target);
      bridges.push_back(std::move(b));
    }
  }
  reply["bridges"] = std::move(bridges);
  std::string narration =
      "The local stand-in space rates the relation between " + anchor + " and " + target + " as " + verdict + ".";
  if (!claim.empty()) narration += " The claim was taken as context only.";
  reply["narration"] = narration;
  return reply;
}

Json spaces_reply(const std::vector<std::string>& spaces) {
  Json list = Json::array();
  for (const auto& name : spaces) {
    Json s = Json::object();
    s["name"] = name;
    s["symbols"] = 1000 + hash_of("symbols:" + name) % 100000;
    s["edges"] = 10000 + hash_of("edges:" + name) % 10000000;
    s["source"] = "orvane-local configured space";
    list.push_back(std::move(s));
  }
  Json reply = Json::object();
  reply["spaces"] = std::move(list);
  return reply;
}

Json swanson_reply(const Json& request) {
  std::string space = request.at("space").get<std::string>();
  std::string anchor = text_of(request.at("anchor"));
  // The first 15 stands in for a missing top_n, the second for one that is not an integer.
  long top_n = count_in(request.value("top_n", Json(15)), 15, 0, 50);
  Json results = Json::array();
  for (const auto& c : concepts_for("swanson:" + space + anchor, static_cast<size_t>(top_n))) {
    Json r = Json::object();
    r["concept"] = c;
    r["score"] = fraction("score:" + c + anchor);
    r["discovery_ratio"] = 1.0 + 20.0 * fraction("dr:" + c + anchor);
    r["direct"] = static_cast<int>(hash_of(c + anchor) % 3);
    results.push_back(std::move(r));
  }
  Json reply = Json::object();
  reply["space"] = space;
  // Echoes the anchor in the form it was sent, a list staying a list, not the joined text used as
  // seed.
  reply["anchor"] = request.at("anchor");
  reply["results"] = std::move(results);
  // A constant and not a measurement, as a real timing would make equal requests differ.
  reply["elapsed_sec"] = 0.01;
  return reply;
}

Json rings_reply(const Json& request) {
  std::string space = request.at("space").get<std::string>();
  long max_rings = count_in(request.value("max_rings", Json(6)), 6, 0, 10);
  long per_ring = count_in(request.value("top_per_ring", Json(5)), 5, 0, 50);
  std::vector<std::string> pool = concepts_for("rings:" + space, CONCEPT_COUNT);
  Json rings = Json::array();
  // Runs on across the rings, so no concept appears in two of them. The defaults, 6 rings of 5,
  // use up all 30; with 10 rings of 5, rings 6 to 9 are still present but have empty lists.
  size_t next = 0;
  for (long r = 0; r < max_rings; ++r) {
    Json concepts = Json::array();
    for (long i = 0; i < per_ring && next < pool.size(); ++i) concepts.push_back(pool[next++]);
    Json ring = Json::object();
    ring["ring"] = r;
    ring["concepts"] = std::move(concepts);
    rings.push_back(std::move(ring));
  }
  Json reply = Json::object();
  reply["space"] = space;
  reply["rings"] = std::move(rings);
  return reply;
}

Json multimethod_reply(const Json& request) {
  std::string space = request.at("space").get<std::string>();
  std::string primary = text_of(request.at("primary_anchor"));
  long per_method = count_in(request.value("top_per_method", Json(25)), 25, 0, 50);
  Json convergence = Json::array();
  for (const auto& c : concepts_for("multi:" + space + primary, static_cast<size_t>(per_method))) {
    Json methods = Json::array();
    for (int m = 1; m <= 5; ++m) {
      // Each of M1 to M5 is in when its hash is even, so an entry may list none and have count 0.
      if (hash_of(c + primary + std::to_string(m)) % 2 == 0) methods.push_back("M" + std::to_string(m));
    }
    Json entry = Json::object();
    entry["concept"] = c;
    // The count must be read before the next line moves the list away.
    entry["count"] = methods.size();
    entry["methods"] = std::move(methods);
    convergence.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["space"] = space;
  reply["primary_anchor"] = request.at("primary_anchor");
  reply["convergence"] = std::move(convergence);
  return reply;
}

}  // namespace vk::orvane_local
