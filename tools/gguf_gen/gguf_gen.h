// Writes a tiny llama-architecture GGUF model with random weights, a byte-level SentencePiece
// vocabulary and a ChatML chat template: a real model for tests and measurements of the
// embedded reader, small enough to make in a few milliseconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk::gguf_gen {

struct TinyModelOptions {
  uint32_t n_embd = 64;
  uint32_t n_layer = 2;
  uint32_t n_head = 4;
  uint32_t n_head_kv = 4;
  uint32_t n_ff = 128;
  uint32_t n_ctx_train = 4096;
  uint64_t seed = 1;
  std::string name = "veldmoran-kestrabel-tiny";
  // When set, this vocabulary entry (for example "▁ok") wins every sampling step, which
  // makes the model's reply predictable.
  std::optional<std::string> favoured_token;
  bool chat_template = true;
  // Whole words the tokenizer can form (each with all its prefixes after the word mark),
  // so that text of these words costs one token per word instead of one per letter.
  std::vector<std::string> extra_words;
  // Written as general.alignment when set (the format's default is 32).
  std::optional<uint32_t> alignment;
  // Written as llama.block_count instead of n_layer when set (to make broken files).
  std::optional<uint32_t> declared_block_count;
};

// The vocabulary: <unk>, <s>, </s>, the 256 byte tokens <0x00>..<0xFF>, <|im_start|>,
// <|im_end|>, then "▁", letters, digits and a few merged pieces.
std::vector<std::string> tiny_vocabulary(const std::vector<std::string>& extra_words = {});

// The whole file. Throws std::invalid_argument for inconsistent options.
std::string tiny_llama_gguf(const TinyModelOptions& options = {});

// Writes the file; throws vk::FileError when it cannot.
void write_tiny_llama_gguf(const std::filesystem::path& path, const TinyModelOptions& options = {});

}  // namespace vk::gguf_gen
