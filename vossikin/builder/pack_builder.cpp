/*
 * Turns documents and their images into one archive. Each document becomes a stream of numbered
 * tokens, which add_numbered() lays into the open shard, and seal_shard() hands a finished shard
 * to the ZIP writer as futures still being filled on the shared pool. Images are only collected
 * and counted on the way, since which of them are kept depends on all documents. finish()
 * therefore comes last: it seals the open shard, writes the figures and then the manifest, which
 * needs the final counts.
 */
#include "vk/builder/pack_builder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <span>

#include "vk/builder/book_formats.h"
#include "vk/builder/shard_filler.h"
#include "vk/builder/source.h"
#include "vk/builder/zip_writer.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/shard/shard_decoder.h"
#include "vk/text.h"

#ifdef VK_HAVE_TSK
#include "vk/tsk/encoder.h"
#endif

namespace vk::builder {

namespace stdfs = std::filesystem;
using vk::json::Json;

namespace {

// Runs inside a pool task, so an exception from here travels through the task's future. A build
// without the encoder still packs documents that have no figures.
std::string encode_figure(const std::string& bytes, const std::string& file_name) {
#ifdef VK_HAVE_TSK
  return vk::tsk::encode_tsk_bytes(bytes, file_name, vk::tsk::EncodeOptions{});
#else
  (void)bytes;
  throw Error(file_name + ": figures need the tile-symbol encoder, which this build lacks");
#endif
}

// The width is a minimum: ("s", 7, 3) gives "s007" and 1234 gives "s1234". The buffer holds 31
// characters, so prefixes must stay short.
std::string numbered(const char* prefix, int64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%0*lld", prefix, width, static_cast<long long>(n));
  return buf;
}

// With a limit of 0 no shard would ever have room, and the loop in add_numbered() would not end.
int64_t at_least_one_token(int64_t shard_tokens) {
  if (shard_tokens < 1) throw InvalidArgument("shard size must be at least 1 token");
  return shard_tokens;
}

}  // namespace

// zip_ keeps a reference to pool_, so pool_ must be declared before zip_ in the class, to be built
// first and destroyed last.
PackBuilder::PackBuilder(stdfs::path output, int64_t shard_tokens, ProgressSink progress, unsigned threads, bool mapped)
    : shard_tokens_(at_least_one_token(shard_tokens)),
      mapped_(mapped),
      pool_(threads),
      zip_(std::move(output), pool_),
      progress_(std::move(progress)) {}

PackBuilder::~PackBuilder() = default;

void PackBuilder::add_document(const std::string& title, std::string_view text,
                               const std::vector<FigureFile>& figures) {
  auto doc = std::make_shared<NumberedDocument>();
  // The text is copied before it is cut, so the tokens are taken from the document's own string
  // and not from the caller's buffer. The document is shared because several shards may hold parts
  // of it.
  doc->text = std::string(text);
  doc->symbols = vk::shard::number_tokens(vk::text::tok(doc->text));
  add_numbered(title, std::move(doc), figures);
}

void PackBuilder::add_numbered(const std::string& title, std::shared_ptr<const NumberedDocument> doc,
                               const std::vector<FigureFile>& figures) {
  // Checked before anything changes, so a refused title leaves the counts and the open shard as
  // they were.
  if (!vk::text::is_valid_utf8(title)) throw InvalidArgument("document title is not valid UTF-8");
  const int64_t n = static_cast<int64_t>(doc->symbols.stream.size());
  // A document that fits in one shard is not split. With a limit of 100 and 70 filled, one of 40
  // tokens opens a new shard, while one of 250 starts in the open one and is cut into 30, 100, 100
  // and 20.
  if (filler_ && shard_documents_ > 0 && n <= shard_tokens_ && shard_filled_ + n > shard_tokens_) seal_shard();
  // A document longer than a shard continues, under its title, in the next shards.
  size_t done = 0;
  do {
    if (!filler_) {
      // The entry is added only on sealing, so the open shard's number is the count plus one.
      // seal_shard() computes the same id and must keep doing so.
      const std::string id = numbered("s", static_cast<int64_t>(shard_entries_.size()) + 1, 3);
      filler_ = std::make_unique<ShardFiller>(id, pool_.size() == 1 ? nullptr : &pool_, mapped_,
                                              static_cast<size_t>(shard_tokens_));
      shard_filled_ = 0;
      shard_documents_ = 0;
    }
    const int64_t room = shard_tokens_ - shard_filled_;
    if (room <= 0) {
      // Sealing gives filler_ away, so the next pass opens a fresh shard for the tokens that are
      // left.
      seal_shard();
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(room, n - static_cast<int64_t>(done)));
    filler_->add(title, doc, done, done + take);
    shard_filled_ += static_cast<int64_t>(take);
    ++shard_documents_;
    done += take;
  } while (done < doc->symbols.stream.size());

  // Counted once here, whereas each shard that holds a part of the document counts it in its own
  // "papers".
  ++summary_.documents;
  summary_.tokens += n;
  if (figures.empty()) return;
  std::vector<size_t> attached;
  for (const FigureFile& figure : figures) {
    const auto key = std::make_pair(figure.file, figure.member);
    // An image is known by its file and member, so documents that use the same one share an index.
    // The index offered is the current size, and the push_back for a fresh key makes it valid.
    auto [it, fresh] = figure_index_.emplace(key, figures_.size());
    if (fresh) figures_.push_back(Figure{figure, 0});
    // A repeated image counts once per document; write_figures() relies on this count.
    if (std::find(attached.begin(), attached.end(), it->second) != attached.end()) continue;
    attached.push_back(it->second);
    ++figures_[it->second].documents;
  }
  attachments_.emplace_back(title, std::move(attached));
}

namespace {}  // namespace

// Does nothing when no shard is open, so finish() can call it at any time. The shard's counters
// are reset only when add_numbered() opens the next one.
void PackBuilder::seal_shard() {
  if (!filler_ || shard_documents_ == 0) return;
  const std::string id = numbered("s", static_cast<int64_t>(shard_entries_.size()) + 1, 3);
  Json entry = Json::object();
  entry["id"] = id;
  entry["papers"] = shard_documents_;
  entry["tokens"] = shard_filled_;
  shard_entries_.push_back(std::move(entry));
  if (progress_) {
    progress_("  shard " + id + ": " + vk::text::counted(shard_documents_, "doc", "docs") + " \u00b7 " +
              vk::text::counted(shard_filled_, "token", "tokens"));
  }
  // At most two earlier shards still filling or on their way into the archive: memory
  // stays bounded.
  auto groups = filler_->close();
  zip_.wait_until_pending_at_most(2 * groups.size());
  // The order of these calls is the order of the members in the archive.
  for (auto& group : groups) zip_.add(std::move(group));
  filling_.push_back(std::move(filler_));
  // When a third filler is queued, the oldest is waited for and then destroyed.
  while (filling_.size() > 2) {
    filling_.front()->wait();
    filling_.pop_front();
  }
}

void PackBuilder::write_figures() {
  const int64_t docs = summary_.documents;
  // Leaves out an image that at least three documents use and more than a third of all. With 9
  // documents, one used by 3 stays (9 is not above 9) and one used by 4 goes.
  auto shared = [docs](const Figure& f) { return f.documents >= 3 && f.documents * 3 > docs; };
  // Runs parallel to figures_; an empty id marks an image left out, and both loops below test for
  // it.
  std::vector<std::string> ids(figures_.size());
  Json entries = Json::array();
  for (size_t i = 0; i < figures_.size(); ++i) {
    if (shared(figures_[i])) {
      ++summary_.shared_images;
      continue;
    }
    // Numbered by the entries kept so far, so images left out cause no gap in the ids.
    ids[i] = numbered("fig", static_cast<int64_t>(entries.size()) + 1, 5);
    const FigureFile& file = figures_[i].file;
    // The type comes from the first bytes, not the extension, and is checked for every kept image
    // before any is queued for encoding.
    const std::string head = image_head(file.file, file.member);
    const auto type = image_type(head);
    const std::string where = file.member.empty() ? file.file.string() : file.file.string() + ": " + file.member;
    if (!type) throw Error(where + ": not a PNG or JPEG image");
    Json entry = Json::object();
    entry["id"] = ids[i];
    entry["source"] = file.source_name;
    entry["type"] = *type;
    entries.push_back(std::move(entry));
  }
  summary_.figures = static_cast<int64_t>(entries.size());
  if (summary_.figures == 0) return;
  if (progress_) progress_("  figures: " + vk::text::with_commas(summary_.figures));

  Json articles = Json::object();
  for (const auto& [title, attached] : attachments_) {
    for (size_t index : attached) {
      if (ids[index].empty()) continue;
      // Reached only for a kept image, so a document without one gets no list. Documents with the
      // same title share a list, hence the search before an id is added.
      Json& list = articles[title];
      if (std::find(list.begin(), list.end(), Json(ids[index])) == list.end()) list.push_back(ids[index]);
    }
  }
  Json figures_manifest = Json::object();
  figures_manifest["figures"] = std::move(entries);
  figures_manifest["articles"] = std::move(articles);
  zip_.add("figures_manifest.json", vk::json::dump(figures_manifest));
  // Encoded on the pool, a bounded number at a time.
  for (size_t i = 0; i < figures_.size(); ++i) {
    if (ids[i].empty()) continue;
    // Waits before the next task is submitted, so the images held in memory depend on the number
    // of threads and not on the number of figures.
    zip_.wait_until_pending_at_most(2 * pool_.size());
    // The task runs later on another thread, so it takes its own copies of the file and the id.
    zip_.add(pool_.submit([figure = figures_[i].file, id = ids[i]] {
      const std::string bytes =
          figure.member.empty() ? vk::fs::read_file(figure.file) : read_zip_member_bytes(figure.file, figure.member);
      const std::string name =
          stdfs::path(figure.member.empty() ? figure.file.filename().string() : figure.member).filename().string();
      std::vector<ZipMember> member;
      member.push_back({"figures/" + id + ".tsk", encode_figure(bytes, name)});
      return member;
    }));
  }
}

BuildSummary PackBuilder::finish(const Json& name, const Json& realm) {
  seal_shard();
  write_figures();
  summary_.shards = static_cast<int64_t>(shard_entries_.size());

  Json manifest = Json::object();
  manifest["name"] = name;
  manifest["realm"] = realm;
  manifest["papers"] = summary_.documents;
  manifest["tokens"] = summary_.tokens;
  manifest["shards"] = shard_entries_;
  // The key is present only when figures were written; it is never false.
  if (summary_.figures > 0) manifest["figures"] = true;
  zip_.add_listed_first("manifest.json", vk::json::dump(manifest));
  zip_.finish();
  return summary_;
}

std::string summary_line(const stdfs::path& output, const BuildSummary& s) {
  using vk::text::counted;
  return "built " + output.filename().string() + ": " + counted(s.documents, "doc", "docs") + " \u00b7 " +
         counted(s.tokens, "token", "tokens") + " \u00b7 " + counted(s.shards, "shard", "shards") + " \u00b7 " +
         counted(s.figures, "figure", "figures");
}

std::string realm_id_for(std::string_view name) {
  std::string id;
  bool gap = false;
  for (unsigned char c : name) {
    // Only ASCII letters and digits are kept; each byte of any other character counts as a gap. A
    // dash is written only when a kept character follows, so "My Notes (2nd)!" gives
    // "my-notes-2nd" with none at the end.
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
