#include "vk/builder/shard_filler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vk/errors.h"
#include "vk/shard/lexicon.h"
#include "vk/shard/shard_decoder.h"

namespace vk::builder {

ShardFiller::ShardFiller(std::string id, TaskPool* pool, bool mapped, size_t tokens)
    : id_(std::move(id)), mapped_(mapped), pool_(pool) {
  // Pages are only taken as the stream reaches them.
  constexpr size_t kMostReserved = size_t{1} << 26;
  shard_->reserve_tokens(std::min(tokens, kMostReserved));
  if (pool_ != nullptr) thread_ = std::thread([this] { run(); });
}

ShardFiller::~ShardFiller() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ShardFiller::number(Block& block) {
  // Open addressing over the block's symbols: each slot holds index + 1 (0: empty).
  size_t size = 1024;
  while (size < block.tokens * 2) size *= 2;
  size = std::min<size_t>(size, size_t{1} << 17);
  std::vector<uint32_t> slots(size, 0);
  std::vector<uint64_t> hashes(size, 0);
  block.stream.reserve(block.tokens);
  constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> ids;
  for (const Block::Part& part : block.parts) {
    const vk::shard::DocumentSymbols& symbols = part.doc->symbols;
    ids.assign(symbols.distinct.size(), kUnset);
    for (size_t i = part.from; i < part.to; ++i) {
      const uint32_t local = symbols.stream[i];
      if (local >= ids.size()) throw InvalidArgument("token index outside the document's tokens");
      uint32_t& id = ids[local];
      if (id == kUnset) {
        if ((block.symbols.size() + 1) * 2 > slots.size()) {
          std::vector<uint32_t> grown(slots.size() * 2, 0);
          std::vector<uint64_t> grown_hashes(grown.size(), 0);
          for (size_t s = 0; s < slots.size(); ++s) {
            if (slots[s] == 0) continue;
            size_t at = hashes[s] & (grown.size() - 1);
            while (grown[at] != 0) at = (at + 1) & (grown.size() - 1);
            grown[at] = slots[s];
            grown_hashes[at] = hashes[s];
          }
          slots = std::move(grown);
          hashes = std::move(grown_hashes);
        }
        const std::string_view token = symbols.distinct[local];
        const uint64_t hash = std::hash<std::string_view>{}(token);
        const size_t mask = slots.size() - 1;
        size_t at = hash & mask;
        while (slots[at] != 0 && !(hashes[at] == hash && block.symbols[slots[at] - 1] == token)) at = (at + 1) & mask;
        if (slots[at] == 0) {
          block.symbols.push_back(token);
          block.hashes.push_back(hash);
          slots[at] = static_cast<uint32_t>(block.symbols.size());
          hashes[at] = hash;
        }
        id = slots[at] - 1;
      }
      block.stream.push_back(id);
    }
  }
}

void ShardFiller::add(std::string title, std::shared_ptr<const NumberedDocument> doc, size_t from, size_t to) {
  if (from > to || to > doc->symbols.stream.size()) throw InvalidArgument("document part outside its stream");
  open_->parts.push_back(Block::Part{std::move(title), std::move(doc), from, to});
  open_->tokens += to - from;
  if (open_->tokens >= FILL_BLOCK_TOKENS) send_open_block();
}

void ShardFiller::send_open_block() {
  if (open_->parts.empty()) return;
  std::unique_ptr<Block> block = std::exchange(open_, std::make_unique<Block>());
  if (pool_ == nullptr) {
    number(*block);
    merge(*block);
    return;
  }
  // Ahead of the reading: the shard's thread waits for it, and the sooner a shard is
  // filled, the sooner its compression can start while files are still being read.
  BlockJob job = pool_->submit(
      [block = std::shared_ptr<Block>(std::move(block))]() mutable {
        number(*block);
        return std::make_unique<Block>(std::move(*block));
      },
      Priority::now);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

// Symbols new to the shard take their ids in the order the block first shows them, so
// the ids are those of numbering the whole shard in one pass.
void ShardFiller::merge(Block& block) {
  std::vector<uint32_t> ids(block.symbols.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = shard_->symbol_id(block.symbols[i], block.hashes[i]);
  for (uint32_t& token : block.stream) token = ids[token];
  size_t at = 0;
  for (const Block::Part& part : block.parts) {
    const size_t n = part.to - part.from;
    shard_->add_document_ids(part.title, std::span<const uint32_t>(block.stream).subspan(at, n));
    at += n;
  }
}

std::vector<std::future<std::vector<ZipMember>>> ShardFiller::close() {
  std::vector<std::future<std::vector<ZipMember>>> groups;
  groups.push_back(stream_and_index_.get_future());
  groups.push_back(meta_.get_future());
  if (pool_ == nullptr) {
    try {
      send_open_block();
    } catch (...) {
      stream_and_index_.set_exception(std::current_exception());
      meta_.set_exception(std::current_exception());
      return groups;
    }
    encode();
  } else {
    send_open_block();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
  }
  return groups;
}

void ShardFiller::wait() {
  if (thread_.joinable()) thread_.join();
}

void ShardFiller::run() {
  try {
    for (;;) {
      BlockJob job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::unique_ptr<Block> block = job.get();
      merge(*block);
    }
  } catch (...) {
    stream_and_index_.set_exception(std::current_exception());
    meta_.set_exception(std::current_exception());
    return;
  }
  encode();
}

// The members of one shard in the pack, "shards/{id}/{file}": the one place that says
// what a shard stores.
void ShardFiller::encode() {
  const std::string folder = "shards/" + id_ + "/";
  auto meta = [folder, shard = shard_, mapped = mapped_]() {
    std::vector<ZipMember> members;
    members.push_back({folder + vk::shard::SHARD_FILES[3], shard->encode_meta()});
    if (mapped) {
      ZipMember lexicon{folder + vk::shard::LEXICON_FILE, vk::shard::lexicon_for_meta(members.back().bytes)};
      lexicon.stored_aligned = true;
      members.push_back(std::move(lexicon));
    }
    return members;
  };
  std::future<std::vector<ZipMember>> meta_job;
  // The archive's writer takes the shard's groups in order and waits for this one.
  if (pool_ != nullptr) meta_job = pool_->submit(meta, Priority::now);
  try {
    // The last shard's encoding is all that stands between the reading and its
    // compression: it runs on the pool too.
    std::array<std::string, 3> files =
        pool_ == nullptr ? shard_->encode_stream_and_index()
                         : shard_->encode_stream_and_index(
                               pool_->size(), [this](size_t parts, const std::function<void(size_t)>& part) {
                                 std::vector<std::future<void>> done;
                                 for (size_t i = 0; i < parts; ++i)
                                   done.push_back(pool_->submit([&part, i] { part(i); }, Priority::now));
                                 for (auto& d : done) d.wait();
                                 for (auto& d : done) d.get();
                               });
    // Postings (ascending positions) gain nothing from slower deflate levels, the stream
    // little beyond level 4; both cost most of a build's time.
    constexpr int kLevels[] = {4, 1, 4};
    std::vector<ZipMember> members;
    for (size_t i = 0; i < files.size(); ++i) {
      members.push_back({folder + vk::shard::SHARD_FILES[i], std::move(files[i]), kLevels[i], mapped_});
    }
    stream_and_index_.set_value(std::move(members));
  } catch (...) {
    stream_and_index_.set_exception(std::current_exception());
  }
  try {
    meta_.set_value(meta_job.valid() ? meta_job.get() : meta());
  } catch (...) {
    meta_.set_exception(std::current_exception());
  }
  // The members hold the shard's bytes now: its tables go here, not when the build ends.
  shard_.reset();
}

}  // namespace vk::builder
