// The memory tools through real HTTP: remember and recall against the stand-in's memory,
// and the replies only a scripted server gives.
#include <gtest/gtest.h>

#include <set>

#include "vk/dialect/base64.h"
#include "vk/dialect/chunk.h"
#include "vk/errors.h"
#include "vk/testing/dialect/reference_dialect.h"
#include "vk/testing/tools/scripted_server.h"
#include "vk/testing/tools/service_fixture.h"
#include "vk/text.h"
#include "vk/tools/client.h"

namespace vk::tools {
namespace {

using vk::json::Json;
namespace ref = vk::dialect::testing;

// Holds non-ASCII letters, so every test here also takes UTF-8 bytes through key derivation.
constexpr const char* kPassphrase = "grüne Tür, 7 Schlüssel";

// A long text of short lines with whitespace runs, tabs, CRLF, punctuation and non-ASCII
// letters; every line holds its own number, so any run of it occurs once.
std::string long_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    std::string n = std::to_string(i);
    text += "Zeile " + n + ":  naïve café\tcoöperation, line" + n + " — ✓ 数据" + n + "  end" + n;
    text += (i % 9 == 0) ? "\r\n" : "\n";
  }
  return text;
}

// Gives the keys in the object's own iteration order, so comparing with a list checks the order of
// the fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Gives the tests clients of the running service and views of the requests it recorded. Each call
// to client() makes a separate client, which has to fetch the salt for itself.
class MemoryTest : public testing::ServiceTest {
 protected:
  VeldmoranToolClient client(const std::string& passphrase = kPassphrase, const std::string& key = testing::kKey) {
    return VeldmoranToolClient(url(), 20.0, key, passphrase);
  }
  // Keeps the order of the recorded requests, so back() is the latest store or recall. Both tools
  // post to this path.
  std::vector<vk::orvane_local::RecordedRequest> posts() const {
    std::vector<vk::orvane_local::RecordedRequest> out;
    for (auto& r : requests()) {
      if (r.method == "POST" && r.path == "/v1/mem") out.push_back(r);
    }
    return out;
  }
  // Counts every GET on the path whatever its query, including the one reference_keys() makes.
  size_t salt_requests() const {
    size_t n = 0;
    for (auto& r : requests()) n += r.method == "GET" && r.path == "/v1/mem";
    return n;
  }
  // Fetches the salt by a plain GET, so the client's own dialect is neither used nor created. The
  // keys fit only clients made with kPassphrase.
  ref::ReferenceKeys reference_keys(VeldmoranToolClient& c) {
    std::string salt = vk::dialect::base64_decode(c._get("/v1/mem", {{"action", "salt"}})["salt"].get<std::string>());
    return ref::reference_keys(kPassphrase, salt);
  }
};

TEST_F(MemoryTest, RecallFindsExactPassagesAcrossChunks) {
  std::string text = long_text(900);
  auto chunks = vk::dialect::chunk_text(text);
  ASSERT_GE(chunks.size(), 3u);
  // The first cut falls just after a line feed; take a phrase of whole tokens across it.
  size_t cut = chunks[0].size();
  // The search below relies on this: the cut must lie between two lines for the phrase to start in
  // one and end in the next.
  ASSERT_EQ(text[cut - 1], '\n');
  // Searching backwards finds the "line" of the last line before the cut. The first "end" after
  // the cut belongs to the next line, and adding 3 steps past that word so that the loop can take
  // in its digits.
  size_t from = text.rfind("line", cut - 1);
  size_t to = text.find("end", cut) + 3;
  while (text[to] >= '0' && text[to] <= '9') ++to;
  std::string across = text.substr(from, to - from);
  // Keeps the phrase short. Since each chunk is stored as its own item, a phrase across the cut
  // can be found whole only if some chunk holds the text on both sides of it.
  ASSERT_LT(vk::text::code_point_count(across), 200u);

  VeldmoranToolClient c = client();
  Json stored = c.dispatch("remember", {{"text", text}, {"id", "handbook"}, {"title", "Handbook"}});
  EXPECT_EQ(stored["chunks"], chunks.size());

  // One query each from the start, across the first cut, from the middle and from the very end.
  // The line numbers make each occur once in the text, so a second match would mean that
  // overlapping chunks were reported twice.
  for (const std::string& query : {std::string("Zeile 0:  naïve café\tcoöperation"), across,
                                   std::string("✓ 数据451  end451\n"), std::string("end899\n")}) {
    SCOPED_TRACE(query);
    Json found = c.dispatch("recall", {{"query", query}});
    EXPECT_EQ(keys_of(found), (std::vector<std::string>{"query", "matches", "docs_searched", "positions_checked"}));
    EXPECT_EQ(found["query"], query);
    ASSERT_EQ(found["matches"].size(), 1u) << found.dump();
    EXPECT_EQ(keys_of(found["matches"][0]), (std::vector<std::string>{"doc", "passage"}));
    EXPECT_EQ(found["matches"][0]["passage"], query);
    EXPECT_EQ(found["docs_searched"], chunks.size());
    EXPECT_TRUE(found["positions_checked"].is_number());
  }
  // Near misses: different case, one space where the text has two, a phrase that starts and stops
  // inside words, and a space that the text lacks before the line feed.
  for (const std::string& miss :
       {std::string("zeile 0"), std::string("Zeile 0: naïve"), std::string("ïve caf"), std::string("end899 \n")}) {
    EXPECT_TRUE(c.dispatch("recall", {{"query", miss}})["matches"].empty()) << miss;
  }
  // One store and eight recalls have run on this client by now, all sharing the dialect made by
  // the first.
  EXPECT_EQ(salt_requests(), 1u) << "a client asks for its salt once";
}

