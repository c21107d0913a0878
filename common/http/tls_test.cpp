// Certificates are verified: a server with a self-signed certificate is refused, and no
// source file of the project turns verification off.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "vk/errors.h"
#include "vk/http.h"
#include "vk/testing/common/self_signed_https.h"

namespace {

namespace stdfs = std::filesystem;

// The wording comes from the TLS library, whose versions spell it with or without the hyphen, so
// both are accepted. Requiring "certificate" as well keeps other failures from passing.
bool names_the_untrusted_certificate(const std::string& message) {
  return message.find("certificate") != std::string::npos &&
         (message.find("self-signed") != std::string::npos || message.find("self signed") != std::string::npos);
}

TEST(HttpTls, ASelfSignedCertificateIsRefusedBeforeAnythingIsSent) {
  vk::http::testing::SelfSignedHttpsServer server;
  vk::http::Client client;
  for (const char* method : {"GET", "POST"}) {
    vk::http::Request request;
    request.method = method;
    request.url = server.base_url() + "/v1/ask?anchor=x";
    request.headers = {{"X-Veldmoran-Key", "vk_live_SECRET123"}};
    // Only the POST has a body, so both kinds of request are shown to stop at the handshake.
    if (request.method == "POST") request.body = "{}";
    try {
      client.send(request);
      ADD_FAILURE() << method << ": the untrusted server was accepted";
    } catch (const vk::TransportError& e) {
      EXPECT_TRUE(names_the_untrusted_certificate(e.what())) << e.what();
      EXPECT_FALSE(e.sent) << "the refusal comes in the handshake, before the request";
      // The key sent in the header above must not turn up in the error text.
      EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos);
    }
    // Streaming must refuse the server just as send() does.
    EXPECT_THROW(client.send_streaming(request, [](const char*, size_t) { return true; }), vk::TransportError);
  }
  // The server's own count backs up what the client claims through e.sent. It is read before
  // trusting_get() makes a request that is meant to succeed.
  EXPECT_EQ(server.requests(), 0);
  // The same server answers a client that trusts its certificate: the refusal above is
  // the verification, not a broken server.
  EXPECT_EQ(server.trusting_get("/"), 200);
}

// Forms that would turn certificate or host-name verification off, in any language the
// tree holds (C++, CMake, shell, Python). Built from pieces so this file does not match.
std::vector<std::regex> verification_switches() {
  // The optional part and the two endings cover peer and host checks, for the server and for a
  // proxy. The first pattern below joins this to a value of 0, 0L or false, so 1L and 2L do not
  // match; as \s also takes line breaks, a call split over lines is still found.
  const std::string curl_opt = std::string("CURLOPT_") + "(PROXY_)?SSL_VERIFY(PEER|HOST)";
  return {
      // curl_easy_setopt(h, OPTION, 0L), and the client's setopt<OPTION>(h, 0L)
      std::regex(curl_opt + R"((\s*,|\s*>\s*\(\s*\w+\s*,)\s*(0[lL]?|false|FALSE)\b)"),
      std::regex(std::string("SSL_VERIFY_") + "NONE"),
      std::regex(std::string("enable_server_certificate_") + R"(verification\s*\(\s*false)"),
      std::regex(std::string("Verify") + "None|" + "ignore" + "SslErrors"),
      std::regex(std::string("--") + "insecure|" + "--no-check-" + "certificate|" + R"(\bcurl\s+(-\w+\s+)*-k\b)"),
      std::regex(std::string("verify") + R"(\s*=\s*False)"),
      std::regex(std::string("GIT_SSL_") + "NO_VERIFY|" + "PYTHONHTTPS" + "VERIFY"),
  };
}

bool is_scanned(const stdfs::path& path) {
  static const std::vector<std::string> extensions = {".cpp", ".cc", ".c", ".h", ".hpp", ".cmake", ".sh", ".py", ".in"};
  std::string name = path.filename().string();
  if (name == "CMakeLists.txt") return true;
  std::string ext = path.extension().string();
  if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) return true;
  // Extension-less scripts.
  std::string parent = path.parent_path().filename().string();
  // Only the direct parent counts: scripts/deploy is scanned, scripts/lib/deploy is not.
  return ext.empty() && (parent == "scripts" || parent == ".ci" || parent == "setup.d");
}

