// The grounded prompt layout and the answer record's three shapes.
#include <gtest/gtest.h>

#include "utf8_repair.h"
#include "vk/llm/reader.h"

namespace vk::llm {
namespace {

// The whole string is compared, so a change to one space or line break in build_prompt fails here.
// The exact layout is part of what the model is given.
TEST(BuildPrompt, NumbersPassagesAndKeepsTextUnchanged) {
  EXPECT_EQ(build_prompt("Why?", {{"Alpha", 2, "one"}, {"Beta", 1, "two"}}),
            "PASSAGES:\n[1] Alpha\none\n\n[2] Beta\ntwo\n\nQUESTION: Why?\n\n"
            "Answer using only the passages above, citing titles.");
  // Nothing is trimmed or escaped: surrounding spaces, newlines and non-ASCII stay.
  EXPECT_EQ(build_prompt(" Wie? \n", {{" T\u00eftel ", 0, "\n\"s\" \\n\n"}}),
            "PASSAGES:\n[1]  T\u00eftel \n\n\"s\" \\n\n\n\nQUESTION:  Wie? \n\n\n"
            "Answer using only the passages above, citing titles.");
  // With no passages the heading stays, and its own line break plus the two before QUESTION leave
  // two empty lines.
  EXPECT_EQ(build_prompt("Q", {}),
            "PASSAGES:\n\n\nQUESTION: Q\n\nAnswer using only the passages above, citing titles.");
  // Eleven passages take the numbering past one digit, and the search string covers the joins
  // between passages 9, 10 and 11 and the one before the question.
  std::vector<Passage> eleven(11, Passage{"D", 1, "s"});
  std::string p = build_prompt("Q", eleven);
  EXPECT_NE(p.find("s\n\n[10] D\ns\n\n[11] D\ns\n\nQUESTION"), std::string::npos);
}

// A null answer means that no reader replied, while an empty string is a real reply with no text.
// Without a match, grounded is false and the passages key is absent; the other two shapes carry
// their passages.
TEST(AnswerRecord, EachShapeHasItsKeysInOrder) {
  std::vector<Passage> passages = {{"Alpha", 3, "one"}, {"Alpha", 1, "two"}};
  EXPECT_EQ(
      vk::json::dump(AnswerRecord::no_match().to_json()),
      R"({"answer": null, "grounded": false, "sources": [], "note": "No matching documents in this realm for that question."})");
  // Sources hold one title per passage in passage order, so two passages from Alpha list it twice.
  // The model key is left out when nothing answered.
  EXPECT_EQ(vk::json::dump(AnswerRecord::no_answer(passages, note_reader_unavailable("x")).to_json()),
            R"({"answer": null, "grounded": true, "sources": ["Alpha", "Alpha"], "passages": [{"doc": "Alpha", )"
            R"("score": 3, "snippet": "one"}, {"doc": "Alpha", "score": 1, "snippet": "two"}], "note": "Reader )"
            R"(unavailable (x). The retrieved passages are still exact \u2014 read them directly."})");
  // An answer without a model name still has the model key, set to null.
  EXPECT_EQ(vk::json::dump(AnswerRecord::answered("", std::nullopt, {passages[1]}).to_json()),
            R"({"answer": "", "grounded": true, "model": null, "sources": ["Alpha"], "passages": [{"doc": "Alpha", )"
            R"("score": 1, "snippet": "two"}]})");
}

// The address or cause is placed in the note word for word.
TEST(AnswerRecord, NotesNameTheirCause) {
  EXPECT_EQ(note_not_reachable("http://localhost:1234/v1"),
            "Local LLM not reachable at http://localhost:1234/v1. Start LM Studio/Ollama, or read the retrieved "
            "passages directly.");
  EXPECT_EQ(note_call_failed("503 Service Unavailable"), "LLM call failed: 503 Service Unavailable");
}

TEST(RepairUtf8, InvalidBytesBecomeReplacementCharacters) {
  // The literals around b are split because b is a hex digit and would otherwise be read as part
  // of the escape before it. A valid start that is cut short gives one replacement, but in ED A0
  // 80 the second byte cannot follow the first, so each byte is replaced separately. In the last
  // case the valid parenthesis between two bad bytes survives.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut \xE2\x80", "cut \xEF\xBF\xBD"},                                      // a character cut short: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate is not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x28\xA1", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repair_utf8(in), out);
}

}  // namespace
}  // namespace vk::llm