TEST_F(MemoryTest, StoreBodiesCarryReferenceIdsAndSealedLabels) {
  VeldmoranToolClient c = client();
  // These keys come from a reference implementation, so the bodies are checked against something
  // other than the dialect that produced them.
  ref::ReferenceKeys keys = reference_keys(c);
  std::string text = long_text(900);
  auto chunks = vk::dialect::chunk_text(text);
  ASSERT_EQ(chunks.size(), 3u);

  Json stored = c.dispatch("remember", {{"text", text}, {"id", "notes"}, {"title", "Meeting"}});
  EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"ok", "id", "chunks", "used_bytes", "used_docs"}));
  EXPECT_EQ(stored["ok"], true);
  EXPECT_EQ(stored["id"], "notes");
  EXPECT_EQ(stored["chunks"], 3);
  // Each chunk counts as a document of its own, hence 3 for a single logical id.
  EXPECT_EQ(stored["used_docs"], 3);
  EXPECT_TRUE(stored["used_bytes"].is_number());

  auto bodies = posts();
  ASSERT_EQ(bodies.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    Json body = Json::parse(bodies[k].body);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"action", "seq", "dict", "id", "title_enc"}));
    EXPECT_EQ(body["action"], "remember");
    // Ids count from 0 and labels from 1: for k = 0 the body carries the id of "notes#0" and the
    // label "Meeting (1/3)".
    EXPECT_EQ(body["id"], ref::reference_doc_id(keys, "notes#" + std::to_string(k)));
    std::string label = ref::reference_open(keys, vk::dialect::base64_decode(body["title_enc"].get<std::string>()));
    EXPECT_EQ(label, "Meeting (" + std::to_string(k + 1) + "/3)");

    std::vector<std::string> expected_seq;
    // One id per token in text order, repeats included, so the sequence keeps the whole chunk.
    for (auto token : vk::text::tok(chunks[k])) expected_seq.push_back(ref::reference_tid(keys, std::string(token)));
    EXPECT_EQ(body["seq"].get<std::vector<std::string>>(), expected_seq);
    // The dictionary holds one sealed surface per distinct token, so its size must equal the size
    // of this set.
    std::set<std::string> distinct(expected_seq.begin(), expected_seq.end());
    EXPECT_EQ(body["dict"].size(), distinct.size());
    auto tokens = vk::text::tok(chunks[k]);
    // Opens at most the first 40 tokens of each chunk; later ones are covered by the sequence and
    // size checks above.
    for (size_t t = 0; t < 40 && t < tokens.size(); ++t) {
      std::string surface(tokens[t]);
      // A missing id would insert null here, and get() would then throw, so absence also fails the
      // test.
      std::string blob = body["dict"][ref::reference_tid(keys, surface)].get<std::string>();
      EXPECT_EQ(ref::reference_open(keys, vk::dialect::base64_decode(blob)), surface);
    }
  }

  // The same id and title with a text of one chunk: neither gets a suffix.
  Json single = c.dispatch("remember", {{"text", "short note"}, {"id", "notes"}, {"title", "Meeting"}});
  EXPECT_EQ(single["chunks"], 1);
  Json body = Json::parse(posts().back().body);
  EXPECT_EQ(body["id"], ref::reference_doc_id(keys, "notes"));
  EXPECT_EQ(ref::reference_open(keys, vk::dialect::base64_decode(body["title_enc"].get<std::string>())), "Meeting");
}

