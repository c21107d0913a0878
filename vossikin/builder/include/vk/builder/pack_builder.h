// Builds pack files (.vkn): documents cut into shards of bounded token count, a
// manifest, and the figures attached to documents. Identical input gives identical bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/fs.h"
#include "vk/json.h"
#include "vk/shard/shard_writer.h"

namespace vk::builder {

inline constexpr int64_t DEFAULT_SHARD_TOKENS = 4'000'000;

struct BuildSummary {
  int64_t documents = 0;
  int64_t tokens = 0;
  int64_t shards = 0;
  int64_t figures = 0;
};

// An image to attach, and the name the figures manifest records for it.
struct FigureFile {
  std::filesystem::path file;
  std::string source_name;
};

// One line of progress, for standard error.
using ProgressSink = std::function<void(const std::string& line)>;

// Documents go in one at a time; finish() writes the pack.
class PackBuilder {
 public:
  // shard_tokens: the most tokens a shard may hold (at least 1). A document longer
  // than that is continued, under the same title, in the next shards.
  explicit PackBuilder(int64_t shard_tokens = DEFAULT_SHARD_TOKENS, ProgressSink progress = {});
  ~PackBuilder();
  PackBuilder(const PackBuilder&) = delete;
  PackBuilder& operator=(const PackBuilder&) = delete;

  // `figures` are PNG or JPEG files attached to this document, stored as tile-symbol
  // files; the same file attached twice is stored once. Throws vk::InvalidArgument for
  // text or a title that is not UTF-8, vk::Error for a figure that is no PNG or JPEG.
  void add_document(const std::string& title, std::string_view text, const std::vector<FigureFile>& figures = {});

  int64_t documents() const { return summary_.documents; }
  int64_t tokens() const { return summary_.tokens; }

  // Writes the pack: manifest.json, then each shard's four files, then the figures
  // manifest and the figures, all deflate-compressed with fixed timestamps.
  BuildSummary finish(const std::filesystem::path& output, const vk::json::Json& name, const vk::json::Json& realm);

 private:
  void flush_shard();
  std::string attach_figure(const FigureFile& figure);

  int64_t shard_tokens_;
  ProgressSink progress_;
  vk::fs::TempDir work_{"vkn_build_"};
  std::unique_ptr<vk::shard::ShardWriter> shard_;
  vk::json::Json shard_entries_ = vk::json::Json::array();
  BuildSummary summary_;
  // Figures: one entry per distinct file, articles by document title.
  std::map<std::filesystem::path, std::string> figure_ids_;
  vk::json::Json figure_entries_ = vk::json::Json::array();
  vk::json::Json articles_ = vk::json::Json::object();
};

struct BuildOptions {
  std::filesystem::path source_dir;
  std::filesystem::path output;
  std::optional<std::string> name;   // default: the source folder's name
  std::optional<std::string> realm;  // default: the name in lower case, words joined by "-"
  int64_t shard_tokens = DEFAULT_SHARD_TOKENS;
};

// Every source file under the folder, in sorted path order, into one pack.
BuildSummary build_pack(const BuildOptions& options, const ProgressSink& progress = {});

// "built {file}: {documents} docs · {tokens} tokens · {shards} shards · {figures} figures".
std::string summary_line(const std::filesystem::path& output, const BuildSummary& summary);

// "Kernel Docs 6.1" → "kernel-docs-6-1"; "realm" when nothing is left.
std::string realm_id_for(std::string_view name);

}  // namespace vk::builder
