// The HTTP reader against a real OpenAI-compatible peer on loopback.
#include "vk/llm/local_llm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include "vk/errors.h"
#include "vk/json.h"
#include "vk/testing/llm/test_model_server.h"
#include "vk/testing/llm/test_passages.h"
#include "vk/text.h"

namespace vk::llm {
namespace {

using testing::ModelServer;
using testing::ScriptedPeer;
using Clock = std::chrono::steady_clock;

using testing::fixed;
using testing::two_passages;

// Measured on the steady clock, so a change of the system time during a test cannot upset the time
// bounds checked with it.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One answer makes two requests in a fixed order: a GET for the model list, then the POST of the
// chat. The exact paths matter because both are joined to the base, so a slash left at its end
// would show up as a doubled one in them.
TEST(LocalLLM, TrailingSlashesAreRemovedFromTheBase) {
  ModelServer server;
  LocalLLM llm(server.base() + "///");
  EXPECT_EQ(llm.base(), server.base());
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
}

// Compares the whole body byte for byte, so member order, the spaces after colons and commas, the
// system prompt and the layout of the user message are all fixed here. Any change to the prompt
// wording has to be made in this literal too.
TEST(LocalLLM, AnswerBodyIsTheCompactAsciiJsonForm) {
  ModelServer server;
  LocalLLM llm(server.base());
  std::vector<Passage> passages = {
      {"Caf\u00e9 Noir", 2, "\u00dcn\u00efc\u00f6d\u00e9 \u2014 \u201cquoted\u201d \u65e5\u672c \U0001F600"}};
  AnswerRecord r = llm.answer("Wer schrieb \u00fcber \u00d6lm\u00fchlen?", fixed(passages));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer);
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  const std::string expected =
      R"({"model": "phi-4", "temperature": 0.1, "messages": [{"role": "system", "content": "You answer ONLY from )"
      R"(the provided passages, which come from a licensed offline document realm. Cite the document titles you )"
      R"(used. If the passages do not contain the answer, say so plainly \u2014 do not invent facts or draw on )"
      R"(outside knowledge. Be concise and factual."}, {"role": "user", "content": "PASSAGES:\n[1] Caf\u00e9 Noir\n)"
      R"(\u00dcn\u00efc\u00f6d\u00e9 \u2014 \u201cquoted\u201d \u65e5\u672c \ud83d\ude00\n\nQUESTION: Wer schrieb )"
      R"(\u00fcber \u00d6lm\u00fchlen?\n\nAnswer using only the passages above, citing titles."}]})";
  EXPECT_EQ(chats[0].body, expected);
  EXPECT_EQ(chats[0].headers.find("Content-Type")->second, "application/json");
  // Covers the model list as well as the chat: neither request carries credentials.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.headers.count("Authorization"), 0u) << req.path;
  }
}

TEST(LocalLLM, AnswerRecordCarriesStrippedContentModelAndSources) {
  ModelServer server;
  server.chat(200, R"({"choices": [{"message": {"content": "\u3000 Alpha says one. \n\t"}}]})");
  LocalLLM llm(server.base());
  // Both passages have the same title, and the sources below list it twice: one entry for each
  // passage, in order, without removing duplicates.
  AnswerRecord r = llm.answer("Why?", fixed({{"Alpha", 3, "one"}, {"Alpha", 2, "again"}}));
  EXPECT_EQ(vk::json::dump(r.to_json()),
            R"({"answer": "Alpha says one.", "grounded": true, "model": "phi-4", "sources": ["Alpha", "Alpha"], )"
            R"("passages": [{"doc": "Alpha", "score": 3, "snippet": "one"}, {"doc": "Alpha", "score": 2, "snippet": )"
            R"("again"}]})");

  // Content that is nothing but white space still counts as an answer. The record holds an empty
  // string, which is different from the null answer of a question that could not be put to the
  // model.
  server.chat(200, R"({"choices": [{"message": {"content": " \n "}}]})");
  r = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer);
  EXPECT_EQ(r.answer, "");
}

// One model list and the id that should be chosen from it. `data` is JSON text that is pasted in
// as the value of the reply's "data" member.
struct ChoiceCase {
  std::string data;
  std::optional<std::string> expected;
};

