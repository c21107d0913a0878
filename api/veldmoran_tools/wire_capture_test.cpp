// Every byte the client sends during a remember and a recall, caught on the wire: none
// of the secrets the memory protects may be among them.
#include <gtest/gtest.h>

#include "vk/json.h"
#include "vk/testing/tools/service_fixture.h"
#include "vk/testing/tools/wire_proxy.h"
#include "vk/text.h"
#include "vk/tools/client.h"

namespace vk::tools {
namespace {

using vk::json::Json;

// The forms a text could take on the wire: raw UTF-8, and inside a JSON string.
std::vector<std::string> wire_forms(const std::string& s) {
  std::string escaped = vk::json::dump(Json(s));
  return {s, escaped.substr(1, escaped.size() - 2)};
}

class WireCaptureTest : public testing::ServiceTest {};

TEST_F(WireCaptureTest, NoPassphraseTextTitleOrLogicalIdLeavesTheMachine) {
  const std::string passphrase = "sapphire-otter-91";
  const std::string text =
      "Quarterly Mürrenbach figures: revenue rose 12%, Ørsted deal closed.\n"
      "Next steps — hire Castellanos, renegotiate Vintermark.";
  const std::string title = "Boardroom Kestrel";
  const std::string logical_id = "minutes-ravenholt";
  const std::string query = "renegotiate Vintermark";

  testing::WireProxy proxy(server_->port());
  {
    VeldmoranToolClient c(proxy.base_url(), 10.0, testing::kKey, passphrase);
    c.dispatch("remember", {{"text", text}, {"title", title}, {"id", logical_id}});
    Json found = c.dispatch("recall", {{"query", query}});
    ASSERT_EQ(found["matches"].size(), 1u);
    EXPECT_EQ(found["matches"][0]["passage"], query);
  }
  std::string wire = proxy.sent();
  ASSERT_NE(wire.find("POST /v1/mem"), std::string::npos) << "the capture saw the memory traffic";
  ASSERT_NE(wire.find(testing::kKey), std::string::npos) << "the capture saw the key header";

  std::vector<std::string> secrets = {passphrase, text, title, logical_id, query};
  for (const std::string& phrase : {text, title, logical_id}) {
    for (auto token : vk::text::tok(phrase)) {
      if (vk::text::code_point_count(token) >= 6)
        secrets.emplace_back(token);  // shorter ones could occur in Base64 by chance
    }
  }
  for (const std::string& secret : secrets) {
    for (const std::string& form : wire_forms(secret)) {
      EXPECT_EQ(wire.find(form), std::string::npos) << "found on the wire: " << form;
    }
  }
}

}  // namespace
}  // namespace vk::tools
