// The server's grounded answers: one reader, chosen on the first question, asked by one
// caller at a time (a reader holds one loaded model), over the passages of all packs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vk/llm/reader.h"
#include "vk/serve/packs.h"
#include "vk/stop.h"

namespace vk::serve {

// Receives the answer's text as it is produced; the pieces join to the record's answer.
using TextPieces = std::function<void(std::string_view piece)>;

class Answers {
 public:
  using ReaderFactory = std::function<std::unique_ptr<vk::llm::Reader>()>;

  // `make_reader` runs once, on the first question (the reader the command's --gguf and
  // --http-base choose, in the server). An answer that takes longer than `time_limit` is
  // stopped there (its record then says `stopped`).
  Answers(const Packs& packs, ReaderFactory make_reader, std::chrono::seconds time_limit = std::chrono::seconds(300));

  // The answer record from the packs' five best passages of this ranking. `on_text`, when
  // set, receives the answer's text in pieces as the reader produces them; `stop`, when
  // set, ends generation early. Questions wait for one another.
  vk::llm::AnswerRecord answer(const std::string& question, vk::realm::Ranking ranking, const TextPieces& on_text,
                               const vk::StopSignal* stop);

 private:
  const Packs& packs_;
  ReaderFactory make_reader_;
  std::chrono::seconds time_limit_;
  std::mutex reader_lock_;
  std::unique_ptr<vk::llm::Reader> reader_;
};

}  // namespace vk::serve
