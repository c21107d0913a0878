// The HTTP reader fitting its passages to a server whose context is too small for them,
// against a fake server that counts a token per four bytes and words its refusal as the
// local servers do.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "server_context.h"
#include "vk/json.h"
#include "vk/llm/local_llm.h"
#include "vk/testing/llm/test_model_server.h"
#include "vk/testing/llm/test_passages.h"

namespace vk::llm {
namespace {

using vk::json::Json;

// Five passages of ten lines each; the best ones first.
std::vector<Passage> five_long_passages() {
  // A snippet is 400 bytes: nine lines of 39, one of 40 and nine newlines. Five make 2000 bytes,
  // which the fake server alone counts as 500 tokens, so the whole set cannot pass a context of
  // 500 whatever the system prompt adds.
  std::vector<Passage> out;
  for (int p = 1; p <= 5; ++p) {
    std::string snippet;
    for (int line = 1; line <= 10; ++line) {
      if (line > 1) snippet += "\n";
      snippet += "passage " + std::to_string(p) + " line " + std::to_string(line) + " says something useful.";
    }
    out.push_back({"Doc " + std::to_string(p), 6 - p, snippet});
  }
  return out;
}

// How the fake server refuses a prompt of `prompt_tokens` for its context of `context`.
using Refusal = std::function<std::string(long prompt_tokens, long context)>;

// Plays the model list, the properties page and the chat endpoint, and counts the requests to the
// last two, so that a test can tell a retry from a prompt fitted beforehand. The counters are
// atomic and the accepted prompt is behind a mutex because reply() may run while the test reads
// them.
class ContextServer {
 public:
  // The handler captures `this`, and peer_ is initialised after the other members, so a request
  // finds the refusal and the properties already set.
  ContextServer(long context, Refusal refusal, std::string properties = "")
      : context_(context),
        refusal_(std::move(refusal)),
        properties_(std::move(properties)),
        peer_([this](const std::string& request) { return reply(request); }) {}

  std::string base() const { return peer_.base(); }
  int chats() const { return chats_; }
  int properties_asked() const { return properties_asked_; }
  // The user prompt of the last chat request the server accepted.
  std::string last_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  void always_refuse() { always_refuse_ = true; }

 private:
  std::string reply(const std::string& request) {
    const std::string line = request.substr(0, request.find("\r\n"));
    // The space after the path makes the match cover the whole path. Whatever is neither of the
    // two GETs is taken for a chat request and counted as one.
    if (line.starts_with("GET /v1/models ")) {
      return testing::http_reply(200, "OK", R"({"data": [{"id": "tiny"}]})");
    }
    if (line.starts_with("GET /props ")) {
      ++properties_asked_;
      // An empty `properties` stands for a server without such a page; the reader then has to
      // estimate the context.
      if (properties_.empty()) return testing::http_reply(404, "Not Found", R"({"error": "File Not Found"})");
      return testing::http_reply(200, "OK", properties_);
    }
    ++chats_;
    Json body = vk::json::parse_strict(request.substr(request.find("\r\n\r\n") + 4));
    // Only the message contents are counted, the same bytes the reader divides by when it works
    // out tokens per byte. A prompt of 2400 bytes is reported as 600 tokens, giving 0.25 per byte.
    size_t bytes = 0;
    for (const Json& m : body["messages"]) bytes += m["content"].get<std::string>().size();
    // Rounds up: 5 bytes are (5 + 3) / 4 = 2 tokens.
    const long tokens = static_cast<long>((bytes + 3) / 4);
    // A prompt that exactly fills the context is refused too: 500 tokens do not pass a context of
    // 500. A refused prompt never reaches accepted_.
    if (tokens >= context_ || always_refuse_)
      return testing::http_reply(400, "Bad Request", refusal_(tokens, context_));
    {
      std::lock_guard lock(mutex_);
      // Message 0 is the system prompt, message 1 the question with its passages.
      accepted_ = body["messages"][1]["content"].get<std::string>();
    }
    return testing::http_reply(200, "OK", R"({"choices": [{"message": {"content": "Fitted."}}]})");
  }

