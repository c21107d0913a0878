// Several threads on one reader instance (run under ThreadSanitizer by scripts/test --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gguf_gen.h"
#include "vk/fs.h"
#include "vk/llm/embedded_llm.h"
#include "vk/llm/local_llm.h"
#include "vk/testing/llm/test_model_server.h"

namespace vk::llm {
namespace {

std::vector<Passage> two_passages() { return {{"Alpha", 3, "one"}, {"Beta", 1, "two"}}; }
// The lambda owns its passages and returns a fresh copy for each call, so threads share no mutable
// list. It ignores the question and the requested count.
SearchFn fixed(std::vector<Passage> passages) {
  return [passages](const std::string&, int) { return passages; };
}

// Six threads ask four questions each through one LocalLLM, which gives the 24 answers expected
// below.
TEST(ReaderStress, HttpReaderServesConcurrentCallers) {
  std::atomic<int> chats{0};
  testing::SerialPeer server([&](const std::string& request) {
    // The model list names granite-2 second, so the final check shows that a preferred name wins
    // over the first one listed. A request for anything else counts as a chat.
    if (request.rfind("GET /v1/models ", 0) == 0) {
      return testing::http_reply(200, "OK", R"({"data": [{"id": "x"}, {"id": "granite-2"}]})");
    }
    ++chats;
    return testing::http_reply(200, "OK", R"({"choices": [{"message": {"content": "fine"}}]})");
  });
  LocalLLM llm(server.base());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        if (llm.answer("Why?", fixed(two_passages())).shape == AnswerRecord::Shape::Answer) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 24);
  // Equal counts show that each answer cost exactly one chat request, with none repeated or
  // skipped.
  EXPECT_EQ(chats.load(), 24);
  EXPECT_EQ(llm.model(), "granite-2");  // concurrent checks store the same id
}

TEST(ReaderStress, EmbeddedReaderServesOneCallerAtATime) {
  const std::filesystem::path runtime = VK_BIN_DIR;
  if (!std::filesystem::exists(runtime / "libllama.v0.4.0.so")) {
    GTEST_SKIP() << "the llama.cpp runtime is not installed in " << runtime << " (scripts/setup fetches it)";
  }
  // The directory is declared before the reader, so it is destroyed after it and outlives every
  // use of the model file.
  vk::fs::TempDir dir("vk_llm_stress_");
  vk::gguf_gen::TinyModelOptions o;
  o.favoured_token = "\xE2\x96\x81ok";
  vk::gguf_gen::write_tiny_llama_gguf(dir.path() / "shared.gguf", o);
  EmbeddedLLM llm(dir.path() / "shared.gguf", 4096, 0, READER_NAME, {runtime, 1});
  // The vector has its full size before the threads start, so each thread writes its own element
  // and nothing is reallocated.
  std::vector<std::string> replies(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i) {
    // The first callers race to load the model; it loads once and every call gets its own reply.
    threads.emplace_back([&, i] { replies[i] = llm.chat("go", std::nullopt, static_cast<int>(i + 1)); });
  }
  for (auto& t : threads) t.join();
  // Each call's token limit is its index plus one, so the third reply must hold three words.
  // Replies mixed up between callers would break this order.
  EXPECT_EQ(replies, (std::vector<std::string>{"ok", "ok ok", "ok ok ok", "ok ok ok ok"}));
}

}  // namespace
}  // namespace vk::llm
