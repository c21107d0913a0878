/*
 * Answers questions with one reader, built on first use and shared under a lock, which searches
 * the packs through a callback. Each call makes its own stop signal, set off by the time limit or
 * by the caller's signal, and hands it to the reader. Text pieces go through StrippedPieces on
 * their way to the caller.
 */
#include "vk/serve/answers.h"

#include <condition_variable>
#include <thread>

#include "vk/llm/stripped_pieces.h"

namespace vk::serve {

namespace {

// Stops `signal` when the time limit passes, or when `outer` is stopped; ends with the
// scope.
class Deadline {
 public:
  Deadline(vk::StopSignal& signal, const vk::StopSignal* outer, std::chrono::seconds limit)
      : outer_wake_(outer ? outer->subscribe([&signal] { signal.stop(); }) : vk::StopSignal::Subscription()),
        timer_([this, &signal, limit] {
          std::unique_lock hold(lock_);
          if (!wake_.wait_for(hold, limit, [this] { return done_; })) signal.stop();
        }) {}
  ~Deadline() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    timer_.join();
  }

 private:
  vk::StopSignal::Subscription outer_wake_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last, so lock_, wake_ and done_ exist before the thread that uses them starts.
  std::thread timer_;
};

}  // namespace

Answers::Answers(const Packs& packs, ReaderFactory make_reader, std::chrono::seconds time_limit)
    : packs_(packs), make_reader_(std::move(make_reader)), time_limit_(time_limit) {}

vk::llm::AnswerRecord Answers::answer(const std::string& question, vk::realm::Ranking ranking,
                                      const TextPieces& on_text, const vk::StopSignal* stop) {
  // Held until the answer is complete, so questions queue here. The deadline starts after the lock
  // is taken, so waiting uses up none of the time limit.
  std::lock_guard hold(reader_lock_);
  if (!reader_) reader_ = make_reader_();
  const vk::llm::SearchFn search = [this, ranking](const std::string& q, int k) {
    std::vector<vk::realm::Passage> passages;
    for (auto& entry : packs_.search(q, k, ranking)) passages.push_back(std::move(entry.item));
    return passages;
  };
  vk::StopSignal stop_here;
  const Deadline deadline(stop_here, stop, time_limit_);
  vk::llm::StrippedPieces pieces(on_text);
  vk::llm::AnswerOptions options;
  options.k = 5;
  options.ranking = ranking;
  options.stop = &stop_here;
  if (on_text) options.on_text = [&pieces](std::string_view piece) { pieces(piece); };
  return reader_->answer(question, search, options);
}

}  // namespace vk::serve
