// A large synthetic shard for the benchmarks: Zipf-distributed words over a vocabulary
// of a given size (every entry used), single-token separators, and a set of rare words
// of fixed frequency, each followed by a common word in only a few places.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vk::bench {

struct SyntheticShardSpec {
  uint64_t tokens = 20'000'000;
  uint64_t symbols = 1'000'000;
  uint64_t documents = 10'000;
  uint32_t rare_words = 200;  // words of `rare_count` occurrences each
  uint32_t rare_count = 1'000;
  uint32_t phrase_hits = 3;  // occurrences of "{rare} {common}" per rare word
};

// Writes the shard into dir, with a file "spec.txt" describing it.
void write_synthetic_shard(const std::filesystem::path& dir, const SyntheticShardSpec& spec);

// Whether dir holds a shard written from this spec.
bool holds_synthetic_shard(const std::filesystem::path& dir, const SyntheticShardSpec& spec);

// The recall phrases planted in the shard: "{rare} {common}", three tokens each.
std::vector<std::string> synthetic_phrases(const SyntheticShardSpec& spec);

}  // namespace vk::bench