// The choice looks for "phi" anywhere in an id, then for "granite", and takes the first entry when
// neither occurs. In the first case granite stands before Phi in the list and still loses; in the
// fourth nothing matches, so "alpha" is taken. Matching ignores case, but the id is returned as
// the server spelled it.
TEST(LocalLLM, ChoosesTheModelByPreferenceThenServerOrder) {
  const std::vector<ChoiceCase> cases = {
      {R"([{"id": "llama-3-8b"}, {"id": "granite-3.1"}, {"id": "Phi-4-mini"}])", "Phi-4-mini"},
      {R"([{"id": "my-granite"}, {"id": "olmo-phi-mix"}])", "olmo-phi-mix"},
      {R"([{"id": "olmo-2"}, {"id": "granite-3"}])", "granite-3"},
      {R"([{"id": "alpha"}, {"id": "beta"}])", "alpha"},
      {R"([{"id": "qwen"}, {"id": "PHI-3"}])", "PHI-3"},
      // Full lower-casing: U+0130 becomes "i" + U+0307, so "PH\u0130" contains "phi".
      {R"([{"id": "alpha"}, {"id": "MODEL-PH\u0130"}])", "MODEL-PH\u0130"},
      {R"([{"id": "alpha", "owned_by": "me"}, {"id": "granite", "extra": [1, 2]}])", "granite"},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case is needed, because a reader keeps the first model it chose and
    // would carry it into the next case.
    ModelServer server;
    server.models(200, R"({"data": )" + c.data + "}");
    LocalLLM llm(server.base());
    EXPECT_TRUE(llm.available()) << c.data;
    EXPECT_EQ(llm.model(), c.expected) << c.data;
  }
}

TEST(LocalLLM, ChosenModelIsKeptAndGivenModelNeverReplaced) {
  ModelServer server;
  server.models(200, R"({"data": [{"id": "granite-1"}]})");
  LocalLLM chosen(server.base());
  ASSERT_TRUE(chosen.available());
  // The new list offers a phi model, which would win any fresh choice. The reader must stay with
  // granite-1 all the same, so the model does not change between two questions put to one reader.
  server.models(200, R"({"data": [{"id": "phi-9"}]})");
  ASSERT_TRUE(chosen.available());
  EXPECT_EQ(chosen.model(), "granite-1");

  // A given model only needs a JSON object in reply, whatever its data.
  for (const char* reply :
       {R"({"data": [{"id": "phi-9"}]})", R"({})", R"({"data": null})", R"({"data": "junk"})", R"({"data": []})"}) {
    server.models(200, reply);
    LocalLLM given(server.base(), "my-model");
    EXPECT_TRUE(given.available()) << reply;
    EXPECT_EQ(given.model(), "my-model") << reply;
  }
  // The same empty list makes a reader without a given model unavailable. With one given, the
  // answer goes ahead, and both the record and the request carry the given name.
  server.models(200, R"({"data": []})");
  LocalLLM given(server.base(), "my-model");
  AnswerRecord r = given.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer);
  EXPECT_EQ(r.model, "my-model");
  EXPECT_NE(server.chat_requests().back().body.find(R"({"model": "my-model", )"), std::string::npos);
}

// A reply with no "data" member is treated differently from one whose "data" is empty: the server
// counts as available, and the chat is sent with a null model.
TEST(LocalLLM, ReplyWithoutDataIsAvailableWithNoModel) {
  ModelServer server;
  server.models(200, R"({"object": "list"})");
  LocalLLM llm(server.base());
  EXPECT_TRUE(llm.available());
  EXPECT_EQ(llm.model(), std::nullopt);
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer);
  EXPECT_EQ(r.model, std::nullopt);
  EXPECT_TRUE(r.to_json()["model"].is_null());
  // `rfind` with position 0 can match only at the start, so this is a prefix test: the body must
  // begin with the null model.
  EXPECT_EQ(server.chat_requests().back().body.rfind(R"({"model": null, "temperature": 0.1, )", 0), 0u);

  // A later list that names a model fills the missing choice.
  server.models(200, R"({"data": [{"id": "olmo"}]})");
  EXPECT_TRUE(llm.available());
  EXPECT_EQ(llm.model(), "olmo");
}