// Tests the patterns themselves, since a pattern that matched nothing would let the scan of the
// tree below pass without meaning.
TEST(HttpTls, TheScanKnowsTheFormsThatSwitchVerificationOff) {
  const auto switches = verification_switches();
  auto caught = [&](const std::string& line) {
    return std::any_of(switches.begin(), switches.end(),
                       [&](const std::regex& r) { return std::regex_search(line, r); });
  };
  // Joined at run time like the samples below, because the tree scan reads this file too and would
  // report a complete form.
  const std::string peer = std::string("CURLOPT_SSL_") + "VERIFYPEER";
  const std::string host = std::string("CURLOPT_SSL_") + "VERIFYHOST";
  for (const std::string& bad : {
           "curl_easy_setopt(h, " + peer + ", 0L);",
           "curl_easy_setopt(h, " + host + ",0);",
           "setopt<" + peer + ">(h, 0L);",
           "setopt<" + host + "> (handle, false);",
           "curl_easy_setopt(h, CURLOPT_PROXY_SSL_" + std::string("VERIFYPEER, false);"),
           "SSL_CTX_set_verify(ctx, SSL_VERIFY_" + std::string("NONE, nullptr);"),
           "cli.enable_server_certificate_" + std::string("verification(false);"),
           "socket->ignore" + std::string("SslErrors();"),
           "curl -fsS -" + std::string("k https://example.org"),
           "wget --no-check-" + std::string("certificate URL"),
           "requests.get(url, verify" + std::string("=False)"),
       }) {
    EXPECT_TRUE(caught(bad)) << bad;
  }
  // The last sample is wrapped in std::string because a braced list in a range-for needs elements
  // of a single type.
  for (const std::string& good : {"curl_easy_setopt(h, " + peer + ", 1L);", "curl_easy_setopt(h, " + host + ", 2L);",
                                  "setopt<" + peer + ">(h, 1L);", std::string("curl -fsSL https://example.org")}) {
    EXPECT_FALSE(caught(good)) << good;
  }
}

TEST(HttpTls, NoSourceFileSwitchesVerificationOff) {
  const stdfs::path root = VK_SOURCE_DIR;
  const auto switches = verification_switches();
  size_t scanned = 0;
  bool saw_the_client = false;
  std::vector<std::string> offenders;
  // An explicit iterator instead of a range-for, as skipping a directory needs a call on the
  // iterator itself.
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path& p = it->path();
    std::string name = p.filename().string();
    if (it->is_directory()) {
      bool top = p.parent_path() == root;
      // rfind(x, 0) == 0 tests for a prefix. Names starting with "build" are skipped only directly
      // under the root, so a deeper tools/builders would still be scanned; the other names are
      // skipped at any depth.
      if (name == ".git" || (top && name.rfind("build", 0) == 0) || name == "seeds" || name.rfind("corpus", 0) == 0) {
        it.disable_recursion_pending();
      }
      continue;
    }
    // The order matters: file_size() is asked only of regular files, as it may throw for others.
    // Files over 4 MiB (4,194,304 bytes) are passed over.
    if (!it->is_regular_file() || !is_scanned(p) || it->file_size() > (4u << 20)) continue;
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A named string, because the match results below point into it.
    const std::string content = text.str();
    ++scanned;
    if (p == root / "common/http/http.cpp") {
      saw_the_client = true;
      // Compares exact text, so even a change of spacing in that call fails here and has to be
      // followed in this test.
      EXPECT_NE(content.find("setopt<CURLOPT_SSL_VERIFYPEER>(h, 1L)"), std::string::npos)
          << "the client asks for peer checks";
      EXPECT_NE(content.find("setopt<CURLOPT_SSL_VERIFYHOST>(h, 2L)"), std::string::npos)
          << "the client asks for name checks";
    }
    for (const auto& pattern : switches) {
      std::smatch m;
      // Reports the first match of each pattern in a file, so one file can appear several times
      // but not once per occurrence.
      if (std::regex_search(content, m, pattern)) offenders.push_back(p.string() + ": " + m.str());
    }
  }
  EXPECT_TRUE(saw_the_client) << "the scan did not reach common/http/http.cpp";
  // With a wrong root the list of offenders would be empty and look like success; this count and
  // the check above rule that out.
  EXPECT_GT(scanned, 100u) << "the scan read too few files to mean anything";
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace
