// Error messages of the HTTP client name the server and never carry what may be secret
// in a request: a header value, the path and query of a signed URL, a user name and
// password in the URL. Every failure kind is tried.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "vk/errors.h"
#include "vk/http.h"
#include "vk/testing/common/raw_peer.h"

namespace {

using vk::http::testing::free_port;
using vk::http::testing::RawPeer;
using vk::http::testing::write_all;

// Every secret below contains this, so one search finds any of them.
constexpr const char* kMark = "SECRET";

// The URL forms a secret may take, around an authority ("127.0.0.1:port").
std::vector<std::string> secret_urls(const std::string& authority) {
  return {
      "http://" + authority + "/files/model.gguf?expires=99&sig=SECRETsig",
      "http://" + authority + "/SECRETpath/x",
      "http://" + authority + "/x#SECRETfragment",
      "http://user:SECRETpassword@" + authority + "/x",
      "http://SECRETuser@" + authority + "/x",
      "http://" + authority + "?sig=SECRETnoslash@x",
      // Malformed: the client refuses them, and the message still names no more than
      // the server.
      "http://" + authority + "\\SECRETbackslash?sig=SECRETsig",
      "http://" + authority + ";SECRETsemicolon/x",
      "http://" + authority + " SECRETblank/x",
  };
}

std::string message_of(vk::http::Client& client, const vk::http::Request& request) {
  try {
    client.send(request);
  } catch (const vk::Error& e) {
    return e.what();
  }
  return "";
}

TEST(HttpSecrecy, FailureMessagesNameTheServerAndNothingSecret) {
  RawPeer silent_close([](int) {});
  RawPeer short_body([](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); });
  RawPeer garbage([](int fd) { write_all(fd, "this is no HTTP at all\r\n\r\n"); });
  RawPeer stall([](int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);  // silent until the client gives up and hangs up
  });
  struct Case {
    const char* what;
    std::string authority;
    long stall_s;
    size_t urls;  // how many of the URL forms; each stall costs a second
  } cases[] = {
      {"connection refused", "127.0.0.1:" + std::to_string(free_port()), 5, 99},
      {"closed without a reply", silent_close.authority(), 5, 99},
      {"body cut short", short_body.authority(), 5, 99},
      {"not HTTP", garbage.authority(), 5, 99},
      {"stalled", stall.authority(), 1, 1},
  };
  vk::http::Client client;
  for (const Case& c : cases) {
    auto urls = secret_urls(c.authority);
    urls.resize(std::min(urls.size(), c.urls));
    for (const std::string& url : urls) {
      vk::http::Request request;
      request.url = url;
      request.headers = {{"X-Veldmoran-Key", "vk_live_SECRET123"}, {"Authorization", "Bearer SECRETbearer"}};
      request.stall_timeout_s = c.stall_s;
      std::string message = message_of(client, request);
      ASSERT_FALSE(message.empty()) << c.what << ": " << url << " gave no error";
      EXPECT_EQ(message.find(kMark), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << c.what << ": the server is named: " << message;
    }
  }
}

}  // namespace
