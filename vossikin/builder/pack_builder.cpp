#include "vk/builder/pack_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <span>

#include "vk/builder/source.h"
#include "vk/builder/zip_writer.h"
#include "vk/errors.h"
#include "vk/shard/shard_decoder.h"
#include "vk/text.h"

#ifdef VK_HAVE_TSK
#include "vk/tsk/encoder.h"
#endif

namespace vk::builder {

namespace stdfs = std::filesystem;
using vk::json::Json;

namespace {

std::string encode_figure(const std::string& bytes, const stdfs::path& file) {
#ifdef VK_HAVE_TSK
  return vk::tsk::encode_tsk_bytes(bytes, file.filename().string(), vk::tsk::EncodeOptions{});
#else
  (void)bytes;
  throw Error(file.string() + ": figures need the tile-symbol encoder, which this build lacks");
#endif
}

std::string numbered(const char* prefix, int64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%0*lld", prefix, width, static_cast<long long>(n));
  return buf;
}

}  // namespace

PackBuilder::PackBuilder(int64_t shard_tokens, ProgressSink progress)
    : shard_tokens_(shard_tokens), progress_(std::move(progress)) {
  if (shard_tokens_ < 1) throw InvalidArgument("shard size must be at least 1 token");
}

PackBuilder::~PackBuilder() = default;

void PackBuilder::add_document(const std::string& title, std::string_view text, const std::vector<FigureFile>& figures) {
  if (!vk::text::is_valid_utf8(title)) throw InvalidArgument("document title is not valid UTF-8");
  const std::vector<std::string_view> tokens = vk::text::tok(text);
  const int64_t n = static_cast<int64_t>(tokens.size());
  if (shard_ && shard_->documents() > 0 && n <= shard_tokens_ &&
      static_cast<int64_t>(shard_->tokens()) + n > shard_tokens_) {
    flush_shard();
  }
  // A document longer than a shard continues, under its title, in the next shards.
  size_t done = 0;
  do {
    if (!shard_) shard_ = std::make_unique<vk::shard::ShardWriter>();
    int64_t room = shard_tokens_ - static_cast<int64_t>(shard_->tokens());
    if (room <= 0) {
      flush_shard();
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(room, n - static_cast<int64_t>(done)));
    shard_->add_document_tokens(title, std::span<const std::string_view>(tokens.data() + done, take));
    done += take;
  } while (done < tokens.size());

  ++summary_.documents;
  summary_.tokens += n;
  for (const FigureFile& figure : figures) {
    const std::string id = attach_figure(figure);
    Json& list = articles_[title];
    if (std::find(list.begin(), list.end(), Json(id)) == list.end()) list.push_back(id);
  }
}

void PackBuilder::flush_shard() {
  if (!shard_ || shard_->documents() == 0) return;
  const std::string id = numbered("s", static_cast<int64_t>(shard_entries_.size()) + 1, 3);
  shard_->finish(work_.path() / "shards" / id);
  Json entry = Json::object();
  entry["id"] = id;
  entry["papers"] = shard_->documents();
  entry["tokens"] = shard_->tokens();
  shard_entries_.push_back(std::move(entry));
  if (progress_) {
    progress_("  shard " + id + ": " + vk::text::with_commas(static_cast<long long>(shard_->documents())) +
              " docs \u00b7 " + vk::text::with_commas(static_cast<long long>(shard_->tokens())) + " tokens");
  }
  shard_.reset();
}

std::string PackBuilder::attach_figure(const FigureFile& figure) {
  if (auto known = figure_ids_.find(figure.file); known != figure_ids_.end()) return known->second;
  const std::string bytes = vk::fs::read_file(figure.file);
  const auto type = image_type(bytes);
  if (!type) throw Error(figure.file.string() + ": not a PNG or JPEG image");
  const std::string id = numbered("fig", static_cast<int64_t>(figure_ids_.size()) + 1, 5);
  const std::string tsk = encode_figure(bytes, figure.file);
  stdfs::create_directories(work_.path() / "figures");
  vk::fs::write_file(work_.path() / "figures" / (id + ".tsk"), tsk);
  Json entry = Json::object();
  entry["id"] = id;
  entry["source"] = figure.source_name;
  entry["type"] = *type;
  figure_entries_.push_back(std::move(entry));
  figure_ids_.emplace(figure.file, id);
  return id;
}

BuildSummary PackBuilder::finish(const stdfs::path& output, const Json& name, const Json& realm) {
  flush_shard();
  summary_.shards = static_cast<int64_t>(shard_entries_.size());
  summary_.figures = static_cast<int64_t>(figure_entries_.size());

  Json manifest = Json::object();
  manifest["name"] = name;
  manifest["realm"] = realm;
  manifest["papers"] = summary_.documents;
  manifest["tokens"] = summary_.tokens;
  manifest["shards"] = shard_entries_;
  if (summary_.figures > 0) manifest["figures"] = true;

  ZipWriter zip(output);
  zip.add_bytes("manifest.json", vk::json::dump(manifest));
  for (const Json& entry : shard_entries_) {
    const std::string id = entry["id"].get<std::string>();
    for (const char* file : vk::shard::SHARD_FILES) {
      zip.add_file("shards/" + id + "/" + file, work_.path() / "shards" / id / file);
    }
  }
  if (summary_.figures > 0) {
    Json figures_manifest = Json::object();
    figures_manifest["figures"] = figure_entries_;
    figures_manifest["articles"] = articles_;
    zip.add_bytes("figures_manifest.json", vk::json::dump(figures_manifest));
    for (const Json& entry : figure_entries_) {
      const std::string id = entry["id"].get<std::string>();
      zip.add_file("figures/" + id + ".tsk", work_.path() / "figures" / (id + ".tsk"));
    }
  }
  zip.finish();
  return summary_;
}

BuildSummary build_pack(const BuildOptions& options, const ProgressSink& progress) {
  const std::vector<stdfs::path> files = find_source_files(options.source_dir, progress);
  if (files.empty()) {
    throw Error(options.source_dir.string() + ": no .txt, .md, .rst, .html or .htm files found");
  }
  std::error_code ec;
  const stdfs::path root = stdfs::weakly_canonical(options.source_dir, ec);
  const std::string name = options.name ? *options.name : root.filename().string();
  const std::string realm = options.realm ? *options.realm : realm_id_for(name);

  PackBuilder builder(options.shard_tokens, progress);
  for (size_t i = 0; i < files.size(); ++i) {
    const SourceDocument doc = load_source_document(files[i]);
    std::vector<FigureFile> figures;
    for (const stdfs::path& file : figure_files(doc, root)) {
      figures.push_back(FigureFile{file, file.lexically_relative(root).generic_string()});
    }
    try {
      builder.add_document(doc.title, doc.text, figures);
    } catch (const Error& e) {
      throw Error(files[i].string() + ": " + e.what());
    }
    if (progress && ((i + 1) % 500 == 0 || i + 1 == files.size())) {
      progress("  documents " + vk::text::with_commas(static_cast<long long>(i + 1)) + "/" +
               vk::text::with_commas(static_cast<long long>(files.size())) + " \u00b7 tokens " +
               vk::text::with_commas(builder.tokens()));
    }
  }
  return builder.finish(options.output, name, realm);
}

std::string summary_line(const stdfs::path& output, const BuildSummary& s) {
  return "built " + output.filename().string() + ": " + vk::text::with_commas(s.documents) + " docs \u00b7 " +
         vk::text::with_commas(s.tokens) + " tokens \u00b7 " + vk::text::with_commas(s.shards) + " shards \u00b7 " +
         vk::text::with_commas(s.figures) + " figures";
}

std::string realm_id_for(std::string_view name) {
  std::string id;
  bool gap = false;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      if (gap && !id.empty()) id += '-';
      id += static_cast<char>(std::tolower(c));
      gap = false;
    } else {
      gap = true;
    }
  }
  return id.empty() ? "realm" : id;
}

}  // namespace vk::builder
