// Eight independent HMAC-SHA256 chains at once in AVX2 lanes: the inner loop of PBKDF2,
// where every step hashes exactly one 32-byte value under the same keyed states.
#pragma once

#include <cstdint>

namespace vk::tsk::detail {

// Whether this CPU runs the eight-lane kernel.
bool have_hmac_x8();

// For each lane: `u` holds U_1 as eight big-endian words and `t` the running XOR. Runs
// `rounds` further steps U = HMAC(U), t ^= U, from the keyed inner and outer states
// (the SHA-256 state words after absorbing the padded key).
void hmac_iterate_x8(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8][8], uint32_t t[8][8],
                     unsigned rounds);

}  // namespace vk::tsk::detail
