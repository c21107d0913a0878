// Test-only pack writer: ZIP members added one by one with libzip, manifests written
// by hand, shards by the shard writer. Independent of the pack builder on purpose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vk/shard/shard_writer.h"

namespace vk::realm::testing {

// StoredAligned: stored, with the member's data moved to a multiple of 4096 bytes by
// padding in its local header's extra field (what the mapped layout asks of arrays).
enum class Method { Stored, Deflate, StoredAligned };

class TestZip {
 public:
  void add(std::string name, std::string bytes, Method method = Method::Deflate);
  // Adds the four files of a shard of these documents as "shards/{id}/{file}".
  // StoredAligned applies to the three arrays and adds the shard's lexicon, stored and
  // aligned too; meta.json is then deflated.
  void add_shard(const std::string& id, std::span<const vk::shard::TitledText> documents,
                 Method method = Method::Deflate);
  // Writes the archive, replacing any file at `path`.
  void write(const std::filesystem::path& path) const;

 private:
  // One pass of writing, with `padding[i]` bytes of extra field before member i's data.
  void write_once(const std::filesystem::path& path, const std::vector<uint64_t>& padding) const;
  struct Member {
    std::string name;
    std::string bytes;
    Method method;
  };
  std::vector<Member> members_;
};

// Rewrites the central directory of the archive at `path` so that `member` declares
// these sizes (in a ZIP64 field, so any 64-bit value fits), its data left as it is: what
// a crafted archive claims, without writing gigabytes to claim it.
void declare_sizes(const std::filesystem::path& path, const std::string& member, uint64_t compressed,
                   uint64_t uncompressed);

// The text of a manifest naming these shard ids, with further members spliced in as
// raw JSON text (e.g. R"("name": null, "papers": 3)").
// Rewrites a pack in the mapped layout: the shard arrays stored and aligned, each shard's
// lexicon after its meta.json (stored and aligned), every other member deflated.
void write_mapped_copy(const std::filesystem::path& source, const std::filesystem::path& target);

std::string manifest_text(const std::vector<std::string>& shard_ids, const std::string& extra_members = "");

}  // namespace vk::realm::testing
