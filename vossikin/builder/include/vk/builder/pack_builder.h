// Builds pack files (.vkn): documents cut into shards of bounded token count, a
// manifest, and the figures attached to documents. Identical input gives identical bytes,
// whatever the number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/builder/shard_filler.h"
#include "vk/builder/task_pool.h"
#include "vk/builder/zip_writer.h"
#include "vk/json.h"
#include "vk/shard/shard_writer.h"

namespace vk::builder {

inline constexpr int64_t DEFAULT_SHARD_TOKENS = 4'000'000;

struct BuildSummary {
  int64_t documents = 0;
  int64_t tokens = 0;
  int64_t shards = 0;
  int64_t figures = 0;
  // What was left out, and why.
  int64_t duplicates = 0;     // documents whose text an earlier document already gave
  int64_t unreadable = 0;     // source files that gave no document (damaged, encrypted, no text)
  int64_t other_files = 0;    // files of kinds the builder does not read
  int64_t small_images = 0;   // images below the figure size: icons, bullets
  int64_t shared_images = 0;  // images on a large share of the documents: logos, arrows
};

// An image to attach, and the name the figures manifest records for it.
struct FigureFile {
  std::filesystem::path file;
  std::string source_name;
  std::string member;  // an image inside `file` (an EPUB book); empty for a file of its own
};

// Images smaller than this on either side are site chrome (icons), not figures.
inline constexpr int MIN_FIGURE_PIXELS = 48;

// One line of progress, for standard error.
using ProgressSink = std::function<void(const std::string& line)>;

// Documents go in one at a time; shards are encoded and compressed on worker threads and
// written into the pack as they fill, so memory stays bounded whatever the collection's
// size. finish() adds the figures and the manifest.
class PackBuilder {
 public:
  // shard_tokens: the most tokens a shard may hold (at least 1). A document longer
  // than that is continued, under the same title, in the next shards. threads: 0 for one
  // per available core. The output is the same whatever the number of threads.
  // mapped: write the layout that opens in place (each shard's arrays stored and
  // page-aligned, with its lexicon) instead of deflating them.
  explicit PackBuilder(std::filesystem::path output, int64_t shard_tokens = DEFAULT_SHARD_TOKENS,
                       ProgressSink progress = {}, unsigned threads = 0, bool mapped = false);
  ~PackBuilder();  // without finish(), nothing is left at the output path
  PackBuilder(const PackBuilder&) = delete;
  PackBuilder& operator=(const PackBuilder&) = delete;

  // `figures` are PNG or JPEG files attached to this document, stored as tile-symbol
  // files; the same file attached twice is stored once. Throws vk::InvalidArgument for
  // text or a title that is not UTF-8.
  void add_document(const std::string& title, std::string_view text, const std::vector<FigureFile>& figures = {});
  // The same for a document already cut by the surface tokenizer and numbered
  // (vk::shard::number_tokens), which callers may do on any thread. The builder keeps
  // it until its shard is filled.
  void add_numbered(const std::string& title, std::shared_ptr<const NumberedDocument> doc,
                    const std::vector<FigureFile>& figures = {});

  int64_t documents() const { return summary_.documents; }
  int64_t tokens() const { return summary_.tokens; }
  // The builder's worker threads, for callers that prepare documents in parallel.
  TaskPool& pool() { return pool_; }

  // Writes what is left: the last shard, the figures (an image attached to at least
  // three documents and to more than a third of them is left out as site chrome) with
  // their manifest, and manifest.json, listed first in the archive; all members
  // deflate-compressed with fixed timestamps. Throws vk::Error naming the image that is
  // no PNG or JPEG.
  BuildSummary finish(const vk::json::Json& name, const vk::json::Json& realm);

 private:
  struct Figure {
    FigureFile file;
    int64_t documents = 0;
  };
  void seal_shard();
  void write_figures();

  int64_t shard_tokens_;  // checked before the archive is opened
  bool mapped_ = false;
  TaskPool pool_;  // before zip_: the writer waits on the pool's tasks
  ZipWriter zip_;
  ProgressSink progress_;
  std::unique_ptr<ShardFiller> filler_;  // the shard being filled
  int64_t shard_filled_ = 0;             // its tokens and documents so far
  int64_t shard_documents_ = 0;
  std::deque<std::unique_ptr<ShardFiller>> filling_;  // sealed, perhaps still filling
  vk::json::Json shard_entries_ = vk::json::Json::array();
  BuildSummary summary_;
  // Figures: one entry per distinct image, in the order first attached; which
  // documents (by title) carry which.
  std::map<std::pair<std::filesystem::path, std::string>, size_t> figure_index_;
  std::vector<Figure> figures_;
  std::vector<std::pair<std::string, std::vector<size_t>>> attachments_;
};

struct BuildOptions {
  std::filesystem::path source_dir;
  std::filesystem::path output;
  std::optional<std::string> name;   // default: the source folder's name
  std::optional<std::string> realm;  // default: the name in lower case, words joined by "-"
  int64_t shard_tokens = DEFAULT_SHARD_TOKENS;
  unsigned threads = 0;  // 0: one per available core
  bool mapped = false;   // the layout that opens in place (PackBuilder)
  // Called a few times a second with a status line (documents and tokens done, rate,
  // time left), meant to replace the previous one on a terminal; none when empty.
  ProgressSink status = {};
};

// Every source file under the folder, in sorted path order, into one pack. Files that
// give no document and files of other kinds are skipped, each with a line to
// `progress`; documents whose text an earlier one gave are skipped and counted.
BuildSummary build_pack(const BuildOptions& options, const ProgressSink& progress = {});

// "built {file}: {documents} docs · {tokens} tokens · {shards} shards · {figures} figures".
std::string summary_line(const std::filesystem::path& output, const BuildSummary& summary);

// "skipped: 3 duplicates · 1 unreadable file · ..." for what was left out; empty when
// nothing was.
std::string skipped_line(const BuildSummary& summary);

// "Kernel Docs 6.1" → "kernel-docs-6-1"; "realm" when nothing is left.
std::string realm_id_for(std::string_view name);

}  // namespace vk::builder
