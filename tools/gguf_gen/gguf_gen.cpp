/*
 * Builds a complete GGUF file in memory and can write it to disk. The vocabulary comes first
 * because its size shapes the embedding and output tensors; Model then fills the tensors from one
 * seeded generator. Metadata is queued as key and closure pairs, and Writer finally emits the
 * header, the metadata, the tensor descriptions and the aligned data, in that order. Token ids are
 * positions in the vocabulary, so the scores, token types and special ids depend on its layout.
 */
#include "gguf_gen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

#include "vk/fs.h"

namespace vk::gguf_gen {

namespace {

constexpr const char* CHATML_TEMPLATE =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// Numbers the GGUF format assigns to metadata value types; they go into the file as they stand.
enum ValueType : uint32_t { U32 = 4, I32 = 5, F32 = 6, BOOL = 7, STRING = 8, ARRAY = 9 };
enum TokenType : int32_t { NORMAL = 1, UNKNOWN = 2, CONTROL = 3, BYTE = 6 };

class Writer {
 public:
  std::string out;

  // The width of T is the width in the file, so callers name the type wherever deduction would not
  // give the field's size.
  template <class T>
  void raw(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the format is little-endian, like every host we build for
    out.append(b, sizeof(T));
  }
  void str(const std::string& s) {
    raw<uint64_t>(s.size());
    out += s;
  }
  // The outer modulo turns a full block of padding into none: at alignment 32, size 70 gains 26
  // bytes and size 64 gains 0. The alignment must not be zero.
  void pad_to(size_t alignment) { out.append((alignment - out.size() % alignment) % alignment, '\0'); }
};

// ne[0] is the row length, and rows lie one after another in data, so element c of row r is data[r
// * ne[0] + c].
struct Tensor {
  std::string name;
  std::vector<uint64_t> ne;
  std::vector<float> data;
};

// All random tensors share one generator, so adding, resizing or reordering one changes the
// weights of those drawn after it.
class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {}

  void random(const std::string& name, std::vector<uint64_t> ne, float scale) {
    Tensor t{name, ne, {}};
    t.data.resize(count(ne));
    std::uniform_real_distribution<float> dist(-scale, scale);
    for (float& v : t.data) v = dist(rng_);
    tensors.push_back(std::move(t));
  }
  void ones(const std::string& name, uint64_t n) { tensors.push_back({name, {n}, std::vector<float>(n, 1.0f)}); }

  std::vector<Tensor> tensors;

 private:
  static size_t count(const std::vector<uint64_t>& ne) {
    size_t n = 1;
    for (uint64_t d : ne) n *= d;
    return n;
  }
  std::mt19937_64 rng_;
};

}  // namespace

// The first 262 positions are fixed: 0 to 2 special, 3 to 258 bytes, 259 and 260 chat markers, 261
// the word mark. The score and type tables below use these numbers, so new entries belong after
// them.
std::vector<std::string> tiny_vocabulary(const std::vector<std::string>& extra_words) {
  std::vector<std::string> v = {"<unk>", "<s>", "</s>"};
  char buf[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    v.emplace_back(buf);
  }
  v.emplace_back("<|im_start|>");
  v.emplace_back("<|im_end|>");
  const std::string space = "\xE2\x96\x81";  // U+2581, the SentencePiece word mark
  v.push_back(space);
  for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) v.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) v.emplace_back(1, c);
  for (const char* piece : {"the", "ok", "and", "of", "is", "in", "to", "a"}) v.push_back(space + piece);
  for (const char* piece : {"llo", "er", "on", "an", "re", "ed", "ing"}) v.emplace_back(piece);
  for (const std::string& word : extra_words) {
    // The tokenizer joins neighbouring pieces step by step, so each intermediate prefix must
    // exist: "cat" needs the mark followed by "c", "ca" and "cat". Prefixes already present are
    // skipped, which keeps entries unique.
    for (size_t n = 1; n <= word.size(); ++n) {
      std::string piece = space + word.substr(0, n);
      if (std::find(v.begin(), v.end(), piece) == v.end()) v.push_back(std::move(piece));
    }
  }
  return v;
}