// With no model given, the list must be an array of objects with string ids, and the chosen id
// must not be empty. One bad entry spoils the whole list, as in the case where a valid "phi" is
// followed by a bare string. A status other than success is refused even when its body is a good
// list.
TEST(LocalLLM, UnusableModelListsAreNotAvailable) {
  const std::vector<std::pair<int, std::string>> replies = {
      {200, R"({"data": []})"},
      {200, R"({"data": null})"},
      {200, R"({"data": {"id": "phi"}})"},
      {200, R"({"data": [{"name": "phi"}]})"},
      {200, R"({"data": [{"id": 4}]})"},
      {200, R"({"data": [{"id": "phi"}, "granite"]})"},
      {200, R"({"data": [{"id": ""}]})"},
      {200, R"([{"id": "phi"}])"},
      {200, R"(not json at all)"},
      {200, ""},
      {500, R"({"data": [{"id": "phi"}]})"},
      {404, R"({"error": "no such route"})"},
  };
  for (const auto& [status, body] : replies) {
    ModelServer server;
    server.models(status, body);
    LocalLLM llm(server.base());
    EXPECT_FALSE(llm.available()) << status << " " << body;
    EXPECT_TRUE(!llm.model() || llm.model()->empty()) << body;  // an empty id is stored, and is no model
    AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
    EXPECT_EQ(r.shape, AnswerRecord::Shape::NoAnswer) << body;
    // The failure is reported in the record, not thrown, and the passages found stay in it so the
    // caller can still show them. No chat may be sent after a failed list.
    EXPECT_EQ(r.note, "Local LLM not reachable at " + server.base() +
                          ". Start LM Studio/Ollama, or read the retrieved passages directly.");
    EXPECT_EQ(r.passages.size(), 2u);
    EXPECT_TRUE(server.chat_requests().empty()) << body;
    // `chat` has no record to carry a note, so the same failure comes back as an empty string.
    EXPECT_EQ(llm.chat("hello"), "");
  }
}

// The address is given with a slash at its end, and the expected note uses `llm.base()`, the form
// without it. The record has no "model" member here, while "grounded" is true because passages
// were found, even though nothing was answered.
TEST(LocalLLM, NoServerIsNotReachable) {
  LocalLLM llm("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1/");
  auto start = Clock::now();
  EXPECT_FALSE(llm.available());
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  // Covers two attempts, one by `available` and one by `answer`. A refused connection has to fail
  // at once and not use up a time-out.
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(vk::json::dump(r.to_json()),
            R"({"answer": null, "grounded": true, "sources": ["Alpha", "Beta"], "passages": [{"doc": "Alpha", )"
            R"("score": 3, "snippet": "one"}, {"doc": "Beta", "score": 1, "snippet": "two"}], "note": "Local LLM )"
            R"(not reachable at )" +
                llm.base() + R"(. Start LM Studio/Ollama, or read the retrieved passages directly."})");
}

TEST(LocalLLM, ModelListThatNeverAnswersTimesOutAfterFourSeconds) {
  ModelServer server;
  server.models(200, "", /*hang=*/true);
  LocalLLM llm(server.base(), std::nullopt, /*timeout=*/1);
  auto start = Clock::now();
  EXPECT_FALSE(llm.available());
  double took = seconds_since(start);
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 6.0);
}

// The search runs before anything is sent. When it finds nothing, even the model list is not asked
// for, "grounded" is false and the JSON has no "passages" member.
TEST(LocalLLM, QuestionWithoutPassagesSendsNothing) {
  ModelServer server;
  LocalLLM llm(server.base());
  int searches = 0;
  AnswerRecord r = llm.answer("Nothing here?", fixed({}, &searches));
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(vk::json::dump(r.to_json()),
            R"({"answer": null, "grounded": false, "sources": [], "note": "No matching documents in this realm )"
            R"(for that question."})");
  EXPECT_TRUE(server.requests().empty());
}