  long context_;
  Refusal refusal_;
  std::string properties_;
  std::atomic<int> chats_{0};
  std::atomic<int> properties_asked_{0};
  std::atomic<bool> always_refuse_{false};
  mutable std::mutex mutex_;
  std::string accepted_;
  testing::SerialPeer peer_;  // last: it calls reply() until destroyed
};

// The first raw literal ends just after the opening parenthesis of "request (", so 600 and 500
// give "request (600 tokens) exceeds the available context size (500 tokens)". Both numbers are
// repeated as fields of their own.
std::string llama_server_refusal(long tokens, long context) {
  return R"({"error": {"code": 400, "message": "request ()" + std::to_string(tokens) +
         " tokens) exceeds the available context size (" + std::to_string(context) +
         R"( tokens), try increasing it", "type": "exceed_context_size_error", "n_prompt_tokens": )" +
         std::to_string(tokens) + R"(, "n_ctx": )" + std::to_string(context) + "}}";
}
// The context comes before the prompt's count here, the reverse of the other wordings, so the
// numbers cannot be told apart by position.
std::string openai_refusal(long tokens, long context) {
  return R"({"error": {"message": "This model's maximum context length is )" + std::to_string(context) +
         " tokens. However, your messages resulted in " + std::to_string(tokens) +
         R"( tokens. Please reduce the length of the messages.", "type": "invalid_request_error"}})";
}
// Here "error" is a plain string, not an object with a "message".
std::string lmstudio_refusal(long tokens, long context) {
  return R"({"error": "Trying to keep the first )" + std::to_string(tokens) +
         " tokens when context the overflows. However, the model is loaded with context length of only " +
         std::to_string(context) + R"( tokens, which is not enough."})";
}
// Names neither number, which forces the reader on to the properties page or its estimate.
std::string wordless_refusal(long, long) { return R"({"error": "the request exceeds the available context size"})"; }

const std::string SHORTENED = "The passages were shortened to fit the reader's context of 500 tokens: ";

TEST(LocalLLMFitting, ARefusedPromptIsShortenedToTheContextTheServerNamesAndSentOnce) {
  struct Case {
    const char* server;
    Refusal refusal;
    std::string properties;
    std::string note_start;
  };
  // The last case has no context to go by. At a third of a token per byte, half of a prompt a
  // little over 2000 bytes is under 400 tokens, so the lower bound of 512 applies. The estimate
  // overcounts this server's quarter token per byte, so what is fitted to 512 still passes the
  // real 500.
  const std::vector<Case> cases = {
      {"llama.cpp's server", llama_server_refusal, "", SHORTENED},
      {"OpenAI's wording", openai_refusal, "", SHORTENED},
      {"LM Studio's wording", lmstudio_refusal, "", SHORTENED},
      {"a properties page", wordless_refusal, R"({"default_generation_settings": {"n_ctx": 500}})", SHORTENED},
      {"nothing said", wordless_refusal, "",
       "The passages were shortened to fit the model server's context, estimated at 512 tokens: "},
  };
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.server) + (streamed ? ", streamed" : ""));
      // A new server and reader for each run: a reader that had learnt the context would fit its
      // first prompt and make one chat request, not two.
      ContextServer server(500, c.refusal, c.properties);
      LocalLLM llm(server.base());
      AnswerOptions options;
      std::string text;
      // The fake server answers with one whole JSON object even when a stream was asked for, and
      // the reader hands that content to on_text in one piece.
      if (streamed) options.on_text = [&](std::string_view piece) { text += piece; };
      AnswerRecord r = llm.answer("What is said?", testing::fixed(five_long_passages()), options);
      ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer) << r.note;
      EXPECT_EQ(*r.answer, "Fitted.");
      if (streamed) {
        EXPECT_EQ(text, "Fitted.");
      }
      EXPECT_EQ(server.chats(), 2);
      // rfind from position 0 is a test for a prefix: it gives 0 only when the note starts with
      // the expected words.
      EXPECT_EQ(r.note.rfind(c.note_start, 0), 0u) << r.note;
      EXPECT_NE(r.note.find("left out"), std::string::npos) << r.note;
      EXPECT_EQ(r.passages.size(), 5u);  // the record keeps what the search found

      // The best passage went whole; what was cut went at line ends, from the end.
      const std::string sent = server.last_accepted();
      EXPECT_NE(sent.find(five_long_passages()[0].snippet), std::string::npos);
      EXPECT_EQ(sent.find("[5] Doc 5"), std::string::npos);
      EXPECT_NE(sent.find("QUESTION: What is said?"), std::string::npos);
      // Cutting lines must not leave an extra blank line between the last one kept and the
      // question.
      EXPECT_EQ(sent.find("useful.\n\n\nQUESTION"), std::string::npos);
    }
  }
}

