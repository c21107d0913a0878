// Times the embedded reader through the real llama.cpp runtime with generated tiny models:
// the runtime's first load (digest checks, dlopen, backend choice), a model load, token
// generation, and one grounded answer over five passages of 600 shard tokens each.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "gguf_gen.h"
#include "vk/fs.h"
#include "vk/llm/embedded_llm.h"
#include "vk/version.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const std::vector<std::string> WORDS = {"the",   "river", "mill",   "charter", "of",   "guild",  "stone", "and",
                                        "north", "tithe", "ledger", "bridge",  "wool", "market", "court", "toll"};

// A passage of `tokens` shard tokens (words and the spaces between them count alike).
std::string passage_text(int tokens, int seed) {
  const auto& words = WORDS;
  std::string s;
  for (int i = 0; i < tokens / 2; ++i) {
    if (i) s += ' ';
    s += words[(i * 7 + seed * 3) % 16];
  }
  return s;
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-reader\n"
    "Times the embedded reader (runtime load, model load, generation, one grounded answer) on generated tiny models.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-reader", kUsage)) return 0;
  try {
    vk::fs::TempDir dir("vk_bench_reader_");
    vk::llm::RuntimeSettings runtime{vk::llm::reader_component_dir(), std::nullopt};  // the machine's choice
    vk::llm::RuntimeSettings one_thread{vk::llm::reader_component_dir(), 1};

    vk::gguf_gen::TinyModelOptions random;  // random weights: sampling does real work
    std::filesystem::path random_path = dir.path() / "tiny-random.gguf";
    auto t = Clock::now();
    vk::gguf_gen::write_tiny_llama_gguf(random_path, random);
    double gen_ms = ms_since(t);

    vk::gguf_gen::TinyModelOptions favoured;  // never ends early: every reply is max_tokens long
    favoured.favoured_token = "\xE2\x96\x81ok";
    std::filesystem::path ok_path = dir.path() / "tiny-ok.gguf";
    vk::gguf_gen::write_tiny_llama_gguf(ok_path, favoured);

    std::printf("tiny model: %ju bytes, written in %.1f ms\n",
                static_cast<uintmax_t>(std::filesystem::file_size(random_path)), gen_ms);

    // First load in the process: runtime checks + backend loading + model + context.
    vk::llm::EmbeddedLLM first(random_path, 4096, 0, vk::llm::READER_NAME, one_thread);
    t = Clock::now();
    if (!first.available()) {
      std::printf(
          "runtime or model unavailable: %s\n",
          first.answer("q",
                       [](const std::string&, int) {
                         return std::vector<vk::llm::Passage>{{"d", 1, "s"}};
                       })
              .note.c_str());
      return 1;
    }
    std::printf("first load (runtime checks, dlopen, CPU backend, model, 4096-token context): %.1f ms\n", ms_since(t));

    // Later loads reuse the runtime.
    double best_load = 1e9;
    for (int i = 0; i < 5; ++i) {
      vk::llm::EmbeddedLLM again(random_path, 4096, 0, vk::llm::READER_NAME, runtime);
      t = Clock::now();
      again.available();
      best_load = std::min(best_load, ms_since(t));
    }
    std::printf("model load with the runtime in place (best of 5): %.2f ms\n", best_load);

    // Generation speed: 256 tokens, several runs, with the runtime's default threads and one.
    for (const auto& [label, settings] : {std::pair{"default threads", runtime}, std::pair{"1 thread", one_thread}}) {
      vk::llm::EmbeddedLLM ok(ok_path, 4096, 0, vk::llm::READER_NAME, settings);
      ok.available();
      for (int run = 0; run < 3; ++run) {
        t = Clock::now();
        ok.chat("Say something.", std::nullopt, 256, 0.1);
        double ms = ms_since(t);
        auto [prompt, generated] = ok.last_token_counts();
        std::printf("chat, %s: %d prompt tokens, %d new tokens in %.1f ms = %.0f tokens/s (prompt included)\n", label,
                    prompt, generated, ms, generated / (ms / 1000.0));
      }
    }
    for (int run = 0; run < 2; ++run) {
      t = Clock::now();
      std::string reply = first.chat("Say something.", std::nullopt, 256, 1.0);
      double ms = ms_since(t);
      auto [prompt, generated] = first.last_token_counts();
      std::printf("random weights, temperature 1: %d new tokens in %.1f ms = %.0f tokens/s\n", generated, ms,
                  generated / (ms / 1000.0));
    }

    // One grounded answer: five passages of 600 shard tokens (the realm's snippet limit).
    // With the passages' words in its vocabulary the tiny model's tokenizer cuts them about
    // as a real reader model's would (one token per word and space), and the prompt fits the
    // reader's context of 4096 tokens.
    vk::gguf_gen::TinyModelOptions worded = favoured;
    worded.extra_words = WORDS;
    std::filesystem::path worded_path = dir.path() / "tiny-words.gguf";
    vk::gguf_gen::write_tiny_llama_gguf(worded_path, worded);
    std::vector<vk::llm::Passage> passages;
    for (int i = 0; i < 5; ++i)
      passages.push_back({"Charter roll " + std::to_string(i + 1), 9 - i, passage_text(600, i)});
    for (const auto& [label, settings] : {std::pair{"default threads", runtime}, std::pair{"1 thread", one_thread}}) {
      vk::llm::EmbeddedLLM grounded(worded_path, 4096, 0, vk::llm::READER_NAME, settings);
      grounded.available();
      for (int run = 0; run < 2; ++run) {
        t = Clock::now();
        vk::llm::AnswerRecord r = grounded.answer("Who kept the toll ledger of the north bridge?",
                                                  [&](const std::string&, int) { return passages; });
        double ms = ms_since(t);
        auto [prompt, generated] = grounded.last_token_counts();
        auto [prompt_ms, generate_ms] = grounded.last_times_ms();
        std::printf(
            "grounded answer, %s (5 x 600-token passages, %zu prompt bytes): %d prompt tokens + %d new tokens "
            "in %.1f ms (prompt %.1f ms, generation %.1f ms)%s\n",
            label, grounded.build_prompt("Who kept the toll ledger of the north bridge?", passages).size(), prompt,
            generated, ms, prompt_ms, generate_ms,
            r.shape == vk::llm::AnswerRecord::Shape::Answer ? "" : " (no answer!)");
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vk-bench-reader: %s\n", e.what());
    return 1;
  }
}
