/*
 * Pins the exact text of both formatters. The first test checks how content of different JSON
 * kinds is carried in a tool_result record; the second runs a table of payloads through the
 * summary and compares whole strings, so wording, spacing and number forms are all fixed. Both
 * need no service or fixture.
 */
#include "vk/tools/formatting.h"

#include <gtest/gtest.h>

namespace vk::tools {
namespace {

using vk::json::Json;

TEST(ToolResult, TextPassesThroughAndOtherValuesAreIndentedJson) {
  Json text = tool_result_for_anthropic("toolu_1", "plain text");
  // Comparing the serialised text also fixes the member order, and shows that is_error defaults to
  // false.
  EXPECT_EQ(text.dump(), R"({"type":"tool_result","tool_use_id":"toolu_1","content":"plain text","is_error":false})");

  EXPECT_EQ(tool_result_for_anthropic("t", Json{{"a", 1}})["content"], "{\n  \"a\": 1\n}");
  Json nested = Json{{"b", Json::array()}, {"c", Json{{"d", "é"}}}, {"e", Json::object()}};
  EXPECT_EQ(tool_result_for_anthropic("t", nested)["content"],
            "{\n  \"b\": [],\n  \"c\": {\n    \"d\": \"\\u00e9\"\n  },\n  \"e\": {}\n}");
  EXPECT_EQ(tool_result_for_anthropic("t", Json::array({1, "x"}))["content"], "[\n  1,\n  \"x\"\n]");
  EXPECT_EQ(tool_result_for_anthropic("t", nullptr)["content"], "null");
  EXPECT_EQ(tool_result_for_anthropic("t", 2.5, true)["is_error"], true);
}

TEST(PayloadSummary, EachRuleInOrder) {
  struct Case {
    Json payload;
    const char* tool;
    const char* expected;
  };
  // Error rows carry a known tool name to show that the error wins over the tool's own wording.
  // Reals keep their form, so 3.0 gives "3.0s" while the integer 4 gives "4s". The byte counts are
  // of the compact text with a space after the colon: {"ok": true} is 12, and "é" takes six bytes
  // as an escape, which makes 23 where "x" gives 18.
  const Case cases[] = {
      {Json{{"error", "validation_failed"}, {"detail", Json::object()}}, "swanson_discovery",
       "[swanson_discovery] error: validation_failed"},
      {Json{{"error", nullptr}, {"spaces", Json::array()}}, "list_corpora", "[list_corpora] error: null"},
      {Json{{"spaces", Json::array()}}, "list_corpora", "0 corpus space(s): "},
      {Json::object(), "list_corpora", "0 corpus space(s): "},
      {Json{{"spaces", Json::array({Json{{"name", "a"}}, Json{{"name", "b"}}})}}, "list_corpora",
       "2 corpus space(s): a, b"},
      {Json{{"spaces", Json::array({Json{{"name", "a"}}, Json{{"size", 3}}})}}, "list_corpora",
       "2 corpus space(s): a, ?"},
      {Json{{"results", Json::array({1, 2, 3})}, {"elapsed_sec", 2.5}}, "swanson_discovery",
       "3 candidates returned in 2.5s"},
      {Json{{"results", Json::array()}, {"elapsed_sec", 3.0}}, "swanson_discovery", "0 candidates returned in 3.0s"},
      {Json{{"elapsed_sec", 4}}, "swanson_discovery", "0 candidates returned in 4s"},
      {Json{{"results", Json::array({1})}, {"elapsed_sec", 0.1}}, "swanson_discovery", "1 candidates returned in 0.1s"},
      {Json{{"results", Json::array({1})}}, "swanson_discovery", "1 candidates returned in ?s"},
      {Json{{"rings", Json::array({1, 2})}}, "iterative_narrowing", "2 rings returned"},
      {Json::object(), "iterative_narrowing", "0 rings returned"},
      {Json{{"convergence", Json::array({1, 2, 3, 4})}}, "multimethod_convergence",
       "4 concepts across the convergence matrix"},
      {Json{{"event_id", std::string(64, 'a')}}, "get_evidence_event", "evidence event aaaaaaaaaaaaaaaa\u2026"},
      {Json{{"event_id", "abc"}}, "get_evidence_event", "evidence event abc\u2026"},
      {Json::object(), "get_evidence_event", "evidence event ?\u2026"},
      {Json{{"narration", "x"}}, "discover", "discover returned 18 bytes"},
      {Json{{"narration", "é"}}, "verify", "verify returned 23 bytes"},
      {Json{{"ok", true}}, "not_a_tool", "not_a_tool returned 12 bytes"},
  };
  for (const auto& c : cases) {
    // Adds the payload to a failure message, since every row shares the same expectation line.
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(summary_of_tool_payload(c.payload, c.tool), c.expected);
  }
}

}  // namespace
}  // namespace vk::tools
