/*
 * Pins the tool catalogue: the order of the tools, the order of keys inside the schemas, the exact
 * wording of selected parameter texts and the make-up of the live subset. The tests compare tables
 * of expected values with the global lists built at start-up; keys_of() turns an object into an
 * ordered key list and entry() finds a tool by name. Order and wording both count, so even a small
 * edit to the catalogue may need the same edit in these tables.
 */
#include "vk/tools/catalogue.h"

#include <gtest/gtest.h>

namespace vk::tools {
namespace {

using vk::json::Json;

// Returning a vector rather than a set makes the comparisons sensitive to order, which works
// because Json iterates over keys in the order they were inserted.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The reference points into the global catalogue, so it stays valid for the whole test. An unknown
// name throws, which fails the calling test at once.
const Json& entry(const std::string& name) {
  for (const Json& e : TOOL_SCHEMAS_ANTHROPIC) {
    if (e["name"] == name) return e;
  }
  throw std::runtime_error("no tool " + name);
}

using Strings = std::vector<std::string>;

TEST(Catalogue, NineToolsWithTheirShapeInOrder) {
  struct Expect {
    const char* name;
    Strings properties;
    Strings required;
  };
  const Expect expected[] = {
      {"discover", {"anchor"}, {"anchor"}},
      {"remember", {"text", "id", "title"}, {"text"}},
      {"recall", {"query"}, {"query"}},
      {"verify", {"anchor", "target", "claim"}, {"anchor", "target"}},
      {"list_corpora", {}, {}},
      {"swanson_discovery", {"space", "anchor", "weighting", "rank_by", "top_n"}, {"space", "anchor"}},
      {"iterative_narrowing", {"space", "anchor", "max_rings", "top_per_ring"}, {"space"}},
      {"multimethod_convergence",
       {"space", "anchor_groups", "primary_anchor", "top_per_method"},
       {"space", "anchor_groups", "primary_anchor"}},
      {"get_evidence_event", {"event_id"}, {"event_id"}},
  };
  // This is an ASSERT because the loop below indexes by the table's size and would read past the
  // end of a shorter catalogue.
  ASSERT_EQ(TOOL_SCHEMAS_ANTHROPIC.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Json& e = TOOL_SCHEMAS_ANTHROPIC[i];
    SCOPED_TRACE(expected[i].name);
    // The parentheses around Strings{...} are needed: the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the commas.
    EXPECT_EQ(keys_of(e), (Strings{"name", "description", "input_schema"}));
    EXPECT_EQ(e["name"], expected[i].name);
    EXPECT_GT(e["description"].get<std::string>().size(), 80u);
    const Json& schema = e["input_schema"];
    EXPECT_EQ(keys_of(schema), (Strings{"type", "properties", "required"}));
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["properties"].is_object());
    EXPECT_EQ(keys_of(schema["properties"]), expected[i].properties);
    EXPECT_TRUE(schema["required"].is_array());
    EXPECT_EQ(schema["required"].get<Strings>(), expected[i].required);
  }
}

TEST(Catalogue, PropertySchemasPutTypeFirstThenItemsOrEnumThenDescription) {
  struct Expect {
    const char* tool;
    const char* property;
    const char* type;
    Strings keys;
  };
  // The rows cover each kind of property: a list has items, a choice has enum, a plain property
  // has neither. The space of multimethod_convergence is declared without a description, hence its
  // single key.
  const Expect expected[] = {
      {"swanson_discovery", "anchor", "array", {"type", "items", "description"}},
      {"swanson_discovery", "weighting", "string", {"type", "enum", "description"}},
      {"swanson_discovery", "rank_by", "string", {"type", "enum", "description"}},
      {"swanson_discovery", "top_n", "integer", {"type", "description"}},
      {"iterative_narrowing", "anchor", "array", {"type", "items", "description"}},
      {"iterative_narrowing", "max_rings", "integer", {"type", "description"}},
      {"multimethod_convergence", "space", "string", {"type"}},
      {"multimethod_convergence", "anchor_groups", "object", {"type", "description"}},
      {"multimethod_convergence", "top_per_method", "integer", {"type", "description"}},
      {"remember", "id", "string", {"type", "description"}},
  };
  for (const auto& x : expected) {
    SCOPED_TRACE(std::string(x.tool) + "." + x.property);
    const Json& p = entry(x.tool)["input_schema"]["properties"][x.property];
    EXPECT_EQ(p["type"], x.type);
    EXPECT_EQ(keys_of(p), x.keys);
  }
  const Json& swanson = entry("swanson_discovery")["input_schema"]["properties"];
  EXPECT_EQ(swanson["anchor"]["items"], (Json{{"type", "string"}}));
  // Two plain strings in braces make a JSON array, whereas the pair in double braces on the line
  // above makes an object.
  EXPECT_EQ(swanson["weighting"]["enum"], (Json{"raw", "random_walk"}));
  EXPECT_EQ(swanson["rank_by"]["enum"], (Json{"score", "discovery_ratio"}));
  // The full dump shows that a tool without parameters still has all three keys, with {} and [] in
  // place of null.
  EXPECT_EQ(entry("list_corpora")["input_schema"].dump(), R"({"type":"object","properties":{},"required":[]})");
}

TEST(Catalogue, QuotedParameterDescriptionsAreExact) {
  struct Expect {
    const char* tool;
    const char* property;
    const char* description;
  };
  // The catalogue splits long texts over several literals, which the compiler joins without adding
  // a blank; comparing whole texts catches one lost at a seam.
  const Expect expected[] = {
      {"remember", "text", "The document/note body to store, kept verbatim."},
      {"remember", "id",
       "Optional stable id used to address \u2014 and overwrite \u2014 this document later. Omit to auto-generate "
       "one."},
      {"remember", "title", "Optional short human-readable label."},
      {"recall", "query", "A distinctive literal phrase to locate verbatim across your stored documents."},
      {"verify", "claim", "Optional original claim text, for context in the narration."},
      {"swanson_discovery", "weighting",
       "raw = simple count(A,B)*count(B,C); random_walk = normalize by intermediary strength to down-weight hub "
       "concepts. Use random_walk by default."},
      {"swanson_discovery", "top_n", "Number of top candidates to return (1-50). Default 15."},
      {"iterative_narrowing", "space", "Corpus space name."},
      {"iterative_narrowing", "anchor",
       "Optional surface forms to exclude from rings (typically the disease/topic name)."},
      {"iterative_narrowing", "max_rings", "How many rings to compute (1-10). Default 6."},
      {"iterative_narrowing", "top_per_ring", "How many concepts per ring (1-50). Default 5."},
      {"multimethod_convergence", "primary_anchor",
       "Which anchor_groups key is the primary anchor (for direct-to-anchor reporting)."},
      {"multimethod_convergence", "top_per_method", "Number of top concepts per method to include (default 25)."},
      {"get_evidence_event", "event_id", "64-char hex SHA-256 event ID."},
  };
  for (const auto& x : expected) {
    SCOPED_TRACE(std::string(x.tool) + "." + x.property);
    EXPECT_EQ(entry(x.tool)["input_schema"]["properties"][x.property]["description"], x.description);
  }
}

TEST(Catalogue, LiveSubsetKeepsCatalogueOrder) {
  EXPECT_EQ(LIVE_TOOL_NAMES, (std::set<std::string>{"recall", "verify", "discover", "remember"}));
  ASSERT_EQ(ORVANE_TOOL_SCHEMAS.size(), 4u);
  Strings names;
  for (const Json& e : ORVANE_TOOL_SCHEMAS) names.push_back(e["name"]);
  // The sorted set holds recall before remember and the catalogue the other way round, so this
  // order shows that the subset follows the catalogue.
  EXPECT_EQ(names, (Strings{"discover", "remember", "recall", "verify"}));
  EXPECT_EQ(ORVANE_TOOL_SCHEMAS[3], entry("verify"));
}

}  // namespace
}  // namespace vk::tools