std::string tiny_llama_gguf(const TinyModelOptions& o) {
  // The zero tests come before the modulo that divides by the same value. The defaults, 64 wide
  // with 4 heads, give heads of 16.
  if (o.n_head == 0 || o.n_embd % o.n_head != 0 || o.n_head_kv == 0 || o.n_head % o.n_head_kv != 0 || o.n_layer == 0 ||
      o.n_ff == 0) {
    throw std::invalid_argument("tiny model: n_embd must split into n_head heads and n_head into n_head_kv groups");
  }
  const std::vector<std::string> vocab = tiny_vocabulary(o.extra_words);
  const uint64_t n_vocab = vocab.size();
  const uint32_t head_dim = o.n_embd / o.n_head;
  // Keys and values shrink when heads share them: heads of 16 in 2 groups give 32.
  const uint64_t kv_dim = uint64_t{head_dim} * o.n_head_kv;

  std::optional<size_t> favoured;
  if (o.favoured_token) {
    for (size_t i = 0; i < vocab.size(); ++i) {
      if (vocab[i] == *o.favoured_token) favoured = i;
    }
    if (!favoured) throw std::invalid_argument("tiny model: '" + *o.favoured_token + "' is not in the vocabulary");
  }

  Model m(o.seed);
  // The favoured-token code below finds the embedding at index 0 and the output at index 2, so
  // these three calls must stay first and in this order.
  m.random("token_embd.weight", {o.n_embd, n_vocab}, 0.5f);
  m.ones("output_norm.weight", o.n_embd);
  m.random("output.weight", {o.n_embd, n_vocab}, 0.5f);
  for (uint32_t l = 0; l < o.n_layer; ++l) {
    std::string b = "blk." + std::to_string(l) + ".";
    m.ones(b + "attn_norm.weight", o.n_embd);
    m.random(b + "attn_q.weight", {o.n_embd, o.n_embd}, 0.1f);
    m.random(b + "attn_k.weight", {o.n_embd, kv_dim}, 0.1f);
    m.random(b + "attn_v.weight", {o.n_embd, kv_dim}, 0.1f);
    m.random(b + "attn_output.weight", {o.n_embd, o.n_embd}, 0.1f);
    m.ones(b + "ffn_norm.weight", o.n_embd);
    m.random(b + "ffn_gate.weight", {o.n_embd, o.n_ff}, 0.1f);
    m.random(b + "ffn_up.weight", {o.n_embd, o.n_ff}, 0.1f);
    m.random(b + "ffn_down.weight", {o.n_ff, o.n_embd}, 0.1f);
  }
  if (favoured) {
    // Every embedding carries a large first component; only the favoured token's output
    // row reads it, so that token has the highest logit at every step.
    Tensor& embd = m.tensors[0];
    Tensor& out = m.tensors[2];
    // Row t begins at t * n_embd. Overwriting after the draw leaves all other weights as the same
    // seed gives them without a favoured token.
    for (uint64_t t = 0; t < n_vocab; ++t) {
      embd.data[t * o.n_embd] = 20.0f;
      out.data[t * o.n_embd] = t == *favoured ? 5.0f : 0.0f;
    }
  }

  Writer w;
  // Values wait in closures because the entry count, which depends on the options, precedes the
  // entries in the file. The helpers capture their value by copy, as the closure outlives the
  // call.
  std::vector<std::pair<std::string, std::function<void()>>> kv;
  auto kv_u32 = [&](const std::string& k, uint32_t v) {
    kv.emplace_back(k, [&w, v] {
      w.raw<uint32_t>(U32);
      w.raw(v);
    });
  };
  auto kv_f32 = [&](const std::string& k, float v) {
    kv.emplace_back(k, [&w, v] {
      w.raw<uint32_t>(F32);
      w.raw(v);
    });
  };
  auto kv_bool = [&](const std::string& k, bool v) {
    kv.emplace_back(k, [&w, v] {
      w.raw<uint32_t>(BOOL);
      w.raw<uint8_t>(v ? 1 : 0);
    });
  };
  auto kv_str = [&](const std::string& k, std::string v) {
    kv.emplace_back(k, [&w, v] {
      w.raw<uint32_t>(STRING);
      w.str(v);
    });
  };

  kv_str("general.architecture", "llama");
  kv_str("general.name", o.name);
  kv_u32("general.file_type", 0);  // all F32
  if (o.alignment) kv_u32("general.alignment", *o.alignment);
  kv_u32("llama.context_length", o.n_ctx_train);
  kv_u32("llama.embedding_length", o.n_embd);
  kv_u32("llama.block_count", o.declared_block_count.value_or(o.n_layer));
  kv_u32("llama.feed_forward_length", o.n_ff);
  kv_u32("llama.attention.head_count", o.n_head);
  kv_u32("llama.attention.head_count_kv", o.n_head_kv);
  kv_u32("llama.rope.dimension_count", head_dim);
  kv_f32("llama.rope.freq_base", 10000.0f);
  kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  kv_str("tokenizer.ggml.model", "llama");
  kv_str("tokenizer.ggml.pre", "default");
  // An array stores its element type and length once, then the bare elements.
  kv.emplace_back("tokenizer.ggml.tokens", [&] {
    w.raw<uint32_t>(ARRAY);
    w.raw<uint32_t>(STRING);
    w.raw<uint64_t>(n_vocab);
    for (const auto& t : vocab) w.str(t);
  });
  kv.emplace_back("tokenizer.ggml.scores", [&] {
    w.raw<uint32_t>(ARRAY);
    w.raw<uint32_t>(F32);
    w.raw<uint64_t>(n_vocab);
    // Later entries score lower, and the tokenizer merges the highest score first. The piece "the"
    // with its word mark is entry 324 and gets -63.
    for (uint64_t i = 0; i < n_vocab; ++i) w.raw<float>(i < 261 ? 0.0f : -static_cast<float>(i - 261));
  });
  kv.emplace_back("tokenizer.ggml.token_type", [&] {
    w.raw<uint32_t>(ARRAY);
    w.raw<uint32_t>(I32);
    w.raw<uint64_t>(n_vocab);
    for (uint64_t i = 0; i < n_vocab; ++i) {
      // The control test must precede i < 259, or ids 1 and 2 would be typed as bytes.
      int32_t type = i == 0 ? UNKNOWN : (i <= 2 || i == 259 || i == 260) ? CONTROL : i < 259 ? BYTE : NORMAL;
      w.raw(type);
    }
  });
  kv_u32("tokenizer.ggml.bos_token_id", 1);
  kv_u32("tokenizer.ggml.eos_token_id", 2);
  kv_u32("tokenizer.ggml.unknown_token_id", 0);
  kv_bool("tokenizer.ggml.add_bos_token", true);
  kv_bool("tokenizer.ggml.add_eos_token", false);
  // Otherwise the tokenizer puts a word mark after every special token of the ChatML prompt.
  kv_bool("tokenizer.ggml.add_space_prefix", false);
  if (o.chat_template) kv_str("tokenizer.chat_template", CHATML_TEMPLATE);

  // Must agree with general.alignment above; when that key is absent, readers assume 32.
  const size_t alignment = o.alignment.value_or(32);
  if (alignment == 0) throw std::invalid_argument("tiny model: alignment 0");
  w.out = "GGUF";
  w.raw<uint32_t>(3);
  w.raw<uint64_t>(m.tensors.size());
  w.raw<uint64_t>(kv.size());
  for (auto& [key, write_value] : kv) {
    w.str(key);
    write_value();
  }
  // Offsets count from the start of the data section, not of the file. A 40-byte tensor at
  // alignment 32 takes 64 bytes, so the next one starts 64 further on.
  uint64_t offset = 0;
  for (const Tensor& t : m.tensors) {
    w.str(t.name);
    w.raw<uint32_t>(static_cast<uint32_t>(t.ne.size()));
    for (uint64_t d : t.ne) w.raw(d);
    w.raw<uint32_t>(0);  // F32
    w.raw(offset);
    uint64_t bytes = t.data.size() * sizeof(float);
    offset += bytes + (alignment - bytes % alignment) % alignment;
  }
  w.pad_to(alignment);
  for (const Tensor& t : m.tensors) {
    const size_t start = w.out.size();
    w.out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
    // Repeats the padding used for the offsets above; if the two differed, readers would find
    // tensors in the wrong place.
    w.out.append((alignment - (w.out.size() - start) % alignment) % alignment, '\0');
  }
  // A member is not moved implicitly on return, so without std::move the whole file would be
  // copied.
  return std::move(w.out);
}

// The bytes are complete before the path is touched, so inconsistent options throw without
// creating a file.
void write_tiny_llama_gguf(const std::filesystem::path& path, const TinyModelOptions& options) {
  vk::fs::write_file(path, tiny_llama_gguf(options));
}

}  // namespace vk::gguf_gen
