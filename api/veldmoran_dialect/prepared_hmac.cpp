/*
 * Computes HMAC-SHA256 from two digest contexts that have already absorbed the padded key. The
 * constructor fills them once, and mac copies each in turn into a working context, so the stored
 * ones stay unchanged between messages.
 */
#include "prepared_hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "vk/errors.h"

namespace vk::dialect {
namespace {

constexpr size_t kBlock = 64;  // SHA-256 block size

// These OpenSSL calls return 1 on success; anything else becomes an exception.
void check(int ok, const char* what) {
  if (ok != 1) throw vk::Error(std::string("HMAC-SHA256: ") + what + " failed");
}

struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(p); }
};

}  // namespace

// OpenSSL's free functions accept null, so a State that was only partly filled when a constructor
// threw is still released properly.
struct PreparedHmac::State {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* inner = nullptr;  // after absorbing key XOR ipad
  EVP_MD_CTX* outer = nullptr;  // after absorbing key XOR opad
  ~State() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_free(md);
  }
};

PreparedHmac::PreparedHmac(std::string_view key) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  s.inner = EVP_MD_CTX_new();
  s.outer = EVP_MD_CTX_new();
  if (!s.md || !s.inner || !s.outer) throw vk::Error("HMAC-SHA256: OpenSSL has no SHA-256");

  unsigned char block[kBlock] = {};
  // HMAC needs a key of exactly one block. A longer key is replaced by its 32-byte digest, and in
  // both cases the rest of the block stays zero.
  if (key.size() > kBlock) {
    unsigned int n = 0;
    check(EVP_Digest(key.data(), key.size(), block, &n, s.md, nullptr), "key digest");
  } else {
    std::copy(key.begin(), key.end(), block);
  }
  unsigned char pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  check(EVP_DigestInit_ex(s.inner, s.md, nullptr), "init");
  check(EVP_DigestUpdate(s.inner, pad, kBlock), "update");
  // Reuses pad but starts from block again, so block must stay intact until both pads are made.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  check(EVP_DigestInit_ex(s.outer, s.md, nullptr), "init");
  check(EVP_DigestUpdate(s.outer, pad, kBlock), "update");
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

PreparedHmac::PreparedHmac(const PreparedHmac& other) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.md = other.state_->md;
  // Both States free md, so the copy needs its own reference.
  EVP_MD_up_ref(s.md);
  s.inner = EVP_MD_CTX_new();
  s.outer = EVP_MD_CTX_new();
  if (!s.inner || !s.outer) throw vk::Error("HMAC-SHA256: out of memory");
  check(EVP_MD_CTX_copy_ex(s.inner, other.state_->inner), "copy");
  check(EVP_MD_CTX_copy_ex(s.outer, other.state_->outer), "copy");
}

// Defined here because the unique_ptr can delete State only where State is complete.
PreparedHmac::~PreparedHmac() = default;

std::array<uint8_t, 32> PreparedHmac::mac(std::string_view data) const {
  std::array<uint8_t, 32> out{};
  unsigned char inner_digest[32];
  unsigned int n = 0;
  // One context per thread, reused between calls, so concurrent calls share only the stored
  // contexts, which they read.
  thread_local MdCtx work;
  if (!work.p) throw vk::Error("HMAC-SHA256: out of memory");
  check(EVP_MD_CTX_copy_ex(work.p, state_->inner), "copy");
  check(EVP_DigestUpdate(work.p, data.data(), data.size()), "update");
  check(EVP_DigestFinal_ex(work.p, inner_digest, &n), "final");
  // Overwrites the finished inner hash with the outer start state; the inner result survives in
  // inner_digest and becomes the outer message.
  check(EVP_MD_CTX_copy_ex(work.p, state_->outer), "copy");
  check(EVP_DigestUpdate(work.p, inner_digest, sizeof inner_digest), "update");
  check(EVP_DigestFinal_ex(work.p, out.data(), &n), "final");
  return out;
}

}  // namespace vk::dialect
