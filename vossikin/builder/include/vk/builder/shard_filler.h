// One shard being filled: documents are handed over in order and gathered into blocks
// of a few tens of thousands of tokens. Each block is numbered on its own (its distinct
// tokens in order of first appearance) on the pool, and the filler's thread only merges
// the blocks' symbols into the shard in order, so a shard fills at the speed of all
// cores rather than of one. When closed, it encodes the shard's members for the archive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vk/builder/task_pool.h"
#include "vk/builder/zip_writer.h"
#include "vk/shard/shard_writer.h"

namespace vk::builder {

// A document's text and its numbered tokens, which view that text.
struct NumberedDocument {
  std::string text;
  vk::shard::DocumentSymbols symbols;
};

// Documents (or parts of them) gathered into one block before numbering.
inline constexpr size_t FILL_BLOCK_TOKENS = 64 * 1024;

class ShardFiller {
 public:
  // `id` names the shard's members ("shards/{id}/..."). Without a pool, everything runs
  // on the caller's thread (a build on one thread); with one, blocks are numbered and
  // the metadata encoded there while the filler's own thread merges the blocks and
  // encodes the stream and its index.
  // `mapped`: the arrays stored and page-aligned, with the shard's lexicon beside the
  // metadata (the layout read in place), instead of deflated.
  // `tokens`: the most the shard will hold, room made for them ahead.
  ShardFiller(std::string id, TaskPool* pool, bool mapped = false, size_t tokens = 0);
  ~ShardFiller();  // waits for the thread
  ShardFiller(const ShardFiller&) = delete;
  ShardFiller& operator=(const ShardFiller&) = delete;

  // Appends stream[from, to) of the document under `title`.
  void add(std::string title, std::shared_ptr<const NumberedDocument> doc, size_t from, size_t to);

  // No more documents. The futures give the shard's members in two groups (the stream
  // with its index, then the metadata), made once every document is in.
  std::vector<std::future<std::vector<ZipMember>>> close();

  // Blocks until the shard is filled and encoded.
  void wait();

  // A run of document parts numbered together: `symbols` are the distinct tokens in
  // order of first appearance, `stream` the parts' tokens as indexes into them.
  struct Block {
    struct Part {
      std::string title;
      std::shared_ptr<const NumberedDocument> doc;
      size_t from = 0, to = 0;
    };
    std::vector<Part> parts;
    size_t tokens = 0;
    std::vector<std::string_view> symbols;
    std::vector<uint64_t> hashes;  // of each symbol, so that the shard need not hash it again
    std::vector<uint32_t> stream;
  };
  // Numbers a block's parts. Throws vk::InvalidArgument for a token index outside its
  // document's distinct tokens.
  static void number(Block& block);

 private:
  using BlockJob = std::future<std::unique_ptr<Block>>;
  void send_open_block();
  void run();
  void merge(Block& block);
  void encode();

  std::string id_;
  bool mapped_ = false;
  TaskPool* pool_;
  std::shared_ptr<vk::shard::ShardWriter> shard_ = std::make_shared<vk::shard::ShardWriter>();
  std::unique_ptr<Block> open_ = std::make_unique<Block>();  // gathering on the caller's thread
  std::promise<std::vector<ZipMember>> stream_and_index_, meta_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BlockJob> jobs_;  // numbered on the pool, merged in order
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace vk::builder
