/*
 * Wraps OpenSSL's hashing, key derivation, random and AES-256-GCM calls behind functions that take
 * string views and return byte containers. Failures become exceptions: bad sizes raise
 * InvalidArgument, a rejected sealed message raises AuthenticationError, and other OpenSSL
 * failures go through openssl_failure, which adds the library's own error text. The free functions
 * keep no state between calls. Sha256 is the exception: it owns a digest context from construction
 * to destruction, fed by update and closed by finish.
 */
#include "vk/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "vk/errors.h"

namespace vk::crypto {

namespace {

// Reports the oldest entry in OpenSSL's error queue, so an entry left behind by an earlier handled
// failure would be blamed here. With an empty queue the text is "unknown error".
[[noreturn]] void openssl_failure(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw Error(std::string(what) + " failed: " + buf);
}

// OpenSSL's calls used here return 1 for success; failure can be 0 or negative, so testing for
// non-zero would not do.
void check(int ok, const char* what) {
  if (ok != 1) openssl_failure(what);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Many OpenSSL lengths are int. 2^31 - 1 passes, while 2^31 throws here instead of turning into a
// negative length.
int as_int(size_t n, const char* what) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw InvalidArgument(std::string(what) + " is too long");
  return static_cast<int>(n);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

constexpr size_t kGcmTag = 16;
constexpr size_t kGcmNonce = 12;
constexpr size_t kAes256Key = 32;

// OpenSSL receives the key and nonce as bare pointers without lengths, so a short one would be
// read past its end. Both AEAD functions call this first.
void check_aead_sizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAes256Key) throw InvalidArgument("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kGcmNonce) throw InvalidArgument("AES-256-GCM needs a 12-byte nonce");
}

}  // namespace

std::string_view as_chars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string to_hex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High four bits first: 0xaf becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) openssl_failure("SHA-256 context");
  check(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr), "SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t n) {
  check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n), "SHA-256 update");
}

// Finalising ends the context and nothing here initialises it again, so call this once, after the
// last update.
Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len), "SHA-256 final");
  return d;
}

Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

// Comparing digests gives both sides the same 32 bytes whatever the input lengths, and
// CRYPTO_memcmp does not stop at the first difference. Equal digests stand for equal inputs
// because SHA-256 collisions are not practical to find.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  const Digest da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  // Only the key length needs as_int; HMAC takes the data length as size_t.
  if (!HMAC(EVP_sha256(), key.data(), as_int(key.size(), "HMAC key"), bytes_of(data), data.size(), d.data(), &len)) {
    openssl_failure("HMAC-SHA256");
  }
  return d;
}

Bytes pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations, size_t length) {
  if (iterations == 0) throw InvalidArgument("PBKDF2 needs at least one iteration");
  Bytes out(length);
  // The iteration count goes through as_int too, since an unsigned value above 2^31 - 1 would
  // reach OpenSSL as a negative number.
  check(PKCS5_PBKDF2_HMAC(password.data(), as_int(password.size(), "password"), bytes_of(salt),
                          as_int(salt.size(), "salt"), as_int(iterations, "iteration count"), EVP_sha256(),
                          as_int(length, "key length"), out.data()),
        "PBKDF2-HMAC-SHA256");
  return out;
}

Bytes hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) openssl_failure("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so this one can go at once. Releasing it
  // before the null check covers the failing path as well.
  EVP_KDF_free(kdf);
  if (!ctx) openssl_failure("HKDF context");
  char digest[] = "SHA256";
  // OpenSSL refuses a null pointer even for an empty input.
  static char empty[1] = {0};
  // The cast is needed because the parameter builders take non-const pointers; these inputs are
  // only read.
  auto bytes = [](std::string_view v) { return v.data() ? const_cast<char*>(v.data()) : empty; };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // HKDF yields at most 255 hash blocks, 8160 bytes for SHA-256; a longer request fails in the
  // derive call and throws.
  Bytes out(length);
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF-SHA256");
  return out;
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n > 0) check(RAND_bytes(out.data(), as_int(n, "random length")), "secure random");
  return out;
}

// Returns the ciphertext followed by the 16-byte tag: 6 bytes of plaintext give 22. The nonce is
// not included, so the caller must keep it for opening, and must not use it twice with the same
// key.
Bytes aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  check_aead_sizes(key, nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("AES-GCM context");
  // Initialised in two steps because the nonce length has to be set after the cipher is chosen and
  // before the nonce is read.
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "AES-GCM init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonce, nullptr), "AES-GCM nonce length");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)), "AES-GCM key");
  Bytes out(plaintext.size() + kGcmTag);
  int len = 0;
  // Skipped for empty input, leaving len at 0; the final step still produces a tag, so the result
  // is 16 bytes.
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &len, bytes_of(plaintext), as_int(plaintext.size(), "plaintext")),
          "AES-GCM encrypt");
  }
  int tail = 0;
  // GCM adds no padding, so this writes no bytes, but the tag can be read only after it.
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail), "AES-GCM final");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, out.data() + plaintext.size()), "AES-GCM tag");
  return out;
}

Bytes aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  check_aead_sizes(key, nonce);
  // Also keeps the subtraction below from wrapping around for inputs under 16 bytes.
  if (sealed.size() < kGcmTag) throw AuthenticationError("sealed data is shorter than its authentication tag");
  size_t body = sealed.size() - kGcmTag;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("AES-GCM context");
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "AES-GCM init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonce, nullptr), "AES-GCM nonce length");
  check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)), "AES-GCM key");
  // Plaintext is written here before the tag has been verified. It leaves the function only if the
  // final step succeeds; otherwise the throw discards it.
  Bytes out(body);
  int len = 0;
  if (body > 0) {
    check(EVP_DecryptUpdate(ctx.get(), out.data(), &len, bytes_of(sealed), as_int(body, "ciphertext")),
          "AES-GCM decrypt");
  }
  // Copied because the control call takes a non-const pointer, while sealed is read-only.
  std::string tag(sealed.substr(body));
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()), "AES-GCM tag");
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    // Empties the queue so that a later openssl_failure does not report this mismatch as its own
    // cause.
    ERR_clear_error();
    throw AuthenticationError("authentication failed: wrong key or altered data");
  }
  return out;
}

}  // namespace vk::crypto