TEST_F(MemoryTest, OptionalFieldsAreLeftOutAndEmptyTextIsOneEmptyBody) {
  VeldmoranToolClient c = client();
  // Absent, empty and null values must all lead to a body without `id` and `title_enc`.
  const Json cases[] = {
      {{"text", "no id, no title"}},
      {{"text", "empty title and id"}, {"title", ""}, {"id", ""}},
      {{"text", "null title"}, {"title", nullptr}},
  };
  for (const Json& args : cases) {
    SCOPED_TRACE(args.dump());
    Json stored = c.dispatch("remember", args);
    // An empty id comes back as "", an absent one as null. The contains() test is needed because
    // operator[] on a const object requires the key to exist.
    EXPECT_EQ(stored["id"], args.contains("id") ? args["id"] : Json(nullptr));
    EXPECT_EQ(keys_of(Json::parse(posts().back().body)), (std::vector<std::string>{"action", "seq", "dict"}));
  }
  c.dispatch("remember", {{"text", ""}});
  // Empty text still makes one request. Comparing the raw body also fixes its spacing and field
  // order.
  EXPECT_EQ(posts().back().body, R"({"action": "remember", "seq": [], "dict": {}})");
}

TEST_F(MemoryTest, SamePassphraseReadsEachOtherAndAnotherFindsNothing) {
  {
    // The writer is gone before the reader exists, so the reader must reach the same keys from the
    // passphrase and the service's salt alone.
    VeldmoranToolClient writer = client();
    writer.dispatch("remember", {{"text", "the vault code is  4711, kept in Zürich"}, {"id", "vault"}});
  }
  VeldmoranToolClient reader = client();
  Json found = reader.dispatch("recall", {{"query", "4711, kept in Zürich"}});
  ASSERT_EQ(found["matches"].size(), 1u);
  EXPECT_EQ(found["matches"][0]["passage"], "4711, kept in Zürich");

  // Same API key but another passphrase: the query gives different token ids, so the result is an
  // empty list and not an error.
  VeldmoranToolClient stranger = client("another passphrase");
  EXPECT_TRUE(stranger.dispatch("recall", {{"query", "4711, kept in Zürich"}})["matches"].empty());
  // Same passphrase but another API key, for which the service keeps a separate salt and memory.
  VeldmoranToolClient other_user = client(kPassphrase, "second-key");
  EXPECT_TRUE(other_user.dispatch("recall", {{"query", "4711, kept in Zürich"}})["matches"].empty());
}

class MemoryWithContextTest : public MemoryTest {
 protected:
  // Makes the service return two tokens of context on each side of a match.
  size_t context_tokens() const override { return 2; }
};

TEST_F(MemoryWithContextTest, PassageIsTheReturnedSpanWhitespaceIncluded) {
  VeldmoranToolClient c = client();
  c.dispatch("remember", {{"text", "alpha  beta\tgamma délta, epsilon"}});
  Json found = c.dispatch("recall", {{"query", "gamma délta"}});
  ASSERT_EQ(found["matches"].size(), 1u);
  // Whitespace counts as tokens: the two before are "beta" and the tab, the two after are the
  // comma and the space.
  EXPECT_EQ(found["matches"][0]["passage"], "beta\tgamma délta, ");
}

TEST_F(MemoryTest, WithoutAPassphraseNothingIsSent) {
  VeldmoranToolClient c = client("");
  for (const char* tool : {"remember", "recall"}) {
    try {
      // Carries the required argument of both tools, so that the passphrase is the one thing
      // missing.
      c.dispatch(tool, {{"text", "x"}, {"query", "x"}});
      ADD_FAILURE() << tool << " ran without a passphrase";
    } catch (const StateError& e) {
      EXPECT_EQ(e.what(), std::string(MISSING_PASSPHRASE_MESSAGE));
    }
  }
  // Not even the salt was requested.
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(std::string(MISSING_PASSPHRASE_MESSAGE),
            "Set VELDMORAN_MEMORY_PASSPHRASE to use encrypted memory (remember/recall). It stays on your machine "
            "\u2014 lose it and the data is unrecoverable, by design.");
}