// The question and the count reach the search function unchanged.
TEST(LocalLLM, SearchArgumentsAndErrorsPassThrough) {
  ModelServer server;
  LocalLLM llm(server.base());
  std::string seen_question;
  int seen_k = 0;
  llm.answer(
      "Which?",
      [&](const std::string& q, int k) {
        seen_question = q;
        seen_k = k;
        return std::vector<Passage>{};
      },
      3);
  EXPECT_EQ(seen_question, "Which?");
  EXPECT_EQ(seen_k, 3);
  // An exception from the search leaves `answer` with its own type and is not turned into a note.
  // Only trouble with the server is reported that way.
  EXPECT_THROW(
      llm.answer("Boom?", [](const std::string&, int) -> std::vector<Passage> { throw vk::FileError("shard gone"); }),
      vk::FileError);
  EXPECT_TRUE(server.requests().empty());
}

// A status that reports an error is an answer from the server, so it ends in a note. A success
// status with an unusable body is thrown instead, as MalformedChatRepliesPropagate shows.
TEST(LocalLLM, ErrorStatusOfTheChatBecomesACallFailedNote) {
  ModelServer server;
  server.chat(503, R"({"error": "no model loaded"})");
  LocalLLM llm(server.base());
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::NoAnswer);
  EXPECT_EQ(r.note, "LLM call failed: 503 Service Unavailable: no model loaded");  // the server's reason kept
  EXPECT_EQ(r.sources, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(llm.chat("hi"), "");

  // The reason in each form servers use, also when the answer is streamed; a body that
  // only repeats the phrase, or is a page, adds nothing.
  struct Case {
    int status;
    std::string body;
    std::string note;
  };
  // The line break inside the 400 message comes out as a space, which keeps the note on one line.
  // For 502 and 503 the note ends after the status phrase, with no colon left hanging.
  const std::vector<Case> cases = {
      {404, R"({"error": {"message": "model 'x' not found", "type": "invalid_request_error"}})",
       "LLM call failed: 404 Not Found: model 'x' not found"},
      {400, R"({"message": "the request exceeds\nthe context"})",
       "LLM call failed: 400 Bad Request: the request exceeds the context"},
      {500, "model is not loaded", "LLM call failed: 500 Internal Server Error: model is not loaded"},
      {502, "<html><body>Bad gateway</body></html>", "LLM call failed: 502 Bad Gateway"},
      {503, R"({"detail": "Service Unavailable"})", "LLM call failed: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    server.chat(c.status, c.body);
    EXPECT_EQ(llm.answer("Why?", fixed(two_passages())).note, c.note);
    AnswerOptions streamed;
    // The callback must stay silent here: an error body is not model text, even when the request
    // asked for a stream.
    streamed.on_text = [](std::string_view) { ADD_FAILURE() << "no text from an error"; };
    EXPECT_EQ(llm.answer("Why?", fixed(two_passages()), streamed).note, c.note);
  }
}

TEST(LocalLLM, ChatThatCannotBeSentBecomesACallFailedNote) {
  // The model list is answered, then the peer stops listening: the chat cannot connect.
  ScriptedPeer peer({[](int fd, const std::string&) {
    testing::write_all(fd, testing::http_reply(200, "OK", R"({"data": [{"id": "phi"}]})"));
  }});
  // The peer has a script for one connection only, which the model list uses up.
  LocalLLM llm(peer.base());
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::NoAnswer);
  EXPECT_EQ(r.note.rfind("LLM call failed: ", 0), 0u) << r.note;
  // The reason for a failed connection is not compared, only that something follows the prefix.
  EXPECT_GT(r.note.size(), std::string("LLM call failed: ").size());
  EXPECT_EQ(r.passages.size(), 2u);
}