TEST(LocalLLMFitting, TheNamedContextIsRememberedForTheNextQuestion) {
  ContextServer server(500, llama_server_refusal);
  LocalLLM llm(server.base());
  // The refusal gives both the context and the prompt's count, so the reader stores 500 tokens and
  // a tokens-per-byte ratio for the model "tiny".
  ASSERT_EQ(llm.answer("What is said?", testing::fixed(five_long_passages())).shape, AnswerRecord::Shape::Answer);
  ASSERT_EQ(server.chats(), 2);
  AnswerRecord second = llm.answer("And then?", testing::fixed(five_long_passages()));
  ASSERT_EQ(second.shape, AnswerRecord::Shape::Answer) << second.note;
  EXPECT_EQ(server.chats(), 3);  // fitted before sending: no refusal this time
  EXPECT_EQ(second.note.rfind(SHORTENED, 0), 0u) << second.note;
  // Passages that fit as they are go unchanged, with no note.
  AnswerRecord small = llm.answer("Why?", testing::fixed(testing::two_passages()));
  EXPECT_EQ(small.note, "");
  EXPECT_EQ(server.chats(), 4);

  // A context learnt without a count of the prompt's tokens is not used to guess ahead:
  // the next question goes whole and is shortened only when refused.
  ContextServer uncounted(500, wordless_refusal, R"({"n_ctx": 500})");
  LocalLLM other(uncounted.base());
  for (int question = 1; question <= 2; ++question) {
    AnswerRecord r = other.answer("What is said?", testing::fixed(five_long_passages()));
    ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer) << r.note;
    EXPECT_EQ(r.note.rfind(SHORTENED, 0), 0u) << r.note;
    // The count runs over both questions: one refusal and one accepted prompt each, so 2 and then
    // 4.
    EXPECT_EQ(uncounted.chats(), 2 * question);
  }
}

