// vk-bench-reader-speed MODEL THREADS PROMPT_TOKENS NEW_TOKENS [RUNS]: the embedded
// reader's prompt and generation speed on one GGUF file, in the terms of llama.cpp's own
// llama-bench (tokens per second of reading the prompt from an empty context, and of
// generating after it), with the time to the first token. Prints one JSON object a run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "vk/llm/embedded_llm.h"
#include "vk/version.h"

constexpr const char* kUsage =
    "Usage: vk-bench-reader-speed MODEL THREADS PROMPT_TOKENS NEW_TOKENS [RUNS]\n"
    "Measures the embedded reader's prompt and generation speed on one GGUF file; one JSON object a run.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-reader-speed", kUsage)) return 0;
  if (argc < 5) {
    std::fprintf(stderr, "usage: vk-bench-reader-speed MODEL THREADS PROMPT_TOKENS NEW_TOKENS [RUNS]\n");
    return 2;
  }
  try {
    const std::filesystem::path model = argv[1];
    const int threads = std::atoi(argv[2]);
    const int prompt_tokens = std::atoi(argv[3]);
    const int new_tokens = std::atoi(argv[4]);
    const int runs = argc > 5 ? std::atoi(argv[5]) : 5;
    vk::llm::EmbeddedLLM reader(model, prompt_tokens + new_tokens + 256, 0, vk::llm::READER_NAME,
                                {vk::llm::reader_component_dir(), threads});
    if (!reader.available()) {
      std::fprintf(stderr, "vk-bench-reader-speed: the model does not load\n");
      return 1;
    }
    // Single letters and spaces are one token each in the generated models' vocabulary.
    std::string user;
    for (int i = 0; user.size() < static_cast<size_t>(prompt_tokens - 40); ++i) user += static_cast<char>('a' + i % 26);
    for (int run = 0; run <= runs; ++run) {  // run 0 warms up
      reader._complete("", user, new_tokens, 0.1);
      auto [prompt, generated] = reader.last_token_counts();
      auto [prompt_ms, generate_ms] = reader.last_times_ms();
      if (run == 0) continue;
      std::printf(
          "{\"threads\": %d, \"prompt_tokens\": %d, \"prompt_tps\": %.2f, \"new_tokens\": %d, \"gen_tps\": %.2f, "
          "\"first_token_ms\": %.2f}\n",
          reader.thread_count(), prompt, prompt / (prompt_ms / 1000.0), generated, generated / (generate_ms / 1000.0),
          reader.last_first_token_ms());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vk-bench-reader-speed: %s\n", e.what());
    return 1;
  }
}
