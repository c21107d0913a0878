// Where the service API key is kept: the platform's credential store (the Secret
// Service on Linux, through QtKeychain). An unavailable store reads as an empty entry;
// failed writes and deletes are ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QObject;

namespace vk::studio {

// What a key store answered: the key ("" when there is none), and when it could not
// answer, why (refused, unavailable, no answer in time); "" when it did answer.
struct KeyReading {
  std::string key;
  std::string problem;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key, or "" when there is none or the store cannot be reached.
  virtual std::string read() = 0;
  // Whether reading may keep the caller waiting (a locked keyring asks its user first).
  virtual bool slow() const { return false; }
  // Reads without waiting: `done` runs on the UI thread with the answer, unless `context`
  // is gone by then. A store that answers at once calls it before returning.
  virtual void read_then(QObject* context, std::function<void(KeyReading)> done) {
    (void)context;
    done(KeyReading{read(), ""});
  }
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