// Once the request has gone out, a failure is thrown instead of being put in a note, since the
// server may already be working on it. `sent` tells the caller which side of that line the failure
// lies on.
TEST(LocalLLM, ChatThatNeverAnswersPropagatesAfterTheTimeout) {
  ModelServer server;
  server.chat(200, "", /*hang=*/true);
  LocalLLM llm(server.base(), std::nullopt, /*timeout=*/1);
  auto start = Clock::now();
  try {
    llm.answer("Why?", fixed(two_passages()));
    ADD_FAILURE() << "expected a time-out";
  } catch (const vk::TimeoutError& e) {
    EXPECT_TRUE(e.sent);
    // Said plainly: the whole answer took too long, not that the server went silent.
    EXPECT_NE(std::string(e.what()).find("took longer than 1 seconds to give its whole answer"), std::string::npos)
        << e.what();
  }
  double took = seconds_since(start);
  // Measured over the model list and the chat together. The list is answered at once, so nearly
  // all of it is the 1 second time-out.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(llm.chat("hi"), "");  // chat turns it into the empty string
}

// The peer takes the chat request and ends the connection without a single byte of reply. As with
// the time-out, the request was sent, so the error is thrown with `sent` set.
TEST(LocalLLM, DroppedConnectionAfterSendingPropagates) {
  auto models = [](int fd, const std::string&) {
    testing::write_all(fd, testing::http_reply(200, "OK", R"({"data": [{"id": "phi"}]})"));
  };
  // Declared before the peer, whose second script writes to it by reference. Locals are destroyed
  // in reverse order, so the string outlives the peer.
  std::string chat_request;
  ScriptedPeer peer({models, [&](int, const std::string& request) { chat_request = request; }});
  LocalLLM llm(peer.base());
  try {
    llm.answer("Why?", fixed(two_passages()));
    ADD_FAILURE() << "expected a transport error";
  } catch (const vk::TransportError& e) {
    EXPECT_TRUE(e.sent) << e.what();
  }
  EXPECT_NE(chat_request.find("POST /v1/chat/completions "), std::string::npos);
}

// Each reply arrives with status 200 but lacks a string at choices[0].message.content. `answer`
// throws for these, where an empty string would look like a real, empty answer; `chat` gives the
// empty string for them as for its other failures.
TEST(LocalLLM, MalformedChatRepliesPropagate) {
  const std::vector<std::string> replies = {
      "definitely not json",
      R"({"id": "x"})",
      R"({"choices": []})",
      R"({"choices": [{"text": "old style"}]})",
      R"({"choices": [{"message": {"content": null}}]})",
      R"({"choices": [{"message": {"content": 42}}]})",
      R"([1, 2])",
  };
  for (const auto& body : replies) {
    ModelServer server;
    server.chat(200, body);
    LocalLLM llm(server.base());
    EXPECT_THROW(llm.answer("Why?", fixed(two_passages())), vk::Error) << body;
    EXPECT_EQ(llm.chat("hi"), "") << body;
  }
}

// The three calls pin down the defaults and the edges. The first shows temperature 0.1, 512 tokens
// and no system message. The third passes an empty system prompt, which is left out like a missing
// one, and a temperature of zero, which is still sent as 0.0.
TEST(LocalLLM, ChatBodyCarriesMaxTokensAndSystemOnlyWhenGiven) {
  ModelServer server;
  server.chat(200, R"({"choices": [{"message": {"content": "  raw reply "}}]})");
  LocalLLM llm(server.base());
  EXPECT_EQ(llm.chat("Say hi"), "raw reply");
  EXPECT_EQ(llm.chat("Say hi", std::string("Be brief."), 64, 0.7), "raw reply");
  EXPECT_EQ(llm.chat("Say hi", std::string(""), 8, 0.0), "raw reply");
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(
      chats[0].body,
      R"({"model": "phi-4", "temperature": 0.1, "max_tokens": 512, "messages": [{"role": "user", "content": "Say hi"}]})");
  EXPECT_EQ(chats[1].body,
            R"({"model": "phi-4", "temperature": 0.7, "max_tokens": 64, "messages": [{"role": "system", "content": )"
            R"("Be brief."}, {"role": "user", "content": "Say hi"}]})");
  EXPECT_EQ(
      chats[2].body,
      R"({"model": "phi-4", "temperature": 0.0, "max_tokens": 8, "messages": [{"role": "user", "content": "Say hi"}]})");
  EXPECT_EQ(server.requests().size(), 6u);  // one model list before each chat
}

}  // namespace
}  // namespace vk::llm

