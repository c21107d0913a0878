// Test-only: the stand-in service on loopback, recording every request, with helpers to
// read what arrived.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vk/http.h"
#include "vk/orvane_local/server.h"

namespace vk::tools::testing {

inline constexpr const char* kKey = "test-key-7f3a";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Gives -1 for a character that is not a hexadecimal digit, which form_decode uses to tell an
// escape from a plain "%".
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XY" a byte.
inline std::string form_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape that is cut short or malformed, such
      // as "%4" at the end, falls to the last branch and stays as it is.
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline QueryPairs parse_query(const std::string& query) {
  QueryPairs pairs;
  // Without this an empty query would give one pair of empty strings, since the loop below runs at
  // least once.
  if (query.empty()) return pairs;
  size_t start = 0;
  // The bound includes size() so that a trailing "&" still yields its empty part: "a=1&" gives
  // ("a", "1") and ("", "").
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Only the
    // first "=" divides: "a=b=c" gives "a" and "b=c".
    pairs.emplace_back(form_decode(part.substr(0, eq)),
                       eq == std::string::npos ? "" : form_decode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return pairs;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::orvane_local::Config config;
    config.keys = {kKey, "second-key"};
    config.spaces = {"pubmed", "arxiv"};
    config.record_requests = true;
    // A derived fixture's override takes effect here because SetUp runs after construction is
    // complete.
    config.recall_context_tokens = context_tokens();
    server_ = std::make_unique<vk::orvane_local::Server>(std::move(config));
    server_->start();
    wait_until_serving();
  }

  // A server stopped before its thread begins to serve never stops; one answered request
  // proves the thread is serving.
  void wait_until_serving() {
    vk::http::Client probe;
    vk::http::Request request;
    request.url = server_->base_url() + "/";
    probe.send(request);
    // Drops the probe from the record, so count() starts at zero for the test's own requests.
    server_->clear_requests();
  }
  void TearDown() override { server_->stop(); }

  virtual size_t context_tokens() const { return 0; }

  std::vector<vk::orvane_local::RecordedRequest> requests() const { return server_->requests(); }
  vk::orvane_local::RecordedRequest last() const {
    auto all = server_->requests();
    if (all.empty()) throw std::runtime_error("no request arrived");
    return all.back();
  }
  size_t count() const { return server_->requests().size(); }
  std::string url() const { return server_->base_url(); }

  std::unique_ptr<vk::orvane_local::Server> server_;
};

}  // namespace vk::tools::testing
