/*
 * Advances eight HMAC-SHA256 chains in step, with each 256-bit register holding the same state or
 * message word of all eight. The chains are loaded from row-per-lane arrays into registers, run
 * through an inner and an outer compression per round, and stored back in place. Because each
 * hashed value is 32 bytes behind a 64-byte key block already absorbed, one compression with
 * constant padding finishes each hash. Callers must check for CPU support before starting the
 * iteration.
 */
#include "sha256_x8.h"

#include <immintrin.h>

namespace vk::tsk::detail {

namespace {

// Constant i belongs to round i and is broadcast to all lanes, so the order is part of the hash.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Enables AVX2 for single functions, so the rest of the program needs no AVX2 build flag and can
// still run on CPUs without it.
#define VK_AVX2 __attribute__((target("avx2")))

// AVX2 has no 32-bit rotate, so two shifts are combined: for n = 7, right by 7 and left by 25.
VK_AVX2 inline __m256i rotr(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

// One SHA-256 compression in each lane: `state` (8 words per lane) from the broadcast
// starting state `init`, over the message words w[0..7] followed by the fixed padding of
// a 96-byte message (64 keyed bytes + 32 bytes).
VK_AVX2 inline void compress(const __m256i init[8], const __m256i msg[8], __m256i out[8]) {
  __m256i w[64];
  for (int i = 0; i < 8; ++i) w[i] = msg[i];
  // The message fills words 0 to 7, so the mandatory 1 bit of the padding opens word 8.
  w[8] = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  for (int i = 9; i < 15; ++i) w[i] = _mm256_setzero_si256();
  // The length counts the key block absorbed earlier as well: (64 + 32) * 8 = 768 bits. Its upper
  // half, word 14, stays zero.
  w[15] = _mm256_set1_epi32(768);
  for (int i = 16; i < 64; ++i) {
    const __m256i s0 =
        _mm256_xor_si256(_mm256_xor_si256(rotr(w[i - 15], 7), rotr(w[i - 15], 18)), _mm256_srli_epi32(w[i - 15], 3));
    const __m256i s1 =
        _mm256_xor_si256(_mm256_xor_si256(rotr(w[i - 2], 17), rotr(w[i - 2], 19)), _mm256_srli_epi32(w[i - 2], 10));
    w[i] = _mm256_add_epi32(_mm256_add_epi32(w[i - 16], s0), _mm256_add_epi32(w[i - 7], s1));
  }
  __m256i a = init[0], b = init[1], c = init[2], d = init[3], e = init[4], f = init[5], g = init[6], h = init[7];
  for (int i = 0; i < 64; ++i) {
    const __m256i big1 = _mm256_xor_si256(_mm256_xor_si256(rotr(e, 6), rotr(e, 11)), rotr(e, 25));
    // andnot inverts its first operand, so this takes bits of f where e is 1 and bits of g where e
    // is 0.
    const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
    const __m256i t1 = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(h, big1), _mm256_add_epi32(ch, w[i])),
                                        _mm256_set1_epi32(static_cast<int>(kRound[i])));
    const __m256i big0 = _mm256_xor_si256(_mm256_xor_si256(rotr(a, 2), rotr(a, 13)), rotr(a, 22));
    const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    const __m256i t2 = _mm256_add_epi32(big0, maj);
    // The variables move from h upwards so that each is read before it is overwritten; e in
    // particular needs the old d.
    h = g;
    g = f;
    f = e;
    e = _mm256_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm256_add_epi32(t1, t2);
  }
  out[0] = _mm256_add_epi32(init[0], a);
  out[1] = _mm256_add_epi32(init[1], b);
  out[2] = _mm256_add_epi32(init[2], c);
  out[3] = _mm256_add_epi32(init[3], d);
  out[4] = _mm256_add_epi32(init[4], e);
  out[5] = _mm256_add_epi32(init[5], f);
  out[6] = _mm256_add_epi32(init[6], g);
  out[7] = _mm256_add_epi32(init[7], h);
}

// Both arrays are updated in place: `u` ends with the last chain value and `t` with the XOR
// including it. The caller supplies the first value in both, so 200000 PBKDF2 iterations need
// 199999 rounds; zero rounds change nothing.
VK_AVX2 void iterate(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8][8], uint32_t t[8][8],
                     unsigned rounds) {
  __m256i in_state[8], out_state[8], cur[8], acc[8], mid[8];
  for (int j = 0; j < 8; ++j) {
    in_state[j] = _mm256_set1_epi32(static_cast<int>(inner[j]));
    out_state[j] = _mm256_set1_epi32(static_cast<int>(outer[j]));
    // Word j of every lane in one register.
    cur[j] = _mm256_setr_epi32(static_cast<int>(u[0][j]), static_cast<int>(u[1][j]), static_cast<int>(u[2][j]),
                               static_cast<int>(u[3][j]), static_cast<int>(u[4][j]), static_cast<int>(u[5][j]),
                               static_cast<int>(u[6][j]), static_cast<int>(u[7][j]));
    // setr places its first argument in the lowest lane, so chain k sits in lane k and the stores
    // below can index by lane.
    acc[j] = _mm256_setr_epi32(static_cast<int>(t[0][j]), static_cast<int>(t[1][j]), static_cast<int>(t[2][j]),
                               static_cast<int>(t[3][j]), static_cast<int>(t[4][j]), static_cast<int>(t[5][j]),
                               static_cast<int>(t[6][j]), static_cast<int>(t[7][j]));
  }
  for (unsigned r = 0; r < rounds; ++r) {
    // The inner digest must be complete before the outer hash takes it as its message. Separate
    // buffers hold the two, and `cur` then feeds the next round.
    compress(in_state, cur, mid);
    compress(out_state, mid, cur);
    for (int j = 0; j < 8; ++j) acc[j] = _mm256_xor_si256(acc[j], cur[j]);
  }
  // The aligned store used below faults on an address that is not a multiple of 32.
  alignas(32) uint32_t words[8];
  for (int j = 0; j < 8; ++j) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), cur[j]);
    for (int lane = 0; lane < 8; ++lane) u[lane][j] = words[lane];
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), acc[j]);
    for (int lane = 0; lane < 8; ++lane) t[lane][j] = words[lane];
  }
}

}  // namespace

// Asks the running CPU, not the build settings. When it returns false, hmac_iterate_x8 must not be
// called, as its instructions would be illegal there.
bool have_hmac_x8() { return __builtin_cpu_supports("avx2"); }

void hmac_iterate_x8(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8][8], uint32_t t[8][8],
                     unsigned rounds) {
  iterate(inner, outer, u, t, rounds);
}

}  // namespace vk::tsk::detail
