/*
 * Builds, once at program start, the JSON descriptions of the tools a model may call. Small
 * helpers make the property schemas, tool() wraps them, and make_catalogue() collects the entries
 * in a fixed order; live_subset() then copies those named in LIVE_TOOL_NAMES into a shorter list.
 * The required keys, defaults and limits given here only inform the caller:
 * VeldmoranToolClient::dispatch has its own in code, so a change on one side needs the same change
 * on the other.
 */
#include "vk/tools/catalogue.h"

#include <utility>
#include <vector>

namespace vk::tools {
namespace {

using vk::json::Json;

// Json keeps keys in the order given here and the tests compare that order, so type stays first
// and description last.
Json prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

Json string_list(const char* description) {
  return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}, {"description", description}};
}

// dispatch does not compare an argument with these values, so the enum guides the caller and
// enforces nothing in the client.
Json choice(std::vector<std::string> values, const char* description) {
  return Json{{"type", "string"}, {"enum", std::move(values)}, {"description", description}};
}

// Each name in required must also be a key of properties; the two are joined here without being
// compared. An empty vector becomes [], so the required key is present even for a tool without
// parameters.
Json schema(Json properties, std::vector<std::string> required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

Json tool(const char* name, const char* description, Json input_schema) {
  return Json{{"name", name}, {"description", description}, {"input_schema", std::move(input_schema)}};
}

// Position matters: the tests check the entries by index, and the live list inherits this order. A
// new tool needs a row in the tests and a branch in dispatch.
Json make_catalogue() {
  Json tools = Json::array();

  // The schema asks for one string with commas between the variants. dispatch also takes a list
  // and joins it into that form, so ["alpha", "beta gamma"] is sent as alpha,beta gamma.
  tools.push_back(tool(
      "discover",
      "Ask the orvane knowledge space (more than 4.3 million research papers encoded into one structural "
      "space) for the hidden bridge concepts around a disease or topic: concepts the literature links to it "
      "only indirectly. The reply also holds a plain-language narration that speaks only of those bridges. "
      "The result is deterministic structural co-occurrence: treat it as a hypothesis to hand to an expert, "
      "never as causal or clinical advice. Needs a Veldmoran Dovra API key in VELDMORAN_API_KEY. Returns "
      "anchor, routed_shards, bridges (each with concept, ratio, direct), narration and model.",
      schema(Json{{"anchor",
                   prop("string", "The disease or topic to explore; comma-separated surface variants may be added.")}},
             {"anchor"})));

  tools.push_back(tool(
      "remember",
      "Store a document or note verbatim in the user's private memory; recall later finds it again exactly, "
      "together with the document it came from. Use it to carry decisions, facts, references and transcripts "
      "from one conversation to the next instead of keeping them in the prompt. Needs a Dovra API key; every "
      "store counts against the user's memory quota. Returns id, bytes, used_bytes, used_docs, max_bytes.",
      schema(Json{{"text", prop("string", "The document/note body to store, kept verbatim.")},
                  {"id", prop("string",
                              "Optional stable id used to address \u2014 and overwrite \u2014 this document later. "
                              "Omit to auto-generate one.")},
                  {"title", prop("string", "Optional short human-readable label.")}},
             {"text"})));

  tools.push_back(tool(
      "recall",
      "Find a verbatim phrase anywhere in the user's memory and return the exact passage with the document it "
      "belongs to. This is a structural lookup of the exact occurrence, not an embedding similarity search, "
      "so pass a distinctive literal phrase. Needs a Dovra API key. Returns matches (each with doc and "
      "passage), docs_searched, positions_checked, tokens.",
      schema(Json{{"query",
                   prop("string", "A distinctive literal phrase to locate verbatim across your stored documents.")}},
             {"query"})));

  // Both concepts are required, while dispatch leaves an empty claim out of the request, as if the
  // key had not been given.
  tools.push_back(tool(
      "verify",
      "Check whether the structure of the orvane knowledge space backs a claimed relation between two "
      "concepts; use it to guard against hallucinated research, scientific or medical claims. Pull the two "
      "concepts out of the claim and pass each with comma-separated surface variants, because the check is "
      "sensitive to surface form. The verdict is one of supported_direct (linked outright), "
      "supported_indirect (linked only through intermediaries: a hypothesis), weak, unsupported (no "
      "structural basis: a possible hallucination, or a topic the corpus does not cover) or anchor_absent, "
      "and comes with the bridging concepts and a constrained narration. It reports what the structure says, "
      "not whether the claim is true. Returns verdict, direct, indirect, bridges (each with via, a_x, x_b, "
      "strength) and narration.",
      schema(Json{{"anchor", prop("string",
                                  "Concept A of the claim, with its surface variants comma-separated. Give as many "
                                  "variants as you can.")},
                  {"target", prop("string", "Concept B of the claim, with its surface variants comma-separated.")},
                  {"claim", prop("string", "Optional original claim text, for context in the narration.")}},
             {"anchor", "target"})));

  // Json::object() is needed for a tool without parameters: a default-constructed Json is null,
  // and properties would then be null instead of {}.
  tools.push_back(
      tool("list_corpora",
           "List the public-corpus knowledge spaces that the service has trained and can query. Call it once when "
           "the work starts. Returns each corpus name with basic statistics: symbol count, edge count and a "
           "description of the source.",
           schema(Json::object(), {})));

  // The numbers in the top_n text mirror dispatch, which fills in 15 when the key is absent and
  // cuts larger values down to 50; values below 1 are sent unchanged. The weighting and rank_by
  // that the texts recommend are also the defaults there.
  tools.push_back(
      tool("swanson_discovery",
           "Run hidden-bridge discovery (\"undiscovered public knowledge\") on one corpus space: find concepts that "
           "reach the anchor through intermediaries while co-occurring with it directly little or not at all. Use "
           "it for connections the literature has not named yet, hidden risk factors and non-obvious research "
           "directions.",
           schema(Json{{"space", prop("string", "Name of the corpus space, as list_corpora reports it.")},
                       {"anchor", string_list("Surface forms of the anchor concept; give as many variants as you can "
                                              "think of, since the service unites their direct co-occurrence "
                                              "neighbourhoods.")},
                       {"weighting", choice({"raw", "random_walk"},
                                            "raw = simple count(A,B)*count(B,C); random_walk = normalize by "
                                            "intermediary strength to down-weight hub concepts. Use random_walk by "
                                            "default.")},
                       {"rank_by", choice({"score", "discovery_ratio"},
                                          "score ranks by the strongest indirect bridge overall; discovery_ratio ranks "
                                          "by the ratio of indirect to direct strength, so the most hidden connections "
                                          "come first. Prefer discovery_ratio for hidden-bridge discovery.")},
                       {"top_n", prop("integer", "Number of top candidates to return (1-50). Default 15.")}},
                  {"space", "anchor"})));

  // Only space is required, and dispatch sends an empty list when anchor is absent. It also
  // applies the stated defaults and upper limits: 12 rings become 10, and a missing top_per_ring
  // becomes 5.
  tools.push_back(tool(
      "iterative_narrowing",
      "Walk the structural skeleton of a corpus from its dominant concepts down through ever narrower mass "
      "bands, and return the decomposition ring by ring: ring 0 holds the most common concepts, and each later "
      "ring a tighter band of concepts connected to the union of the rings before it. Use it to learn what a "
      "corpus is about and how a domain is layered.",
      schema(Json{{"space", prop("string", "Corpus space name.")},
                  {"anchor", string_list("Optional surface forms to exclude from rings (typically the disease/topic "
                                         "name).")},
                  {"max_rings", prop("integer", "How many rings to compute (1-10). Default 6.")},
                  {"top_per_ring", prop("integer", "How many concepts per ring (1-50). Default 5.")}},
             {"space"})));

  // The group names are free, so anchor_groups is declared as a plain object, and primary_anchor
  // is meant to repeat one of its keys. dispatch checks that both are present without comparing
  // them, and holds top_per_method to at most 50.
  tools.push_back(tool(
      "multimethod_convergence",
      "Run five independent structural lenses over one corpus and return a convergence matrix of the concepts "
      "each method flags. Concepts flagged by 4 or more of the 5 methods form the corpus's structural spine; "
      "concepts flagged only by methods M1 and M2 are hidden-bridge candidates. Use it for high-confidence "
      "findings, and to tell concepts central to a field apart from hidden bridges into it.",
      schema(Json{{"space", Json{{"type", "string"}}},
                  {"anchor_groups", prop("object",
                                         "Map from a group name to a list of surface variants; each group becomes "
                                         "one run of the multi-anchor lens M4.")},
                  {"primary_anchor", prop("string",
                                          "Which anchor_groups key is the primary anchor (for direct-to-anchor "
                                          "reporting).")},
                  {"top_per_method", prop("integer", "Number of top concepts per method to include (default 25).")}},
             {"space", "anchor_groups", "primary_anchor"})));

  // The id goes into the request path, not into a query or body, and dispatch refuses a value that
  // is not a string instead of converting it.
  tools.push_back(
      tool("get_evidence_event",
           "Fetch one event of the service's append-only evidence chain, to verify a finding or audit a result "
           "cited earlier. Every event has a SHA-256 id and a link to its parent, so the events form a timeline "
           "that cannot be forged.",
           schema(Json{{"event_id", prop("string", "64-char hex SHA-256 event ID.")}}, {"event_id"})));

  return tools;
}

// Walking the catalogue rather than the name set gives the result the catalogue's order. Entries
// are copied whole, and a live name without an entry is skipped silently, so a misspelt name shows
// only as a shorter list.
Json live_subset(const Json& catalogue, const std::set<std::string>& live) {
  Json out = Json::array();
  for (const auto& entry : catalogue) {
    if (live.count(entry["name"].get<std::string>())) out.push_back(entry);
  }
  return out;
}

}  // namespace

// Objects at namespace scope in one source file are initialised from top to bottom. The last of
// these three is computed from the two above it, so they must keep their order; moved up, it would
// read objects not yet constructed.
const Json TOOL_SCHEMAS_ANTHROPIC = make_catalogue();
const std::set<std::string> LIVE_TOOL_NAMES = {"recall", "verify", "discover", "remember"};
const Json ORVANE_TOOL_SCHEMAS = live_subset(TOOL_SCHEMAS_ANTHROPIC, LIVE_TOOL_NAMES);

}  // namespace vk::tools
