// One shard being filled on a thread of its own: documents are handed over in order and
// interned there, so that the shards of a pack fill side by side while the caller routes
// the next documents. When closed, it encodes the shard's members for the archive.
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

class ShardFiller {
 public:
  // `id` names the shard's members ("shards/{id}/..."). Without a pool, everything runs
  // on the caller's thread (a build on one thread); with one, the metadata is encoded
  // there while the filler's own thread encodes the stream and its index.
  ShardFiller(std::string id, TaskPool* pool);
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

 private:
  struct Job {
    std::string title;
    std::shared_ptr<const NumberedDocument> doc;
    size_t from = 0, to = 0;
  };
  void run();
  void fill(const Job& job);
  void encode();

  std::string id_;
  TaskPool* pool_;
  std::shared_ptr<vk::shard::ShardWriter> shard_ = std::make_shared<vk::shard::ShardWriter>();
  std::promise<std::vector<ZipMember>> stream_and_index_, meta_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace vk::builder