TEST(LocalLLMFitting, WhatCannotBeFittedGivesTheServersReasonAfterOneRetryAtMost) {
  const std::string reason = "LLM call failed: 400 Bad Request: ";
  {  // Not even the first line of the best passage fits a context of 60 tokens: not sent again.
    // The reader sets aside 32 tokens for the chat template, leaving at most 28 of the 60, before
    // the system prompt is counted.
    ContextServer server(60, llama_server_refusal);
    LocalLLM llm(server.base());
    AnswerRecord r = llm.answer("What is said?", testing::fixed(five_long_passages()));
    ASSERT_EQ(r.shape, AnswerRecord::Shape::NoAnswer);
    EXPECT_EQ(r.note.rfind(reason + "request (", 0), 0u) << r.note;
    EXPECT_NE(r.note.find("exceeds the available context size (60 tokens)"), std::string::npos) << r.note;
    EXPECT_EQ(server.chats(), 1);
  }
  {  // Refused again after shortening: the second refusal is the answer's note.
    ContextServer server(500, llama_server_refusal);
    // The shortened prompt would pass the size check, so the second refusal has to be forced.
    server.always_refuse();
    LocalLLM llm(server.base());
    AnswerRecord r = llm.answer("What is said?", testing::fixed(five_long_passages()));
    ASSERT_EQ(r.shape, AnswerRecord::Shape::NoAnswer);
    EXPECT_EQ(r.note.rfind(reason + "request (", 0), 0u) << r.note;
    EXPECT_EQ(server.chats(), 2);
  }
  {  // A refusal the passages cannot explain (they already fit the estimate) is not retried.
    ContextServer server(500, wordless_refusal);
    server.always_refuse();
    LocalLLM llm(server.base());
    // Fitting leaves these snippets as they were, and sending the same prompt again could only
    // bring the same refusal.
    AnswerRecord r = llm.answer("Why?", testing::fixed(testing::two_passages()));
    EXPECT_EQ(r.note, reason + "the request exceeds the available context size");
    EXPECT_EQ(server.chats(), 1);
    // The refusal named no context, so the page was asked once; its 404 led to the estimate.
    EXPECT_EQ(server.properties_asked(), 1);
  }
}

TEST(ServerContext, RefusalsAreReadInEachFormAndOtherErrorsAreNot) {
  struct Case {
    long status;
    std::string body;
    bool overflow;
    std::optional<long> context, prompt;
  };
  // Thousands separators are read through, so "9,000" is 9000. A plain-text body and status 500
  // count as well, and the error type alone marks an overflow without numbers. The last three must
  // not match: a missing model, a message that merely mentions context, and a refusal's text under
  // status 200.
  const std::vector<Case> cases = {
      {400, llama_server_refusal(8934, 4096), true, 4096, 8934},
      {400, openai_refusal(5000, 4096), true, 4096, 5000},
      {400, lmstudio_refusal(8934, 2048), true, 2048, 8934},
      {400, R"({"error": {"message": "prompt is 9,000 tokens, context size is 8,192"}})", true, 8192, 9000},
      {400, R"x({"error": "request (8,934 tokens) exceeds the available context size (4,096 tokens)"})x", true, 4096,
       8934},
      {500, "Input is longer than the context window of 2048 tokens", true, 2048, std::nullopt},
      {400, R"({"error": {"type": "exceed_context_size_error", "message": "too long"}})", true, std::nullopt,
       std::nullopt},
      {404, R"({"error": {"message": "model 'x' not found"}})", false, std::nullopt, std::nullopt},
      {400, R"({"error": "context shift is disabled"})", false, std::nullopt, std::nullopt},
      {200, llama_server_refusal(8934, 4096), false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<ContextOverflow> o = context_overflow(c.status, c.body);
    ASSERT_EQ(o.has_value(), c.overflow);
    // The cases that are no overflow have nothing to compare, and reading the empty optional would
    // be undefined.
    if (!o) continue;
    EXPECT_EQ(o->context_tokens, c.context);
    EXPECT_EQ(o->prompt_tokens, c.prompt);
  }
  // The size is found nested or at the top level; a value that is not a number, or a page that is
  // not an object, gives nothing instead of throwing.
  EXPECT_EQ(context_from_properties(vk::json::parse_strict(R"({"default_generation_settings": {"n_ctx": 8192}})")),
            8192);
  EXPECT_EQ(context_from_properties(vk::json::parse_strict(R"({"n_ctx": 2048})")), 2048);
  EXPECT_EQ(context_from_properties(vk::json::parse_strict(R"({"n_ctx": "big"})")), std::nullopt);
  EXPECT_EQ(context_from_properties(vk::json::parse_strict("[1]")), std::nullopt);
}

}  // namespace
}  // namespace vk::llm
