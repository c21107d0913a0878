// Error types shared by every library. Each carries a message a user can act on;
// the type tells callers what kind of failure it was.
#pragma once

#include <stdexcept>
#include <string>

namespace vk {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A caller passed a value the operation cannot accept.
struct InvalidArgument : Error {
  using Error::Error;
};

// A required member of a map (JSON object, arguments) is absent; `key` names it.
struct KeyMissing : Error {
  explicit KeyMissing(std::string k) : Error("missing key: " + k), key(std::move(k)) {}
  KeyMissing(std::string k, const std::string& message) : Error(message), key(std::move(k)) {}
  std::string key;
};

// A file-system operation failed; the message names the file.
struct FileError : Error {
  using Error::Error;
};

// Text that is not valid JSON (or not valid in the encoding required).
struct JsonDecodeError : Error {
  using Error::Error;
};

// The request never got a complete reply: no connection, a name that does not resolve,
// a dropped connection. `sent` tells whether the request had gone out.
struct TransportError : Error {
  TransportError(const std::string& message, bool was_sent) : Error(message), sent(was_sent) {}
  bool sent;
};

// No data within the time limit (while connecting or while waiting for the reply).
struct TimeoutError : TransportError {
  using TransportError::TransportError;
};

// The server answered with a status outside 200..299.
struct HttpStatusError : Error {
  HttpStatusError(long code, std::string reason_phrase, std::string reply_body, const std::string& message)
      : Error(message), status(code), reason(std::move(reason_phrase)), body(std::move(reply_body)) {}
  long status;
  std::string reason;
  std::string body;
};

// The user asked to stop (a StopSignal) before the operation was done.
struct Stopped : Error {
  using Error::Error;
};

// Sealed data whose authentication tag does not verify (wrong key or altered data).
struct AuthenticationError : Error {
  using Error::Error;
};

}  // namespace vk
