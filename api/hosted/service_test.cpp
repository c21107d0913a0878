/*
 * Checks the requests sent to the service and the handling of its replies without a network:
 * requests are built and compared as text, responses are filled in by hand. Base URL selection
 * comes first, then every call builder is taken through to_http. The rest feeds check_status,
 * decode_reply and without_key with refusals, malformed bodies and echoed keys. The base URL cases
 * depend on a process-wide environment variable, so each setting of it has a block of its own.
 */
#include "vk/hosted/service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vk/errors.h"
#include "vk/testing/common/scoped_env.h"

namespace {

using namespace vk::hosted;

using vk::test_support::ScopedEnv;

// Gives the first value under exactly this name, case included. A header that was sent empty gives
// "", so "<absent>" means that none was added.
std::string header_of(const vk::http::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

TEST(HostedBaseUrl, TrailingSlashesGoAndTheEnvironmentDecides) {
  EXPECT_EQ(strip_trailing_slashes("http://h/x///"), "http://h/x");
  // Slashes alone leave an empty text, not one last "/".
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(strip_trailing_slashes("http://h"), "http://h");

  {
    // A null value stands for an absent variable: the default is expected here, while the empty
    // text in the last block gives an empty base.
    ScopedEnv env("VELDMORAN_BASE_URL", nullptr);
    EXPECT_EQ(base_url_from_environment(), DEFAULT_BASE_URL);
    EXPECT_EQ(resolve_base_url(std::nullopt), DEFAULT_BASE_URL);
    EXPECT_EQ(resolve_base_url(std::string("http://given/")), "http://given");
  }
  {
    // Two slashes at the end show that all of them go, while the port and the path in front stay.
    ScopedEnv env("VELDMORAN_BASE_URL", "http://env:1/p//");
    EXPECT_EQ(resolve_base_url(std::nullopt), "http://env:1/p");
    EXPECT_EQ(resolve_base_url(std::string("")), "http://env:1/p") << "an empty given base counts as none";
    EXPECT_EQ(resolve_base_url(std::string("http://given")), "http://given");
  }
  {
    ScopedEnv env("VELDMORAN_BASE_URL", "");
    EXPECT_EQ(resolve_base_url(std::nullopt), "") << "a present but empty variable is taken unchanged";
  }
}

TEST(HostedRequests, EachCallHasItsPathQueryAndBody) {
  // One row is a built Call and what to_http must make of it. Bodies are compared as text, so a
  // row fixes the order of the keys and the spacing of the writer as well as the values.
  struct Case {
    Call call;
    std::string method, url, body;
  } cases[] = {
      {ask("alpha,beta gamma"), "GET", "B/v1/ask?anchor=alpha%2Cbeta%20gamma", ""},
      {reader_url(), "GET", "B/v1/ask?action=reader_url", ""},
      {verify("a", "b"), "GET", "B/v1/verify?anchor=a&target=b", ""},
      {verify("a", "b", std::string("")), "GET", "B/v1/verify?anchor=a&target=b", ""},
      {verify("a", "b", std::string("c?d")), "GET", "B/v1/verify?anchor=a&target=b&claim=c%3Fd", ""},
      {spaces(), "GET", "B/v1/spaces", ""},
      {evidence("ab/c?d#e"), "GET", "B/v1/evidence/ab%2Fc%3Fd%23e", ""},
      {mem_salt(), "GET", "B/v1/mem?action=salt", ""},
      {swanson("s", Json::array({"x"}), "random_walk", nullptr, 15), "POST", "B/v1/synthesize/swanson",
       R"({"space": "s", "anchor": ["x"], "weighting": "random_walk", "rank_by": null, "top_n": 15})"},
      {rings("s", Json::array(), 6, 5), "POST", "B/v1/synthesize/rings",
       R"({"space": "s", "anchor": [], "max_rings": 6, "top_per_ring": 5})"},
      {multimethod("s", Json{{"g", Json::array({"v"})}}, "g", 25), "POST", "B/v1/synthesize/multimethod",
       R"({"space": "s", "anchor_groups": {"g": ["v"]}, "primary_anchor": "g", "top_per_method": 25})"},
      {mem_remember(Json::array({"t1"}), Json{{"t1", "S"}}), "POST", "B/v1/mem",
       R"({"action": "remember", "seq": ["t1"], "dict": {"t1": "S"}})"},
      {mem_remember(Json::array(), Json::object(), std::string("id1"), std::string("T")), "POST", "B/v1/mem",
       R"({"action": "remember", "seq": [], "dict": {}, "id": "id1", "title_enc": "T"})"},
      {mem_recall(Json::array({"q1", "q2"})), "POST", "B/v1/mem", R"({"action": "recall", "qseq": ["q1", "q2"]})"},
  };
  for (const auto& c : cases) {
    // Base, key and time-out are the same for all rows, so any difference between requests comes
    // from the Call. "B" is no real address; it shows that the base is put in front unchanged.
    vk::http::Request r = to_http(c.call, "B", "key-1", 30);
    EXPECT_EQ(r.method, c.method) << c.url;
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.body, c.body) << c.url;
    EXPECT_EQ(header_of(r, "X-Veldmoran-Key"), "key-1") << c.url;
    EXPECT_EQ(header_of(r, "Content-Type"), c.method == "POST" ? "application/json" : "<absent>") << c.url;
    EXPECT_FALSE(r.follow_redirects) << "the key must never travel to a redirect's host";
  }
}

TEST(HostedRequests, AnEmptyKeySendsNoKeyHeaderAtAll) {
  vk::http::Request r = to_http(spaces(), "http://h", "", 30);
  EXPECT_EQ(header_of(r, "X-Veldmoran-Key"), "<absent>");
  EXPECT_EQ(r.connect_timeout_s, 30);
  EXPECT_EQ(r.stall_timeout_s, 30);
  EXPECT_EQ(r.total_timeout_s, 120) << "a trickling reply is cut off after four time-outs";
  EXPECT_EQ(r.max_body_bytes, 64u << 20);
  EXPECT_EQ(to_http(spaces(), "http://h", "", 0).total_timeout_s, 0) << "no time-out, no deadline";
}

TEST(HostedReplies, StatusOutsideSuccessRaisesWithTheServiceError) {
  vk::http::Response ok;
  // 204 is inside the accepted range and the body is empty: check_status has to return before it
  // tries to parse anything.
  ok.status = 204;
  EXPECT_NO_THROW(check_status(ok));

  vk::http::Response refused;
  refused.status = 401;
  refused.reason = "Unauthorized";
  refused.body = R"({"error": "unknown API key"})";
  // A try block instead of EXPECT_THROW, since the fields and the text of the error are compared
  // too. FAIL ends the test when nothing is thrown.
  try {
    check_status(refused);
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 401);
    // No key was passed, so nothing is redacted and the body must come back byte for byte.
    EXPECT_EQ(e.body, refused.body);
    EXPECT_STREQ(e.what(), "the service answered 401 Unauthorized: unknown API key (check the API key)");
  }

