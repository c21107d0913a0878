// Writes ZIP archives that depend on nothing but their members: members in the order
// they were added, deflate-compressed (or stored and page-aligned, when asked), with one
// fixed timestamp and fixed attributes.
//
// Members are written as they come, so an archive of any size passes through bounded
// memory. Each member is cut into fixed 512 KiB pieces that are deflated on a task pool
// and joined into one deflate stream (each piece primed with the 32 KiB before it), so
// the bytes are the same whatever the number of threads. ZIP64 records are written only
// when a size, an offset or the member count outgrows the classic format.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vk/builder/task_pool.h"

namespace vk::builder {

struct ZipMember {
  std::string name;
  std::string bytes;
  int level = 6;  // deflate level, 1 (fastest) to 9 (smallest)
  // Stored uncompressed, its data starting at a multiple of STORED_ALIGNMENT bytes
  // (padding in the local header's extra field), so a reader can map it in place.
  bool stored_aligned = false;
};

inline constexpr uint64_t STORED_ALIGNMENT = 4096;

class ZipWriter {
 public:
  struct Piece;  // one deflated piece of a member

  // Writes to a temporary file beside `output`, renamed into place by finish().
  ZipWriter(std::filesystem::path output, TaskPool& pool);
  ~ZipWriter();  // without finish(): the temporary file is removed
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Members that are still being made on the pool; written, in order, once they arrive.
  void add(std::future<std::vector<ZipMember>> members);
  void add(std::string name, std::string bytes);
  // Written after everything else but listed first in the archive's directory: for a
  // member that can only be made at the end (a manifest) but that readers list first.
  void add_listed_first(std::string name, std::string bytes);

  // Blocks until at most `groups` of the add() calls are still unwritten. Throws the
  // error that stopped writing, if any.
  void wait_until_pending_at_most(size_t groups);

  // Writes the directory and renames the archive into place. Throws vk::Error naming
  // the output or member on failure.
  void finish();

 private:
  struct Entry;
  struct Compressing;
  struct Group {
    std::future<std::vector<ZipMember>> members;
    bool listed_first = false;
  };
  void enqueue(Group group);
  void compress_loop();
  void write_loop();
  void start_compressing(Compressing& group);
  void write_member(const ZipMember& member, std::vector<std::future<Piece>>& pieces, bool listed_first);
  void write_raw(const void* data, size_t size);
  void rethrow_failure();

  std::filesystem::path output_;
  std::filesystem::path temp_;
  TaskPool& pool_;
  std::FILE* file_ = nullptr;
  uint64_t offset_ = 0;
  std::vector<Entry> directory_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Group> queue_;                               // added, members perhaps still being made
  std::deque<std::unique_ptr<Compressing>> compressing_;  // pieces on the pool, not yet written
  bool compressor_done_ = false;
  size_t pending_ = 0;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::thread compressor_, writer_;
  bool finished_ = false;
};

}  // namespace vk::builder
