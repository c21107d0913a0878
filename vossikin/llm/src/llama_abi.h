// The slice of the llama.cpp C interface that the embedded reader calls, declared for the
// one runtime build it is pinned to (the libraries of @node-llama-cpp/linux-x64 3.21.1,
// x86-64 System V). Layouts were measured against that build; the static_asserts keep
// them from drifting. Nothing here is loaded at link time: llama_runtime.cpp fills a
// table of these pointers with dlsym after checking the libraries' digests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::llm::abi {

using llama_token = int32_t;
struct llama_model;
struct llama_context;
struct llama_vocab;
struct llama_sampler;
struct llama_memory;

// ggml_log_level: 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 CONT (continues the previous line).
constexpr int GGML_LOG_LEVEL_ERROR = 4;
constexpr int GGML_LOG_LEVEL_CONT = 5;
using ggml_log_callback = void (*)(int level, const char* text, void* user_data);

constexpr int32_t LLAMA_LOAD_MODE_NONE = 0;          // read tensors instead of mapping the file
constexpr uint32_t LLAMA_DEFAULT_SEED = 0xFFFFFFFF;  // a fresh random seed

struct llama_model_params {
  void* devices;
  void* tensor_buft_overrides;
  int32_t n_gpu_layers;
  int32_t split_mode;
  int32_t load_mode;
  int32_t lazy_mode;
  int32_t main_gpu;
  const float* tensor_split;
  void* progress_callback;
  void* progress_callback_user_data;
  const void* kv_overrides;
  bool vocab_only;
  bool check_tensors;
  bool use_extra_bufts;
  bool no_host;
  bool no_alloc;
  bool load_mtp;
};
static_assert(sizeof(llama_model_params) == 80);
static_assert(offsetof(llama_model_params, n_gpu_layers) == 16);
static_assert(offsetof(llama_model_params, load_mode) == 24);
static_assert(offsetof(llama_model_params, tensor_split) == 40);
static_assert(offsetof(llama_model_params, vocab_only) == 72);
static_assert(offsetof(llama_model_params, load_mtp) == 77);

struct llama_context_params {
  uint32_t n_ctx;
  uint32_t n_batch;
  uint32_t n_ubatch;
  uint32_t n_seq_max;
  uint32_t n_rs_seq;
  uint32_t n_outputs_max;
  uint32_t n_outputs_max_per_seq;
  int32_t n_threads;
  int32_t n_threads_batch;
  int32_t ctx_type;
  int32_t rope_scaling_type;
  int32_t pooling_type;
  int32_t attention_type;
  int32_t flash_attn_type;
  float rope_freq_base;
  float rope_freq_scale;
  float yarn_ext_factor;
  float yarn_attn_factor;
  float yarn_beta_fast;
  float yarn_beta_slow;
  uint32_t yarn_orig_ctx;
  float defrag_thold;
  void* cb_eval;
  void* cb_eval_user_data;
  int32_t type_k;
  int32_t type_v;
  void* abort_callback;
  void* abort_callback_data;
  bool embeddings;
  bool offload_kqv;
  bool no_perf;
  bool op_offload;
  bool swa_full;
  bool kv_unified;
  void* samplers;
  size_t n_samplers;
  void* ctx_other;
};
static_assert(sizeof(llama_context_params) == 160);
static_assert(offsetof(llama_context_params, n_threads) == 28);
static_assert(offsetof(llama_context_params, rope_freq_base) == 56);
static_assert(offsetof(llama_context_params, cb_eval) == 88);
static_assert(offsetof(llama_context_params, type_k) == 104);
static_assert(offsetof(llama_context_params, embeddings) == 128);
static_assert(offsetof(llama_context_params, samplers) == 136);
static_assert(offsetof(llama_context_params, ctx_other) == 152);

struct llama_sampler_chain_params {
  bool no_perf;
};
static_assert(sizeof(llama_sampler_chain_params) == 1);

struct llama_batch {
  int32_t n_tokens;
  llama_token* token;
  float* embd;
  int32_t* pos;
  int32_t* n_seq_id;
  int32_t** seq_id;
  int8_t* logits;
};
static_assert(sizeof(llama_batch) == 56);

struct llama_chat_message {
  const char* role;
  const char* content;
};
static_assert(sizeof(llama_chat_message) == 16);

constexpr int GGML_MAX_N_THREADS = 512;
constexpr int GGML_BACKEND_DEVICE_TYPE_CPU = 0;
struct ggml_threadpool;