  vk::http::Response broken;
  broken.status = 502;
  // The body is not JSON and the reason is left empty, so the message must end right after the
  // status, with no stray space or colon.
  broken.body = "<html>";
  try {
    check_status(broken);
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_STREQ(e.what(), "the service answered 502");
  }

  vk::http::Response not_json;
  // decode_reply does not look at the status, so a 200 does not help a body that is not JSON.
  not_json.status = 200;
  not_json.body = "nope";
  EXPECT_THROW(decode_reply(not_json), vk::JsonDecodeError);
  not_json.body = R"({"url": "u"})";
  EXPECT_EQ(decode_reply(not_json)["url"], "u");
}

TEST(HostedReplies, MessagesNeverQuoteTheKeySent) {
  struct Case {
    std::string text, key, expected;
  } cases[] = {
      {"invalid API key vk_live_SECRET123", "vk_live_SECRET123", "invalid API key [API key]"},
      {"k1=abcdefgh, k2=abcdefgh.", "abcdefgh", "k1=[API key], k2=[API key]."},
      {"the key revoked", "key", "the key revoked"},  // too short to tell from a word
      {"nothing here", "", "nothing here"},
      {"[API key]x and API key]", "API key]", "[[API key]x and [API key]"},  // the mark itself is not searched again
  };
  // "abcdefgh" has exactly MIN_REDACTED_KEY characters and is the shortest key here that is
  // replaced. In the last row the key is found at index 1, the search goes on at 1 + 9 = 10, and
  // the second occurrence is still found.
  for (const auto& c : cases) EXPECT_EQ(without_key(c.text, c.key), c.expected) << c.text;

  const std::string key = "vk_live_SECRET123";
  vk::http::Response echoed;
  echoed.status = 403;
  echoed.reason = "Forbidden";
  echoed.body = R"({"error": "key vk_live_SECRET123 is revoked"})";
  try {
    // The body holds the key once, but the error carries it twice, in its message and in its copy
    // of the body, so both are checked.
    check_status(echoed, key);
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_STREQ(e.what(), "the service answered 403 Forbidden: key [API key] is revoked (check the API key)");
    EXPECT_EQ(e.body, R"({"error": "key [API key] is revoked"})");
  }
  echoed.status = 200;
  // The text has an opening quote and no closing one, so parsing fails while it is reading the
  // key.
  echoed.body = R"("vk_live_SECRET123)";  // the parser quotes what it read last
  try {
    decode_reply(echoed, key);
    FAIL() << "no error";
  } catch (const vk::JsonDecodeError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    // The check above would also pass if the parser quoted nothing; this one proves that the key
    // was there and was replaced.
    EXPECT_NE(std::string(e.what()).find("[API key]"), std::string::npos) << e.what();
  }
}

