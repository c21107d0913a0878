// The hosted service's replies as a hostile peer could send them: any status, reason
// phrase and body, through the status check, the validation-failed record and the
// decoding. Whatever comes, the result is an error with a valid UTF-8 message, or a value
// the JSON writer takes; neither ever holds the key that was sent.
//
// Input: two bytes of status, one byte of reason length, the reason, then the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vk/errors.h"
#include "vk/hosted/service.h"
#include "vk/json.h"
#include "vk/text.h"

namespace {

constexpr std::string_view kKey = "vk_live_FUZZKEY1";

void check_text(const std::string& text) {
  if (!vk::text::is_valid_utf8(text)) __builtin_trap();
  if (text.find(kKey) != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  vk::http::Response response;
  response.status = (data[0] << 8 | data[1]) % 600;
  const size_t reason_length = std::min<size_t>(data[2], size - 3);
  response.reason.assign(reinterpret_cast<const char*>(data + 3), reason_length);
  response.body.assign(reinterpret_cast<const char*>(data + 3 + reason_length), size - 3 - reason_length);
  for (const char* method : {"GET", "POST"}) {
    try {
      const vk::json::Json value = vk::hosted::interpret_reply(method, response, kKey);
      check_text(vk::json::dump(value));  // throws for anything the writer refuses
    } catch (const vk::HttpStatusError& e) {
      check_text(e.what());
      check_text(e.reason);
      if (e.body.find(kKey) != std::string::npos) __builtin_trap();
    } catch (const vk::JsonDecodeError& e) {
      check_text(e.what());
    }
  }
  return 0;
}
