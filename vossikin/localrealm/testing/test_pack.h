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

enum class Method { Stored, Deflate };

class TestZip {
 public:
  void add(std::string name, std::string bytes, Method method = Method::Deflate);
  // Adds the four files of a shard of these documents as "shards/{id}/{file}".
  void add_shard(const std::string& id, std::span<const vk::shard::TitledText> documents,
                 Method method = Method::Deflate);
  // Writes the archive, replacing any file at `path`.
  void write(const std::filesystem::path& path) const;

 private:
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
std::string manifest_text(const std::vector<std::string>& shard_ids, const std::string& extra_members = "");

}  // namespace vk::realm::testing