TEST_F(MemoryTest, MissingTextOrQueryFailsAfterTheDialectIsMade) {
  VeldmoranToolClient c = client();
  const std::pair<const char*, const char*> cases[] = {{"remember", "text"}, {"recall", "query"}};
  for (auto [tool, key] : cases) {
    try {
      // `title` satisfies neither tool, so each fails on its own required key.
      c.dispatch(tool, {{"title", "t"}});
      ADD_FAILURE() << tool;
    } catch (const vk::KeyMissing& e) {
      EXPECT_EQ(e.key, key);
    }
  }
  // The first failed call leaves its dialect in place and the second reuses it; the argument error
  // comes before any POST.
  EXPECT_EQ(salt_requests(), 1u);
  EXPECT_TRUE(posts().empty());
}

// ---- Replies only a scripted server gives ----------------------------------------------

class ScriptedMemoryTest : public ::testing::Test {
 protected:
  static inline const std::string kSalt = std::string(16, '\x05');
  // The last scripted reply keeps being served once the list is used up, so one entry answers
  // every later salt request.
  void good_salt() {
    server.script("GET /v1/mem", {{200, R"({"salt": ")" + vk::dialect::base64_encode(kSalt) + R"("})", ""}});
  }
  VeldmoranToolClient client() { return VeldmoranToolClient(server.base_url(), 10.0, "k", kPassphrase); }
  testing::ScriptedServer server;
};

TEST_F(ScriptedMemoryTest, SaltFailuresLeaveNothingBehind) {
  VeldmoranToolClient c = client();
  // Three failures in turn: no salt member, a text whose three characters are not valid Base64,
  // and a refused request. Each call must ask again, since none of them leaves a dialect behind.
  server.script("GET /v1/mem",
                {{200, R"({"other": 1})", ""}, {200, R"({"salt": "abc"})", ""}, {503, R"({"error": "busy"})", ""}});
  try {
    c.dispatch("recall", {{"query", "q"}});
    FAIL();
  } catch (const vk::KeyMissing& e) {
    EXPECT_EQ(e.key, "salt");
  }
  EXPECT_THROW(c.dispatch("recall", {{"query", "q"}}), vk::dialect::DecodeError);
  try {
    c.dispatch("recall", {{"query", "q"}});
    FAIL();
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 503);
  }
  EXPECT_EQ(server.hits("GET /v1/mem"), 3);
  EXPECT_EQ(server.hits("POST /v1/mem"), 0);

  good_salt();
  server.script("POST /v1/mem", {{200, R"({"matches": [], "docs_searched": 0, "positions_checked": 0})", ""}});
  EXPECT_TRUE(c.dispatch("recall", {{"query", "q"}})["matches"].empty());
  // Three failed requests and one good one make four; _dialect() here returns the dialect already
  // made and sends nothing.
  EXPECT_EQ(c._dialect().salt(), kSalt);
  EXPECT_EQ(server.hits("GET /v1/mem"), 4);
}

TEST_F(ScriptedMemoryTest, RefusedChunksDoNotStopTheStore) {
  good_salt();
  // Chunk 1 is accepted, chunk 2 refused, and chunk 3 gets the repeated refusal.
  server.script("POST /v1/mem",
                {{200, R"({"used_bytes": 10, "used_docs": 1})", ""}, {422, R"({"detail": "too big"})", ""}});
  VeldmoranToolClient c = client();
  Json stored = c.dispatch("remember", {{"text", long_text(900)}, {"id", "n"}});
  // The figures 10 and 1 from the first reply are not kept: the last reply is a refusal without
  // them, so both are null.
  EXPECT_EQ(stored, (Json{{"ok", true}, {"id", "n"}, {"chunks", 3}, {"used_bytes", nullptr}, {"used_docs", nullptr}}));
  EXPECT_EQ(server.hits("POST /v1/mem"), 3);

  // The recall is answered by the same 422 record, which has no matches or counters, and so reads
  // as an empty result.
  Json found = c.dispatch("recall", {{"query", "anything"}});
  EXPECT_EQ(found, (Json{{"query", "anything"},
                         {"matches", Json::array()},
                         {"docs_searched", nullptr},
                         {"positions_checked", nullptr}}));
}

