// VeldmoranToolClient: one tool call in, one request to the hosted service out, its
// decoded JSON reply back. The memory tools go through the encrypted dialect.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vk/dialect/dialect.h"
#include "vk/errors.h"
#include "vk/hosted/service.h"
#include "vk/http.h"
#include "vk/json.h"

namespace vk::tools {

// The client is asked for encrypted memory but holds no memory passphrase.
struct StateError : vk::Error {
  using vk::Error::Error;
};

inline constexpr std::string_view MISSING_PASSPHRASE_MESSAGE =
    "Set VELDMORAN_MEMORY_PASSPHRASE to use encrypted memory (remember/recall). It stays on your machine "
    "\u2014 lose it and the data is unrecoverable, by design.";

// Synchronous; used by one thread at a time. Owns one HTTP connection pool, reused by
// every call, closed by close() or at the end of the client's scope.
class VeldmoranToolClient {
 public:
  // Every argument defaults to the library setting of the same meaning (and the first
  // construction reads those settings, which may throw). Trailing "/" of the base URL are
  // removed. Sends nothing. Throws vk::InvalidArgument for a time-out that is not positive.
  explicit VeldmoranToolClient(std::optional<std::string> base_url = {}, std::optional<double> timeout = {},
                               std::optional<std::string> api_key = {},
                               std::optional<std::string> memory_passphrase = {});
  ~VeldmoranToolClient();
  VeldmoranToolClient(const VeldmoranToolClient&) = delete;
  VeldmoranToolClient& operator=(const VeldmoranToolClient&) = delete;

  // Closes the connections. Every later request throws vk::TransportError.
  void close();

  // One tool call. Throws vk::InvalidArgument "Unknown tool: {name}" for a name outside the
  // catalogue, vk::KeyMissing for a required argument that is absent, vk::InvalidArgument
  // for a count without an integer value (all before anything is sent), and the HTTP
  // errors of _get/_post. A POST refused with 422 returns the validation-failed record.
  vk::json::Json dispatch(const std::string& tool_name, const vk::json::Json& args = vk::json::Json::object());

  // GET base_url + path with `params` (an object, or null for none) as the query. A status
  // outside 200..299 throws vk::HttpStatusError; the body is decoded as JSON.
  vk::json::Json _get(const std::string& path, const vk::json::Json& params = nullptr);
  // POST base_url + path with `body` as JSON. Status 422 returns {"error":
  // "validation_failed", "detail": decoded body}; other error statuses throw as in _get.
  vk::json::Json _post(const std::string& path, const vk::json::Json& body);

  // The memory dialect, made on first use from the passphrase and the salt the service
  // keeps for this key. Throws StateError (MISSING_PASSPHRASE_MESSAGE) with nothing sent
  // when there is no passphrase; a failure leaves nothing behind, so the next call retries.
  const vk::dialect::Dialect& _dialect();

  const std::string base_url;
  const double timeout;
  const std::string api_key;
  const std::string memory_passphrase;

 private:
  vk::json::Json send(const vk::hosted::Call& call);
  vk::json::Json remember(const vk::json::Json& args);
  vk::json::Json recall(const vk::json::Json& args);

  std::unique_ptr<vk::dialect::Dialect> _dia;
  std::unique_ptr<vk::http::Client> _client;
  long timeout_s_;  // the time-out as the HTTP client takes it (0: none)
};

}  // namespace vk::tools
