#include "vk/builder/shard_filler.h"

#include "vk/shard/shard_decoder.h"

namespace vk::builder {

ShardFiller::ShardFiller(std::string id, TaskPool* pool) : id_(std::move(id)), pool_(pool) {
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

void ShardFiller::add(std::string title, std::shared_ptr<const NumberedDocument> doc, size_t from, size_t to) {
  Job job{std::move(title), std::move(doc), from, to};
  if (pool_ == nullptr) {
    fill(job);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ShardFiller::fill(const Job& job) { shard_->add_document_symbols(job.title, job.doc->symbols, job.from, job.to); }

std::vector<std::future<std::vector<ZipMember>>> ShardFiller::close() {
  std::vector<std::future<std::vector<ZipMember>>> groups;
  groups.push_back(stream_and_index_.get_future());
  groups.push_back(meta_.get_future());
  if (pool_ == nullptr) {
    encode();
  } else {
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
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fill(job);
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
  auto meta = [folder, shard = shard_]() {
    std::vector<ZipMember> members;
    members.push_back({folder + vk::shard::SHARD_FILES[3], shard->encode_meta()});
    return members;
  };
  std::future<std::vector<ZipMember>> meta_job;
  if (pool_ != nullptr) meta_job = pool_->submit(meta);
  try {
    std::array<std::string, 3> files = shard_->encode_stream_and_index();
    // Postings (ascending positions) gain nothing from slower deflate levels, the stream
    // little beyond level 4; both cost most of a build's time.
    constexpr int kLevels[] = {4, 1, 4};
    std::vector<ZipMember> members;
    for (size_t i = 0; i < files.size(); ++i) {
      members.push_back({folder + vk::shard::SHARD_FILES[i], std::move(files[i]), kLevels[i]});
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
}

}  // namespace vk::builder
