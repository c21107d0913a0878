/*
 * Turns text into keyed token ids plus sealed surfaces, and back. The constructor stretches the
 * passphrase into a master key and derives two keys from it: one drives the HMAC behind token and
 * document ids, the other seals and opens surfaces. encode and query_seq split text the same way,
 * so equal tokens give equal ids under one passphrase and salt, while reveal looks each id up and
 * opens its surface. pack_seq and unpack_seq need no key and only change how an id list is
 * written.
 */
#include "vk/dialect/dialect.h"

#include <algorithm>
#include <unordered_set>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/prepared_hmac.h"
#include "vk/text.h"

namespace vk::dialect {
namespace {

// The view borrows the array, so the key must outlive it.
std::string_view key_view(const std::array<uint8_t, 32>& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Keys must not linger in freed memory; volatile keeps the stores from being elided.
void wipe(void* data, size_t n) {
  auto* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) p[i] = 0;
}

// `from` must hold at least 32 bytes, since the length is not checked here.
void copy_key(const vk::crypto::Bytes& from, std::array<uint8_t, 32>& to) {
  std::copy_n(from.begin(), to.size(), to.begin());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Walks seq rather than the unordered map, which gives the output a stable order. An id in seq
// without a surface stays in "seq" but gets no "dict" entry.
json::Json to_json(const EncodedText& encoded) {
  json::Json dict = json::Json::object();
  for (const auto& tid : encoded.seq) {
    if (dict.contains(tid)) continue;
    auto it = encoded.dict.find(tid);
    if (it != encoded.dict.end()) dict[tid] = it->second;
  }
  return json::Json{{"seq", encoded.seq}, {"dict", std::move(dict)}};
}

Dialect::Dialect(std::string_view passphrase, std::string_view salt) : salt_(salt) {
  if (passphrase.empty()) throw vk::InvalidArgument("a memory passphrase is required");
  text::require_utf8(passphrase);
  vk::crypto::Bytes master = vk::crypto::pbkdf2_sha256(passphrase, salt, PBKDF2_ITERS, 32);
  std::string_view master_view = vk::crypto::as_chars(master);
  // No salt (RFC 5869's default of zeros). A literal, not {}: OpenSSL refuses a null salt pointer.
  constexpr std::string_view no_salt("", 0);
  vk::crypto::Bytes tok = vk::crypto::hkdf_sha256(master_view, no_salt, TOK_KEY_INFO, 32);
  vk::crypto::Bytes srf = vk::crypto::hkdf_sha256(master_view, no_salt, SRF_KEY_INFO, 32);
  k_tok_ = std::make_shared<const vk::crypto::PreparedHmac>(vk::crypto::as_chars(tok));
  copy_key(srf, k_srf_);
  // master_view points into master, so this wipe has to come after both derivations.
  wipe(master.data(), master.size());
  wipe(tok.data(), tok.size());
  wipe(srf.data(), srf.size());
}

// Each copy of a Dialect has its own surface key and clears it here, while the prepared token HMAC
// is shared between copies.
Dialect::~Dialect() { wipe(k_srf_.data(), k_srf_.size()); }

std::string Dialect::new_salt() { return std::string(vk::crypto::as_chars(vk::crypto::random_bytes(SALT_SIZE))); }

// Keeps the first `bytes` bytes of a 32-byte MAC, so `bytes` must not exceed 32.
std::string Dialect::hmac_hex(std::string_view data, size_t bytes) const {
  std::array<uint8_t, 32> mac = k_tok_->mac(data);
  return vk::crypto::to_hex(mac.data(), bytes);
}

// Hashes the surface whole, without splitting it, so the result matches an id from encode only
// when the surface is exactly one token.
std::string Dialect::tid(std::string_view surface) const {
  text::require_utf8(surface);
  return hmac_hex(surface, TID_BYTES);
}

std::string Dialect::doc_id(std::string_view logical_id) const {
  text::require_utf8(logical_id);
  std::string data = "doc:";
  data += logical_id;
  return hmac_hex(data, DOC_ID_BYTES);
}

// The random nonce makes two seals of one text differ. n bytes of text become n + 28 before
// Base64, so an empty text gives 28 bytes, or 40 characters.
std::string Dialect::seal(std::string_view text) const {
  text::require_utf8(text);
  vk::crypto::Bytes nonce = vk::crypto::random_bytes(NONCE_BYTES);
  vk::crypto::Bytes sealed = vk::crypto::aes256gcm_seal(key_view(k_srf_), vk::crypto::as_chars(nonce), text);
  std::string blob(vk::crypto::as_chars(nonce));
  blob += vk::crypto::as_chars(sealed);
  return base64_encode(blob);
}

std::string Dialect::open(std::string_view blob) const {
  std::string raw = base64_decode(blob);
  // Without this check the nonce and tag could not be cut out of a short blob. Exactly 28 bytes is
  // allowed and stands for an empty text.
  if (raw.size() < NONCE_BYTES + TAG_BYTES) {
    throw vk::AuthenticationError("sealed text failed authentication: too short to hold a nonce and a tag");
  }
  std::string_view view(raw);
  vk::crypto::Bytes plain =
      vk::crypto::aes256gcm_open(key_view(k_srf_), view.substr(0, NONCE_BYTES), view.substr(NONCE_BYTES));
  std::string text(vk::crypto::as_chars(plain));
  if (!text::is_valid_utf8(text)) throw DecodeError("sealed text opened to bytes that are not UTF-8");
  return text;
}

EncodedText Dialect::encode(std::string_view text) const {
  EncodedText out;
  std::vector<std::string_view> tokens = text::tok(text);
  out.seq.reserve(tokens.size());
  std::unordered_set<std::string_view> sealed_tokens;
  for (std::string_view token : tokens) {
    std::string id = hmac_hex(token, TID_BYTES);
    // A surface is sealed only at its token's first occurrence: "same same" gives three ids but
    // two seals. The id is copied into dict here, before the next line moves it away.
    if (sealed_tokens.insert(token).second) out.dict.emplace(id, seal(token));
    out.seq.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> Dialect::query_seq(std::string_view query) const {
  std::vector<std::string> seq;
  for (std::string_view token : text::tok(query)) seq.push_back(hmac_hex(token, TID_BYTES));
  return seq;
}

// Blanks are tokens too, so joining the surfaces needs no separator. A missing id or a failed open
// throws, and no partial passage is returned.
std::string Dialect::reveal(const std::vector<std::string>& tids, const SealedMap& sealed) const {
  std::string passage;
  for (const auto& id : tids) {
    auto it = sealed.find(id);
    if (it == sealed.end()) throw vk::KeyMissing(id, "the service's reply has no sealed surface for token id " + id);
    passage += open(it->second);
  }
  return passage;
}

std::string pack_seq(const std::vector<std::string>& seq) {
  std::string raw;
  raw.reserve(seq.size() * TID_BYTES);
  for (const auto& id : seq) {
    if (id.size() != 2 * TID_BYTES) {
      throw vk::InvalidArgument("token id '" + id + "' is not " + std::to_string(2 * TID_BYTES) + " hex digits");
    }
    // The length check above guarantees that i + 1 is in range. The digits "a" and "b" give 10 <<
    // 4 | 11, the byte 171.
    for (size_t i = 0; i < id.size(); i += 2) {
      int hi = hex_value(id[i]);
      int lo = hex_value(id[i + 1]);
      if (hi < 0 || lo < 0) throw vk::InvalidArgument("token id '" + id + "' is not hexadecimal");
      raw += static_cast<char>(hi << 4 | lo);
    }
  }
  return base64_encode(raw);
}

std::vector<std::string> unpack_seq(std::string_view blob) {
  std::string raw = base64_decode(blob);
  std::vector<std::string> seq;
  for (size_t i = 0; i < raw.size(); i += TID_BYTES) {
    // 18 bytes give a piece of 16 and one of 2. pack_seq would refuse the resulting 4-digit id.
    size_t n = std::min(TID_BYTES, raw.size() - i);
    seq.push_back(vk::crypto::to_hex(reinterpret_cast<const uint8_t*>(raw.data() + i), n));
  }
  return seq;
}

}  // namespace vk::dialect