namespace vk::llm {
namespace {

// A streamed reply: the head, then `events` as server-sent events, each `pause` apart.
std::string sse_head() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}
// The argument is pasted in as JSON, so the caller supplies the quotes and any escapes. The blank
// line at the end is what completes an event.
std::string delta_event(const std::string& content_json) {
  return "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": " + content_json + "}}]}\n\n";
}
// The script for the first connection of each peer below: `answer` asks for the model list before
// it opens the chat.
testing::ScriptedPeer::Script model_list() {
  return [](int fd, const std::string&) {
    testing::write_all(fd, testing::http_reply(200, "OK", R"({"data": [{"id": "phi"}]})"));
  };
}

TEST(LocalLLMStreaming, PiecesArriveInOrderAndTheRecordEqualsTheWholeReply) {
  // Chunks cut at every awkward place: inside "data:", inside a JSON string, inside a
  // UTF-8 character, between \r and \n; a comment, a role-only chunk and [DONE].
  const std::string body =
      ": keep-alive\r\n\r\n" + std::string("data: {\"choices\": [{\"delta\": {\"role\": \"assistant\"}}]}\r\n\r\n") +
      delta_event("\"  The \u00e9t\u00e9 \"") + delta_event("\"d\u00e9j\u00e0 \"") +
      "data: {\"choices\": [{\"delta\": {\"content\": \"vu \u2014 na\u00efve \xF0\x9F\x90\xA6\"}}]}\r\n\r\n" +
      "data: [DONE]\n\n";
  // A step of 1 sends every byte on its own, which covers each possible cut; the last step sends
  // the body in one write. The result must not depend on the step. `substr` shortens the final
  // chunk when the body is not a multiple of the step.
  for (size_t step : {size_t(1), size_t(3), size_t(7), body.size()}) {
    std::string chat_request;
    testing::ScriptedPeer peer({model_list(), [&, step](int fd, const std::string& request) {
                                  chat_request = request;
                                  testing::write_all(fd, sse_head());
                                  for (size_t at = 0; at < body.size(); at += step) {
                                    testing::write_all(fd, body.substr(at, step));
                                    // The short pause makes it likelier that the reader sees the
                                    // chunks one by one and not merged into a single read.
                                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                                  }
                                }});
    LocalLLM llm(peer.base());
    std::vector<std::string> pieces;
    AnswerOptions options;
    options.on_text = [&](std::string_view piece) { pieces.emplace_back(piece); };
    AnswerRecord r = llm.answer("Why?", fixed(two_passages()), options);
    ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer) << r.note;
    EXPECT_EQ(r.answer, "The \u00e9t\u00e9 d\u00e9j\u00e0 vu \u2014 na\u00efve \xF0\x9F\x90\xA6") << step;
    // One piece for each event with content, however the bytes were cut. The comment, the
    // role-only chunk and [DONE] must not produce empty pieces.
    ASSERT_EQ(pieces.size(), 3u) << step;
    // Pieces are passed on with their white space, since a later piece may continue the text. Only
    // the finished record is stripped, so the joined pieces match it after stripping.
    EXPECT_EQ(pieces[0], "  The \u00e9t\u00e9 ");
    std::string joined;
    for (auto& p : pieces) joined += p;
    EXPECT_EQ(vk::text::strip(joined), *r.answer);
    // The closing brace is part of the search text, so "stream" has to be the last member of the
    // body.
    EXPECT_NE(chat_request.find(R"(, "stream": true})"), std::string::npos) << chat_request;
    EXPECT_FALSE(r.to_json().contains("stopped"));
  }
}

TEST(LocalLLMStreaming, RecordingServerAnswersTheSameWithAndWithoutStreaming) {
  // A server that ignores "stream" and sends one JSON reply is read as such.
  ModelServer server;
  LocalLLM llm(server.base());
  AnswerRecord plain = llm.answer("Why?", fixed(two_passages()));
  std::string streamed;
  AnswerOptions options;
  options.on_text = [&](std::string_view piece) { streamed += piece; };
  // The callback still gets the text when the server does not stream, unstripped as it came, while
  // the record is the same as without streaming.
  AnswerRecord record = llm.answer("Why?", fixed(two_passages()), options);
  EXPECT_EQ(vk::json::dump(record.to_json()), vk::json::dump(plain.to_json()));
  EXPECT_EQ(streamed, "  The answer.\n");
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].body.find("stream"), std::string::npos);  // unchanged without streaming
  EXPECT_NE(chats[1].body.find(R"("stream": true)"), std::string::npos);
}

