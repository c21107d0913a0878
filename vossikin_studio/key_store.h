// Where the service API key is kept: the platform's credential store (the Secret
// Service on Linux, through QtKeychain). An unavailable store reads as an empty entry;
// failed writes and deletes are ignored.
#pragma once

#include <memory>
#include <string>

namespace vk::studio {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key, or "" when there is none or the store cannot be reached.
  virtual std::string read() = 0;
  // Replaces the stored key; failures are ignored.
  virtual void write(const std::string& key) = 0;
  // Deletes the entry (an absent one is fine); failures are ignored.
  virtual void remove() = 0;
};

// The entry's name in the credential store.
inline constexpr const char* KEY_STORE_SERVICE = "Veldmoran Kestrabel";
inline constexpr const char* KEY_STORE_ENTRY = "dovra-api-key";

// The platform's credential store. Every call waits (with the event loop running) for
// the store's answer, at most `timeout_ms`; it must be used on the UI thread.
std::unique_ptr<KeyStore> make_system_key_store(int timeout_ms = 5000);

// A store that keeps the key in memory only, for a session without a credential store.
class MemoryKeyStore : public KeyStore {
 public:
  std::string read() override { return key_; }
  void write(const std::string& key) override { key_ = key; }
  void remove() override { key_.clear(); }

 private:
  std::string key_;
};

}  // namespace vk::studio
