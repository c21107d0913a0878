// build_pack: a folder of documents into one pack. Files are read, reduced to text and
// cut into tokens on the builder's worker threads, a bounded number ahead; the results
// are taken in sorted path order, so the pack is the same whatever the thread count.
#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vk/builder/pack_builder.h"
#include "vk/builder/source.h"
#include "vk/builder/text_print.h"
#include "vk/errors.h"
#include "vk/text.h"

namespace vk::builder {

namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Two copies of one page in one folder ("guide.md" beside "guide.html") count as one
// when this share of the smaller one's words is in the other.
constexpr double kSiblingOverlap = 0.8;

// One document, ready for its shard.
struct Prepared {
  std::string title;
  std::shared_ptr<NumberedDocument> numbered = std::make_shared<NumberedDocument>();
  TextPrint print;
  std::vector<FigureFile> figures;
  std::vector<std::string> small_images;  // source names of images too small to be figures
};

// What one source file gave.
struct Extracted {
  std::vector<std::unique_ptr<Prepared>> documents;
  std::string skipped;  // why the file gave nothing; empty when it gave documents
  uint64_t bytes = 0;   // the file's size, for the rate
};

std::string relative_name(const stdfs::path& file, const stdfs::path& root) {
  return file.lexically_relative(root).generic_string();
}

// Folder and stem: the files of one page in several forms share it.
std::string sibling_key(const stdfs::path& file) {
  return file.parent_path().generic_string() + "/" + source_stem(file);
}

// What the reading needs to know of a file before it starts.
struct FileFacts {
  uint64_t size = 0;    // for the read-ahead bound and the rate
  std::string sibling;  // sibling_key
};

// Worked out on the pool: a stat and some path handling per file, which on one thread
// keep every core waiting for a while in a folder of thousands of files.
std::vector<FileFacts> file_facts(const std::vector<stdfs::path>& files, TaskPool& pool) {
  std::vector<FileFacts> facts(files.size());
  constexpr size_t kChunk = 128;
  std::vector<std::future<void>> done;
  for (size_t begin = 0; begin < files.size(); begin += kChunk) {
    done.push_back(pool.submit([&files, &facts, begin] {
      for (size_t i = begin; i < std::min(files.size(), begin + kChunk); ++i) {
        std::error_code ec;
        facts[i].size = stdfs::file_size(files[i], ec);
        if (ec) facts[i].size = 0;
        facts[i].sibling = sibling_key(files[i]);
      }
    }));
  }
  // Every chunk finished before any failure is passed on: the chunks write into `facts`.
  for (auto& d : done) d.wait();
  for (auto& d : done) d.get();
  return facts;
}

void add_figure(Prepared& doc, const stdfs::path& file, const std::string& member, const std::string& source_name) {
  const auto size = image_dimensions(image_head(file, member));
  if (size && (size->first < MIN_FIGURE_PIXELS || size->second < MIN_FIGURE_PIXELS)) {
    doc.small_images.push_back(source_name);
    return;
  }
  doc.figures.push_back(FigureFile{file, source_name, member});
}

Extracted extract(const stdfs::path& file, const stdfs::path& root, const HtmlTitles& titles, bool with_bag) {
  Extracted out;
  std::error_code ec;
  out.bytes = stdfs::file_size(file, ec);
  std::vector<SourceDocument> docs;
  try {
    docs = load_source_documents(file, titles);
  } catch (const Error& e) {
    out.skipped = e.what();
    return out;
  }
  for (SourceDocument& doc : docs) {
    auto p = std::make_unique<Prepared>();
    p->title = std::move(doc.title);
    p->numbered->text = std::move(doc.text);
    const std::vector<std::string_view> tokens = vk::text::tok(p->numbered->text);
    p->print = text_print(tokens, with_bag);
    p->numbered->symbols = vk::shard::number_tokens(tokens);
    if (doc.image_members.empty()) {
      for (const stdfs::path& image : figure_files(doc, root)) add_figure(*p, image, {}, relative_name(image, root));
    }
    for (const std::string& member : doc.image_members)
      add_figure(*p, file, member, relative_name(file, root) + "/" + member);
    out.documents.push_back(std::move(p));
  }
  return out;
}

// "documents 1,200/3,183 · 2,817,004 tokens · 9.6 MB/s · 3 s left"
std::string status_line(size_t done, size_t total, int64_t tokens, uint64_t bytes_done, uint64_t bytes_total,
                        double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
  char tail[96];
  if (rate > 0 && bytes_done < bytes_total) {
    std::snprintf(tail, sizeof tail, " \u00b7 %.1f MB/s \u00b7 %.0f s left", rate / 1e6,
                  static_cast<double>(bytes_total - bytes_done) / rate);
  } else {
    std::snprintf(tail, sizeof tail, " \u00b7 %.1f MB/s", rate / 1e6);
  }
  return "documents " + vk::text::with_commas(static_cast<long long>(done)) + "/" +
         vk::text::with_commas(static_cast<long long>(total)) + " \u00b7 " + vk::text::with_commas(tokens) + " tokens" +
         tail;
}

}  // namespace