// By the time the first case reports its error, "Par" has already arrived. The call must still
// throw and not return the part as if it were an answer.
TEST(LocalLLMStreaming, ErrorsInsideTheStreamAndCutStreamsPropagate) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {delta_event("\"Par\"") + "data: {\"error\": {\"message\": \"out of memory\"}}\n\n", "out of memory"},
      {"data: {not json\n\n", "not JSON"},
  };
  for (const Case& c : cases) {
    testing::ScriptedPeer peer(
        {model_list(), [&](int fd, const std::string&) { testing::write_all(fd, sse_head() + c.body); }});
    LocalLLM llm(peer.base());
    AnswerOptions options;
    // Does nothing with the text; setting a callback is what makes the request a streamed one.
    options.on_text = [](std::string_view) {};
    try {
      llm.answer("Why?", fixed(two_passages()), options);
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const vk::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A stream that ends without [DONE] (a server that closes) gives what came.
  testing::ScriptedPeer closes({model_list(), [&](int fd, const std::string&) {
                                  // The last event has neither a line end nor the blank line that
                                  // completes it. Its text must still be used when the connection
                                  // closes, which gives "Half" + " more".
                                  testing::write_all(
                                      fd, sse_head() + delta_event("\"Half\"") +
                                              "data: {\"choices\": [{\"delta\": {\"content\": \" more\"}}]}");
                                }});
  LocalLLM llm(closes.base());
  AnswerOptions options;
  options.on_text = [](std::string_view) {};
  EXPECT_EQ(llm.answer("Why?", fixed(two_passages()), options).answer, "Half more");
}

// Runs once with a callback and once without, against the same slow peer, as a stop has to break
// the wait in both ways of reading.
TEST(LocalLLMStreaming, StopEndsASlowAnswerWithinAFifthOfASecond) {
  for (bool stream : {true, false}) {
    // Ends the peer's loop once the answer is in. Without it the script could go on for 200 × 50
    // ms = 10 seconds in each round.
    std::atomic<bool> peer_done{false};
    testing::ScriptedPeer peer({model_list(), [&](int fd, const std::string&) {
                                  testing::write_all(fd, sse_head());
                                  for (int i = 0; i < 200 && !peer_done; ++i) {
                                    testing::write_all(fd, delta_event("\"word \""));
                                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                  }
                                }});
    LocalLLM llm(peer.base());
    vk::StopSignal stop;
    AnswerOptions options;
    options.stop = &stop;
    std::atomic<int> pieces{0};
    if (stream) options.on_text = [&](std::string_view) { ++pieces; };
    // Stops from another thread, because `answer` blocks this one. At one event every 50 ms, about
    // eight have come after 400 ms, so the check for more than two pieces leaves room for a slow
    // machine.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      stop.stop();
    });
    auto start = Clock::now();
    AnswerRecord r = llm.answer("Why?", fixed(two_passages()), options);
    double took = seconds_since(start);
    stopper.join();
    peer_done = true;
    // The 0.4 is the stopper's own delay; the 0.2 is the time allowed for the stop to take effect.
    // `took` is read before the join, so waiting for the thread does not count.
    EXPECT_LT(took, 0.4 + 0.2) << stream;
    // A stopped question is still an answer, marked by `stopped` and the note. With streaming it
    // keeps the text that had arrived; without, the reply was never complete, so the text is empty
    // but not null.
    ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.note, NOTE_STOPPED);
    auto json = r.to_json();
    EXPECT_EQ(json["stopped"], true);
    if (stream) {
      EXPECT_GT(pieces.load(), 2);
      EXPECT_EQ(r.answer->rfind("word word", 0), 0u) << *r.answer;
    } else {
      EXPECT_EQ(r.answer, "");
    }
  }
}

}  // namespace
}  // namespace vk::llm
