// Memory dialect benchmarks, each against a named peer measured in the same run.
//
//   vk-bench-dialect [--runs N]
//
// construct: Dialect(passphrase, salt) -- one 200,000-iteration PBKDF2 and two HKDFs --
//            against one OpenSSL PKCS5_PBKDF2_HMAC call for 32 bytes with the same
//            iterations. Best of --runs (default 5) each, alternating.
// encode:    encode of a 20,000-character text, in tokens per second, against the same
//            work written plainly on OpenSSL's one-shot calls: HMAC() per token and one
//            EVP AES-256-GCM seal (fresh nonce) per distinct token.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "vk/dialect/dialect.h"
#include "vk/text.h"
#include "vk/version.h"

namespace {

double seconds_of(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 20,000 code points of prose-like text: a Zipf-distributed vocabulary of 3,000 made-up
// words (some with non-ASCII letters), punctuation and whitespace runs, so that about a
// fifth of the tokens are distinct, as in real notes.
std::string sample_text(size_t chars) {
  const char* syllables[] = {"ka", "ri", "mo", "ten", "sel", "ü", "va", "dor", "é", "qui", "lan", "数", "st", "or"};
  const char* gaps[] = {" ", " ", " ", ", ", ". ", "\n", "  ", " — ", "\t"};
  std::mt19937 rng(42);
  std::vector<std::string> vocabulary;
  std::vector<double> weights;
  for (int i = 0; i < 3000; ++i) {
    std::string word;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) word += syllables[rng() % std::size(syllables)];
    vocabulary.push_back(word);
    weights.push_back(1.0 / (i + 1));
  }
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::string text;
  while (vk::text::code_point_count(text) < chars) {
    text += vocabulary[pick(rng)];
    text += gaps[rng() % std::size(gaps)];
  }
  return vk::text::first_code_points(text, chars);
}

// The peer: the cryptographic work of encode, written plainly on OpenSSL.
size_t openssl_encode(const std::vector<std::string_view>& tokens, const unsigned char* k_tok,
                      const unsigned char* k_srf) {
  size_t sealed_bytes = 0;
  std::unordered_set<std::string_view> seen;
  unsigned char mac[32];
  unsigned int mac_len = 0;
  std::string out;
  for (std::string_view t : tokens) {
    HMAC(EVP_sha256(), k_tok, 32, reinterpret_cast<const unsigned char*>(t.data()), t.size(), mac, &mac_len);
    if (!seen.insert(t).second) continue;
    unsigned char nonce[12], tag[16];
    RAND_bytes(nonce, sizeof nonce);
    out.resize(t.size() + 16);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k_srf, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    sealed_bytes += t.size() + 28;
  }
  return sealed_bytes;
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-dialect [--runs N]\n"
    "Times the memory dialect (construction, encoding) against the same work on OpenSSL's own calls.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-dialect", kUsage)) return 0;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: vk-bench-dialect [--runs N]\n");
      return 2;
    }
  }
  const std::string passphrase = "correct horse battery staple";
  const std::string salt(16, '\x2a');

  // ---- construct ----
  double ours = 1e9, peer = 1e9;
  unsigned char master[32];
  for (int r = 0; r < runs; ++r) {
    ours = std::min(ours, seconds_of([&] { vk::dialect::Dialect d(passphrase, salt); }));
    peer =
        std::min(peer, seconds_of([&] {
                   PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                     static_cast<int>(vk::dialect::PBKDF2_ITERS), EVP_sha256(), 32, master);
                 }));
  }
  std::printf("construct  Dialect %.1f ms   PKCS5_PBKDF2_HMAC(200000, 32 bytes) %.1f ms   ratio %.3f\n", ours * 1e3,
              peer * 1e3, ours / peer);

  // ---- encode ----
  vk::dialect::Dialect dialect(passphrase, salt);
  const std::string text = sample_text(20000);
  const auto tokens = vk::text::tok(text);
  std::unordered_set<std::string_view> distinct(tokens.begin(), tokens.end());
  unsigned char k_tok[32], k_srf[32];
  RAND_bytes(k_tok, 32);
  RAND_bytes(k_srf, 32);
  const int reps = 20;
  double enc = 1e9, base = 1e9;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    enc = std::min(enc, seconds_of([&] {
                          for (int k = 0; k < reps; ++k) sink += dialect.encode(text).seq.size();
                        }) / reps);
    base = std::min(base, seconds_of([&] {
                            for (int k = 0; k < reps; ++k) sink += openssl_encode(tokens, k_tok, k_srf);
                          }) / reps);
  }
  std::printf(
      "encode     %zu chars, %zu tokens, %zu distinct: %.2f ms = %.2f M tokens/s   "
      "plain OpenSSL %.2f ms = %.2f M tokens/s   ratio %.2f\n",
      vk::text::code_point_count(text), tokens.size(), distinct.size(), enc * 1e3, tokens.size() / enc / 1e6,
      base * 1e3, tokens.size() / base / 1e6, enc / base);
  return sink == 0;
}