struct ggml_threadpool_params {
  bool cpumask[GGML_MAX_N_THREADS];  // all false: the default affinity
  int32_t n_threads;
  int32_t prio;   // ggml_sched_priority, 0 normal
  uint32_t poll;  // 0 no polling .. 100 aggressive
  bool strict_cpu;
  bool paused;
};
static_assert(sizeof(ggml_threadpool_params) == 528);
static_assert(offsetof(ggml_threadpool_params, n_threads) == 512);
static_assert(offsetof(ggml_threadpool_params, strict_cpu) == 524);

// The functions, as a table filled from the loaded libraries.
struct Api {
  void (*llama_log_set)(ggml_log_callback, void*);
  void (*llama_backend_init)();
  void (*ggml_backend_load_all_from_path)(const char* dir);
  size_t (*ggml_backend_dev_count)();
  llama_model_params (*llama_model_default_params)();
  llama_context_params (*llama_context_default_params)();
  llama_sampler_chain_params (*llama_sampler_chain_default_params)();
  llama_model* (*llama_model_load_from_file)(const char* path, llama_model_params);
  void (*llama_model_free)(llama_model*);
  const llama_vocab* (*llama_model_get_vocab)(const llama_model*);
  const char* (*llama_model_chat_template)(const llama_model*, const char* name);
  int32_t (*llama_chat_apply_template)(const char* tmpl, const llama_chat_message*, size_t n, bool add_ass, char* buf,
                                       int32_t len);
  llama_context* (*llama_init_from_model)(llama_model*, llama_context_params);
  void (*llama_free)(llama_context*);
  uint32_t (*llama_n_ctx)(const llama_context*);
  uint32_t (*llama_n_batch)(const llama_context*);
  llama_memory* (*llama_get_memory)(const llama_context*);
  void (*llama_memory_clear)(llama_memory*, bool data);
  bool (*llama_vocab_is_eog)(const llama_vocab*, llama_token);
  int32_t (*llama_tokenize)(const llama_vocab*, const char* text, int32_t text_len, llama_token* out, int32_t n_max,
                            bool add_special, bool parse_special);
  int32_t (*llama_token_to_piece)(const llama_vocab*, llama_token, char* buf, int32_t len, int32_t lstrip,
                                  bool special);
  llama_batch (*llama_batch_get_one)(llama_token* tokens, int32_t n);
  int32_t (*llama_decode)(llama_context*, llama_batch);
  llama_sampler* (*llama_sampler_chain_init)(llama_sampler_chain_params);
  void (*llama_sampler_chain_add)(llama_sampler* chain, llama_sampler* s);
  llama_sampler* (*llama_sampler_init_top_k)(int32_t k);
  llama_sampler* (*llama_sampler_init_top_p)(float p, size_t min_keep);
  llama_sampler* (*llama_sampler_init_min_p)(float p, size_t min_keep);
  llama_sampler* (*llama_sampler_init_temp)(float t);
  llama_sampler* (*llama_sampler_init_dist)(uint32_t seed);
  llama_token (*llama_sampler_sample)(llama_sampler*, llama_context*, int32_t idx);
  void (*llama_sampler_free)(llama_sampler*);
  void (*llama_set_abort_callback)(llama_context*, bool (*)(void* data), void* data);
  int32_t (*llama_model_n_ctx_train)(const llama_model*);
  int32_t (*llama_model_n_layer)(const llama_model*);
  int32_t (*llama_model_n_embd)(const llama_model*);
  int32_t (*llama_model_n_head)(const llama_model*);
  int32_t (*llama_model_n_head_kv)(const llama_model*);
  // Thread pools: the CPU backend's own pool, as llama.cpp's benchmark attaches it, so that
  // a decode does not start and join its threads every time.
  ggml_threadpool_params (*ggml_threadpool_params_default)(int32_t n_threads);
  void* (*ggml_backend_dev_by_type)(int32_t type);
  void* (*ggml_backend_dev_backend_reg)(void* device);
  void* (*ggml_backend_reg_get_proc_address)(void* reg, const char* name);
  ggml_threadpool* (*ggml_threadpool_new)(ggml_threadpool_params* params);  // from the CPU backend
  void (*ggml_threadpool_free)(ggml_threadpool*);                           // from the CPU backend
  void (*llama_attach_threadpool)(llama_context*, ggml_threadpool* pool, ggml_threadpool* batch_pool);
};

}  // namespace vk::llm::abi