TEST(HostedReplies, HostileErrorRepliesGiveAnErrorNotACrash) {
  // 100,000 levels of nesting in an error body, and a reason phrase that is not UTF-8.
  vk::http::Response deep;
  deep.status = 503;
  deep.reason = "Down \xff\xfe";
  // The brackets balance, so the text is valid JSON apart from its depth, and only the depth limit
  // can refuse it.
  deep.body = std::string(100000, '[') + std::string(100000, ']');
  try {
    check_status(deep);
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    // Each of the two invalid bytes becomes one U+FFFD. The unreadable body adds nothing and must
    // not replace the status error with a parse error.
    EXPECT_STREQ(e.what(), "the service answered 503 Down \uFFFD\uFFFD");
    EXPECT_EQ(e.reason, "Down \uFFFD\uFFFD");
  }
  deep.status = 200;
  // Here the body is the result itself, so the failure that check_status swallows has to reach the
  // caller.
  EXPECT_THROW(decode_reply(deep), vk::JsonDecodeError);
}

TEST(HostedReplies, DecodedRepliesNeverHoldTheKeySent) {
  // The "/" lets JSON spell the key with "\/", a form that is only recognised once the text is
  // decoded.
  const std::string key = "vk_live_SECRET/123";
  vk::http::Response echoed;
  echoed.status = 422;
  // The key as sent, escaped ("\/") and as an object key, deep inside the detail.
  echoed.body =
      R"({"detail": [{"input": {"X-Veldmoran-Key": "vk_live_SECRET\/123"}, "msg": "bad vk_live_SECRET/123"}],)"
      R"( "vk_live_SECRET/123": 1})";
  const Json reply = decode_reply(echoed, key);
  // Searching the whole tree as text also covers places that the lines below do not name.
  EXPECT_EQ(vk::json::dump(reply).find("SECRET"), std::string::npos) << vk::json::dump(reply);
  EXPECT_EQ(reply["detail"][0]["input"]["X-Veldmoran-Key"], "[API key]");
  EXPECT_EQ(reply["detail"][0]["msg"], "bad [API key]");
  // The member is now found under the redacted name, with its number untouched.
  EXPECT_EQ(reply["[API key]"], 1);
  EXPECT_EQ(decode_reply(echoed, "")["detail"][0]["msg"], "bad vk_live_SECRET/123") << "no key sent, nothing to hide";
}

}  // namespace