TEST_F(ScriptedMemoryTest, AnErrorMidStoreEndsIt) {
  good_salt();
  server.script("POST /v1/mem",
                {{200, R"({"used_bytes": 10, "used_docs": 1})", ""}, {500, R"({"error": "disk"})", ""}});
  VeldmoranToolClient c = client();
  EXPECT_THROW(c.dispatch("remember", {{"text", long_text(900)}}), vk::HttpStatusError);
  // The 500 on the second chunk throws out of the loop, so the third is not sent; the first has
  // already been accepted.
  EXPECT_EQ(server.hits("POST /v1/mem"), 2);
}

TEST_F(ScriptedMemoryTest, RecallRepliesAreRevealedOrRefusedWhole) {
  good_salt();
  VeldmoranToolClient c = client();
  // The client's own dialect seals the surfaces, so the scripted replies below can be opened by
  // that same client.
  const vk::dialect::Dialect& d = c._dialect();
  auto hello = d.encode("hello  wörld");
  auto bye = d.encode("bye");
  Json sealed = Json::object();
  for (auto& [tid, blob] : hello.dict) sealed[tid] = blob;
  for (auto& [tid, blob] : bye.dict) sealed[tid] = blob;

  // The second match has no `doc`, which must come back as null, and the extra `tokens` member
  // must not reach the result.
  Json reply = {{"matches", Json::array({{{"doc", "item-1"}, {"tids", hello.seq}}, {{"tids", bye.seq}}})},
                {"sealed", sealed},
                {"docs_searched", 4},
                {"positions_checked", 17},
                {"tokens", 99}};
  server.script("POST /v1/mem", {{200, reply.dump(), ""}});
  Json found = c.dispatch("recall", {{"query", "hello"}});
  EXPECT_EQ(found, (Json{{"query", "hello"},
                         {"matches", Json::array({{{"doc", "item-1"}, {"passage", "hello  wörld"}},
                                                  {{"doc", nullptr}, {"passage", "bye"}}})},
                         {"docs_searched", 4},
                         {"positions_checked", 17}}));

  // Each bad reply starts from a fresh copy of the good one and has a single change. Here the
  // first match is still complete, yet the call must throw rather than return it alone.
  Json no_tids = reply;
  no_tids["matches"][1].erase("tids");
  server.script("POST /v1/mem", {{200, no_tids.dump(), ""}});
  try {
    c.dispatch("recall", {{"query", "hello"}});
    FAIL();
  } catch (const vk::KeyMissing& e) {
    EXPECT_EQ(e.key, "tids");
  }

  Json unsealed = reply;
  // Removes the sealed surface while the match still lists its token id; the error must name that
  // id.
  unsealed["sealed"].erase(bye.seq[0]);
  server.script("POST /v1/mem", {{200, unsealed.dump(), ""}});
  try {
    c.dispatch("recall", {{"query", "hello"}});
    FAIL();
  } catch (const vk::KeyMissing& e) {
    EXPECT_EQ(e.key, bye.seq[0]);
  }

  Json tampered = reply;
  std::string blob = vk::dialect::base64_decode(tampered["sealed"][bye.seq[0]].get<std::string>());
  // Flips one bit in the decoded bytes and encodes them again, so the Base64 stays valid and the
  // failure comes from authentication, not decoding.
  blob[13] = static_cast<char>(blob[13] ^ 0x20);
  tampered["sealed"][bye.seq[0]] = vk::dialect::base64_encode(blob);
  server.script("POST /v1/mem", {{200, tampered.dump(), ""}});
  EXPECT_THROW(c.dispatch("recall", {{"query", "hello"}}), vk::AuthenticationError);

  server.script("POST /v1/mem", {{200, "{}", ""}});
  EXPECT_EQ(
      c.dispatch("recall", {{"query", "q"}}),
      (Json{{"query", "q"}, {"matches", Json::array()}, {"docs_searched", nullptr}, {"positions_checked", nullptr}}));
  // Five recalls, three of them failing, have used one salt: an error in a reply does not discard
  // the dialect.
  EXPECT_EQ(server.hits("GET /v1/mem"), 1);
}

}  // namespace
}  // namespace vk::tools