BuildSummary build_pack(const BuildOptions& options, const ProgressSink& progress) {
  const CollectionFiles found = find_collection_files(options.source_dir, progress);
  const std::vector<stdfs::path>& files = found.sources;
  if (files.empty()) {
    throw Error(options.source_dir.string() + ": no .txt, .md, .rst, .html, .htm, .pdf or .epub files found");
  }
  std::error_code ec;
  const stdfs::path root = stdfs::weakly_canonical(options.source_dir, ec);
  const std::string name = options.name ? *options.name : root.filename().string();
  const std::string realm = options.realm ? *options.realm : realm_id_for(name);
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };

  PackBuilder builder(options.output, options.shard_tokens, progress, options.threads, options.mapped);
  TaskPool& pool = builder.pool();
  BuildSummary skipped;
  const stdfs::path output = stdfs::weakly_canonical(options.output, ec);
  for (const stdfs::path& other : found.others) {
    // A pack written into its own source folder is not one of its documents.
    if (stdfs::weakly_canonical(other, ec) == output) continue;
    say("skipped " + relative_name(other, options.source_dir) + ": not a kind of document the builder reads");
    ++skipped.other_files;
  }
  const std::vector<FileFacts> facts = file_facts(files, pool);
  uint64_t bytes_total = 0;
  std::unordered_map<std::string, int> siblings;  // files per folder and stem
  for (const FileFacts& f : facts) {
    bytes_total += f.size;
    ++siblings[f.sibling];
  }

  say("reading " + vk::text::counted(static_cast<int64_t>(files.size()), "file", "files") + " on " +
      vk::text::counted(pool.size(), "thread", "threads"));

  // What the collection's HTML titles share (a site name), known before any page is cut.
  HtmlTitles titles;
  {
    std::vector<std::future<std::string>> heads;
    for (const stdfs::path& f : files) {
      if (source_kind(f) == SourceKind::Html) heads.push_back(pool.submit([&f] { return html_file_title(f); }));
    }
    std::vector<std::string> all;
    for (auto& h : heads) all.push_back(h.get());
    titles = shared_title_parts(all);
  }

  // Files in the works: enough that the workers never wait for the slowest one, nor for
  // this thread when it is not running for a while on a busy machine; few enough (in
  // number and bytes) that memory stays small.
  const size_t ahead = 256 * static_cast<size_t>(pool.size()) + 4;
  constexpr uint64_t kBytesAhead = uint64_t{32} << 20;
  std::deque<std::future<Extracted>> window;
  size_t submitted = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_submitted = 0;
  auto top_up = [&] {
    while (submitted < files.size() &&
           (window.empty() || (window.size() < ahead && bytes_submitted - bytes_done < kBytesAhead))) {
      bytes_submitted += facts[submitted].size;
      const bool with_bag = siblings[facts[submitted].sibling] > 1;
      const stdfs::path& f = files[submitted++];
      // Ahead of compression: the documents are what the shards wait for.
      window.push_back(
          pool.submit([&f, &root, &titles, with_bag] { return extract(f, root, titles, with_bag); }, Priority::soon));
    }
  };

  std::unordered_set<uint64_t> seen_words;
  std::map<std::string, std::vector<std::vector<uint64_t>>> sibling_bags;  // kept pages, until their group is done
  std::set<std::string> small_images;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_status = start;
  for (size_t i = 0; i < files.size(); ++i) {
    top_up();
    Extracted got = window.front().get();
    window.pop_front();
    bytes_done += got.bytes;
    const std::string& key = facts[i].sibling;
    if (!got.skipped.empty()) {
      say("skipped " + relative_name(files[i], options.source_dir) + ": " + got.skipped);
      ++skipped.unreadable;
    }
    for (auto& doc : got.documents) {
      bool duplicate = doc->print.word_count > 0 && !seen_words.insert(doc->print.words_hash).second;
      auto& bags = sibling_bags[key];
      for (const auto& bag : bags) duplicate = duplicate || bag_overlap(bag, doc->print.bag) >= kSiblingOverlap;
      if (duplicate) {
        ++skipped.duplicates;
        continue;
      }
      if (siblings[key] > 1) bags.push_back(std::move(doc->print.bag));
      small_images.insert(doc->small_images.begin(), doc->small_images.end());
      try {
        builder.add_numbered(doc->title, std::move(doc->numbered), doc->figures);
      } catch (const Error& e) {
        throw Error(files[i].string() + ": " + e.what());
      }
    }
    if (--siblings[key] == 0) sibling_bags.erase(key);
    if ((!options.status && (i + 1) % 500 == 0) || i + 1 == files.size()) {
      say("  documents " + vk::text::with_commas(static_cast<long long>(i + 1)) + "/" +
          vk::text::with_commas(static_cast<long long>(files.size())) + " \u00b7 tokens " +
          vk::text::with_commas(builder.tokens()));
    }
    const Clock::time_point now = Clock::now();
    if (options.status && (now - last_status > std::chrono::milliseconds(200) || i + 1 == files.size())) {
      last_status = now;
      options.status(status_line(i + 1, files.size(), builder.tokens(), bytes_done, bytes_total,
                                 std::chrono::duration<double>(now - start).count()));
    }
  }
  BuildSummary summary = builder.finish(name, realm);
  summary.duplicates = skipped.duplicates;
  summary.unreadable = skipped.unreadable;
  summary.other_files = skipped.other_files;
  summary.small_images = static_cast<int64_t>(small_images.size());
  return summary;
}

std::string skipped_line(const BuildSummary& s) {
  std::vector<std::string> parts;
  if (s.duplicates > 0) parts.push_back(vk::text::counted(s.duplicates, "duplicate document", "duplicate documents"));
  if (s.unreadable > 0) parts.push_back(vk::text::counted(s.unreadable, "unreadable file", "unreadable files"));
  if (s.other_files > 0)
    parts.push_back(vk::text::counted(s.other_files, "file of another kind", "files of other kinds"));
  if (s.small_images > 0)
    parts.push_back(
        vk::text::counted(s.small_images, "image too small to be a figure", "images too small to be figures"));
  if (s.shared_images > 0)
    parts.push_back(
        vk::text::counted(s.shared_images, "image shared by most documents", "images shared by most documents"));
  if (parts.empty()) return {};
  std::string line = "skipped: ";
  for (size_t i = 0; i < parts.size(); ++i) line += (i ? " \u00b7 " : "") + parts[i];
  return line;
}

}  // namespace vk::builder
