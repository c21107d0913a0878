#include "vk/serve/answers.h"

namespace vk::serve {

Answers::Answers(const Packs& packs, ReaderFactory make_reader) : packs_(packs), make_reader_(std::move(make_reader)) {}

vk::llm::AnswerRecord Answers::answer(const std::string& question, vk::realm::Ranking ranking,
                                      const TextPieces& on_text, const std::atomic<bool>* stop) {
  (void)stop;  // the readers answer whole; nothing to stop between pieces yet
  std::lock_guard hold(reader_lock_);
  if (!reader_) reader_ = make_reader_();
  const vk::llm::SearchFn search = [this, ranking](const std::string& q, int k) {
    std::vector<vk::realm::Passage> passages;
    for (auto& entry : packs_.search(q, k, ranking)) passages.push_back(std::move(entry.item));
    return passages;
  };
  vk::llm::AnswerRecord record = reader_->answer(question, search, 5);
  if (on_text && record.answer && !record.answer->empty()) on_text(*record.answer);
  return record;
}

}  // namespace vk::serve
