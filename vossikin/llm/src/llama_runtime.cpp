/*
 * Loads one pinned llama.cpp build into the process and runs chat completions on it. Opening a
 * directory checks the library digests, loads the libraries, fills a table of function pointers
 * and keeps the runtime for later calls. Loading a model probes its header, creates the model and
 * a context while error lines are collected, and hands both to a session that frees them. A
 * completion formats and tokenizes the messages, decodes the prompt in batches, then samples and
 * decodes one token at a time. It reuses the session's single context, so completions on a session
 * must not overlap.
 */
#include "llama_runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <sched.h>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gguf_probe.h"
#include "utf8_repair.h"
#include "vk/crypto.h"
#include "vk/llm/embedded_llm.h"

namespace vk::llm {

namespace stdfs = std::filesystem;

// The same file name is spelled out again in CORE_LIBRARIES, so the two have to change together.
const char* const LLAMA_LIBRARY = "libllama.v0.4.0.so";

namespace {

constexpr const char* PINNED_BUILD = "llama.cpp of @node-llama-cpp/linux-x64 3.21.1";

struct PinnedLibrary {
  const char* name;
  // Compared as text with the result of file_sha256, so it must be written in the same hex form.
  const char* sha256;
};

// Loaded by us, in this order (each one's dependencies first).
constexpr PinnedLibrary CORE_LIBRARIES[] = {
    {"libggml-base.so", "1eba024559799447e34687e12b6794e79ad3768a1b3d2cbca9fadc829f0f85c7"},
    {"libggml.v0.4.0.so", "a8810737479e61c0131576a7a7b8d6ee09b1c161055065ba0579f671da7eb04c"},
    {"libllama.v0.4.0.so", "a1e1a2f1d1261070e33f25eca89700cfcf4b824f6a4113e9bc111c17aefcb52f"},
};

// Loaded by ggml itself, which picks the best variant for the processor.
constexpr PinnedLibrary CPU_BACKENDS[] = {
    {"libggml-cpu-alderlake.so", "9855c4a776fe65b907eb3a2552f69d49bad692f9bd09709d0ee09773f3ed1cd9"},
    {"libggml-cpu-cannonlake.so", "3e6b749e7f49d4a713a92156d25d7678163d46e8083ac63535c9499611fb2516"},
    {"libggml-cpu-cascadelake.so", "a1ebbca4d2eef11b8e4b57e43b7a431bddb7e0a28a1c50b7183d053a69d60c81"},
    {"libggml-cpu-cooperlake.so", "34f03e1df8c7076cff77e4512f8e6a6e2b613a779ef6560b58eaf65f8721e695"},
    {"libggml-cpu-haswell.so", "e515aa4e0ea19c7bca544536db03b17ca6ad4ee24d8bf5dd9ea6f9c18bb9e135"},
    {"libggml-cpu-icelake.so", "3e083fe7d5eaef3f2426b80aa50639484ce8b0ade2b9f8d16fc1321456761b91"},
    {"libggml-cpu-ivybridge.so", "4d3f861530b860f39e7a4856d42ae9134def255ef201078f890ae75e1b27cbfe"},
    {"libggml-cpu-piledriver.so", "d23438b7bcc20dd0fc25ad82feb2bd9bc354cbd225a1c1ec6009d8ec142faaaa"},
    {"libggml-cpu-sandybridge.so", "486aa8a2c058387f0019e00931175d0b1b0a3b023cae3604427442506b3231ac"},
    {"libggml-cpu-sapphirerapids.so", "1a9d8718e725c19bd2e9a2c58286c2164572a00eff397cc3a746c76e7e2fe364"},
    {"libggml-cpu-skylakex.so", "74d65c3926a1914588332d9bc7583f8a29666ff06ee34605604d2759b65f03f8"},
    {"libggml-cpu-sse42.so", "dc2ad4e366258cb8e94ab5923c0febcba81136a1b6a91ae08d8382764459bb2e"},
    {"libggml-cpu-x64.so", "bd2de057baaf343ec9fdabf2623de97f1f29aff7a8bd6e9b25f291f8af699bd0"},
    {"libggml-cpu-zen4.so", "d101750f42c2ebc68ec4423645c7f167c6b84834743776f2074297a146924699"},
};

// Hashes in pieces of 1 MiB so that a library is not held in memory whole. The last read usually
// falls short and puts the stream in a failed state, which ends the loop; gcount still gives the
// bytes that read delivered, so the tail is hashed too.
std::string file_sha256(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeMissing("cannot read " + path.string());
  vk::crypto::Sha256 hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  return vk::crypto::to_hex(hash.finish());
}

// Because this never returns, callers carry on after it as if their check had passed, for example
// using a pointer they have just tested for null.
[[noreturn]] void refuse(const std::string& what) {
  throw RuntimeMissing("The embedded reader needs the in-process model runtime (" + std::string(PINNED_BUILD) +
                       "): " + what);
}

// Every ggml library in the directory must be one of the pinned build: ggml loads any
// backend it finds beside itself, and a foreign one would run inside our process.
void verify_directory(const stdfs::path& dir) {
  std::error_code ec;
  // With an error code passed in, a failed lookup comes back as false and ends in the refusal
  // below instead of a filesystem exception.
  if (!stdfs::is_directory(dir, ec)) refuse(dir.string() + " does not exist");
  for (const auto& lib : CORE_LIBRARIES) {
    stdfs::path p = dir / lib.name;
    if (!stdfs::is_regular_file(p, ec)) refuse(std::string(lib.name) + " was not found in " + dir.string());
    if (file_sha256(p) != lib.sha256) refuse(p.string() + " is a different build (its SHA-256 differs)");
  }
  int cpu_backends = 0;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // "libggml.v0.4.0.so" has a dot where the prefix has a hyphen, so it is passed over here like
    // the base library; both were checked above. A name such as "libggml-cuda.so" gets through to
    // the lookup, finds no pin and is refused.
    if (!name.starts_with("libggml-") || !name.ends_with(".so") || name == "libggml-base.so") continue;
    const PinnedLibrary* pin = nullptr;
    for (const auto& lib : CPU_BACKENDS) {
      if (name == lib.name) pin = &lib;
    }
    if (!pin) refuse(entry.path().string() + " is not part of that build; remove it");
    if (file_sha256(entry.path()) != pin->sha256) {
      refuse(entry.path().string() + " is a different build (its SHA-256 differs)");
    }
    ++cpu_backends;
  }
  if (cpu_backends == 0) refuse("no CPU backend (libggml-cpu-*.so) was found in " + dir.string());
}

// RTLD_NOW resolves the library's functions at once, so a missing one fails here and not in the
// middle of a completion. RTLD_LOCAL keeps its symbols from being used to resolve libraries loaded
// later.
void* open_library(const stdfs::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror forgets its message once it is read, so the result is fetched a single time and
    // kept.
    const char* err = dlerror();
    refuse("cannot load " + path.string() + ": " + (err ? err : "unknown error"));
  }
  return handle;
}

// F is deduced from the slot in the Api table, so the cast takes whatever signature is declared
// there. dlsym knows only names: a declaration that differs from the library would still bind and
// go wrong when called.
template <class F>
void bind(void* handle, const char* name, F& slot) {
  void* sym = dlsym(handle, name);
  if (!sym) refuse(std::string("the symbol ") + name + " is missing from the loaded libraries");
  slot = reinterpret_cast<F>(sym);
}

// ---- Log capture ----------------------------------------------------------------------
// The runtime reports load errors only through its log callback. Logging is otherwise off;
// around a load, the ERROR lines of the loading thread are collected.
struct LogCapture {
  // Guards the fields below, since the callback can arrive on a thread other than the one
  // collecting.
  std::mutex mutex;
  std::thread::id owner;
  // Null while nobody collects, which makes on_log drop the message; otherwise it points at the
  // vector inside the living ErrorLines.
  std::vector<std::string>* lines = nullptr;
  // Whether the last message taken was an ERROR, and so whether a CONT piece belongs to a kept
  // line.
  bool in_error = false;
};
LogCapture& log_capture() {
  static LogCapture capture;
  return capture;
}

// ERROR "a" followed by CONT "b" gives the single line "ab". After INFO "a" the flag is off, so a
// following CONT "b" is dropped as well. Messages from threads other than the owner are ignored
// and leave the flag alone, so they cannot split a line that is still being continued.
void on_log(int level, const char* text, void*) {
  LogCapture& c = log_capture();
  std::lock_guard lock(c.mutex);
  if (!c.lines || std::this_thread::get_id() != c.owner || !text) return;
  if (level == abi::GGML_LOG_LEVEL_ERROR) {
    c.lines->emplace_back(text);
    c.in_error = true;
  } else if (level == abi::GGML_LOG_LEVEL_CONT && c.in_error && !c.lines->empty()) {
    c.lines->back() += text;
  } else {
    c.in_error = false;
  }
}

// Collects the runtime's ERROR lines on this thread while alive. One at a time per
// process: loads are short, and the callback is process-wide.
class ErrorLines {
 public:
  // The serial lock is taken before the shared fields are set, so a second collector waits here
  // until the first is gone. That mutex is not recursive: a thread that already has an ErrorLines
  // must not create another.
  ErrorLines() : serial_(serial_mutex()) {
    LogCapture& c = log_capture();
    std::lock_guard lock(c.mutex);
    c.owner = std::this_thread::get_id();
    c.lines = &lines_;
    c.in_error = false;
  }
  ~ErrorLines() {
    LogCapture& c = log_capture();
    std::lock_guard lock(c.mutex);
    // Cleared in the destructor's body, before the members go: lines_ is destroyed next and
    // serial_ is released last, so on_log cannot reach a dead vector and the next collector starts
    // from a clean state.
    c.lines = nullptr;
  }
  // The collected lines, trimmed and joined with "; ".
  std::string text() const {
    // Reads lines_ without the mutex, which works because on_log appends only on the owning
    // thread; call it from that thread. The lines "a\n", " \n" and "b" come out as "a; b", the
    // blank one being left out.
    std::string out;
    for (std::string line : lines_) {
      while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
      if (line.empty()) continue;
      if (!out.empty()) out += "; ";
      out += line;
    }
    return repair_utf8(out);
  }

 private:
  static std::mutex& serial_mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> serial_;
  std::vector<std::string> lines_;
};

// A last check of our declarations against the loaded build: its default parameters must
// sit where our structs expect them.
void verify_defaults(const abi::Api& api) {
  abi::llama_model_params m = api.llama_model_default_params();
  abi::llama_context_params c = api.llama_context_default_params();
  // The tested fields lie far apart: n_ctx opens the context parameters and n_samplers sits near
  // their end, so a shift in between is likely to show up as a wrong value. This has to run before
  // either struct is passed back to the runtime by value.
  bool ok = m.n_gpu_layers == -1 && m.split_mode == 1 && m.load_mode == -1 && !m.vocab_only && m.use_extra_bufts &&
            c.n_ctx == 512 && c.n_batch == 2048 && c.n_ubatch == 512 && c.n_seq_max == 1 && c.type_k == 1 &&
            c.type_v == 1 && c.offload_kqv && c.no_perf && c.samplers == nullptr && c.n_samplers == 0;
  if (!ok) refuse("the default parameters of the loaded libraries do not have the expected layout");
}

std::shared_ptr<LlamaRuntime> load_runtime(const stdfs::path& dir) {
  // Has to come before the first dlopen, because loading a library already runs its initialisers.
  verify_directory(dir);

  // ggml's abort handler would otherwise fork a debugger and replace our terminate handler.
  setenv("GGML_NO_BACKTRACE", "1", 0);
  // The variable is set without overwriting, so a value already in the environment stands. Saving
  // the handler here and restoring it after the loads keeps ours in that case too.
  std::terminate_handler previous = std::get_terminate();
  void* handles[3];
  for (size_t i = 0; i < 3; ++i) handles[i] = open_library(dir / CORE_LIBRARIES[i].name);
  std::set_terminate(previous);
  // These indexes follow the order of CORE_LIBRARIES, so a reordering there has to be carried over
  // here. The handles are not closed, which keeps the bound pointers valid.
  void* ggml = handles[1];
  void* llama = handles[2];

  // Value-initialised so that unfilled slots are null; the thread-pool check near the end relies
  // on it.
  abi::Api api{};
  bind(llama, "llama_log_set", api.llama_log_set);
  bind(llama, "llama_backend_init", api.llama_backend_init);
  bind(ggml, "ggml_backend_load_all_from_path", api.ggml_backend_load_all_from_path);
  bind(ggml, "ggml_backend_dev_count", api.ggml_backend_dev_count);
  bind(llama, "llama_model_default_params", api.llama_model_default_params);
  bind(llama, "llama_context_default_params", api.llama_context_default_params);
  bind(llama, "llama_sampler_chain_default_params", api.llama_sampler_chain_default_params);
  bind(llama, "llama_model_load_from_file", api.llama_model_load_from_file);
  bind(llama, "llama_model_free", api.llama_model_free);
  bind(llama, "llama_model_get_vocab", api.llama_model_get_vocab);
  bind(llama, "llama_model_chat_template", api.llama_model_chat_template);
  bind(llama, "llama_chat_apply_template", api.llama_chat_apply_template);
  bind(llama, "llama_init_from_model", api.llama_init_from_model);
  bind(llama, "llama_free", api.llama_free);
  bind(llama, "llama_n_ctx", api.llama_n_ctx);
  bind(llama, "llama_n_batch", api.llama_n_batch);
  bind(llama, "llama_get_memory", api.llama_get_memory);
  bind(llama, "llama_memory_clear", api.llama_memory_clear);
  bind(llama, "llama_vocab_is_eog", api.llama_vocab_is_eog);
  bind(llama, "llama_tokenize", api.llama_tokenize);
  bind(llama, "llama_token_to_piece", api.llama_token_to_piece);
  bind(llama, "llama_batch_get_one", api.llama_batch_get_one);
  bind(llama, "llama_decode", api.llama_decode);
  bind(llama, "llama_sampler_chain_init", api.llama_sampler_chain_init);
  bind(llama, "llama_sampler_chain_add", api.llama_sampler_chain_add);
  bind(llama, "llama_sampler_init_top_k", api.llama_sampler_init_top_k);
  bind(llama, "llama_sampler_init_top_p", api.llama_sampler_init_top_p);
  bind(llama, "llama_sampler_init_min_p", api.llama_sampler_init_min_p);
  bind(llama, "llama_sampler_init_temp", api.llama_sampler_init_temp);
  bind(llama, "llama_sampler_init_dist", api.llama_sampler_init_dist);
  bind(llama, "llama_sampler_sample", api.llama_sampler_sample);
  bind(llama, "llama_sampler_free", api.llama_sampler_free);
  bind(llama, "llama_set_abort_callback", api.llama_set_abort_callback);
  bind(llama, "llama_attach_threadpool", api.llama_attach_threadpool);
  bind(handles[0], "ggml_threadpool_params_default", api.ggml_threadpool_params_default);
  bind(ggml, "ggml_backend_dev_by_type", api.ggml_backend_dev_by_type);
  bind(ggml, "ggml_backend_dev_backend_reg", api.ggml_backend_dev_backend_reg);
  bind(ggml, "ggml_backend_reg_get_proc_address", api.ggml_backend_reg_get_proc_address);
  bind(llama, "llama_model_n_ctx_train", api.llama_model_n_ctx_train);
  bind(llama, "llama_model_n_layer", api.llama_model_n_layer);
  bind(llama, "llama_model_n_embd", api.llama_model_n_embd);
  bind(llama, "llama_model_n_head", api.llama_model_n_head);
  bind(llama, "llama_model_n_head_kv", api.llama_model_n_head_kv);
  verify_defaults(api);

  // Silence first, so that even the backend loading prints nothing.
  api.llama_log_set(on_log, nullptr);
  api.ggml_backend_load_all_from_path(dir.c_str());
  if (api.ggml_backend_dev_count() == 0) {
    refuse("none of the CPU backends in " + dir.string() + " runs on this processor");
  }
  api.llama_backend_init();
  // The CPU backend is a plugin: its thread-pool functions come through its registry.
  if (void* cpu = api.ggml_backend_dev_by_type(abi::GGML_BACKEND_DEVICE_TYPE_CPU)) {
    void* reg = api.ggml_backend_dev_backend_reg(cpu);
    api.ggml_threadpool_new = reinterpret_cast<decltype(api.ggml_threadpool_new)>(
        api.ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    api.ggml_threadpool_free = reinterpret_cast<decltype(api.ggml_threadpool_free)>(
        api.ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
  }
  // Catches both cases: no CPU device was found, leaving the slots null from the start, or its
  // registry did not know one of the names.
  if (!api.ggml_threadpool_new || !api.ggml_threadpool_free) refuse("the CPU backend offers no thread pool");
  // Must be owned by a shared_ptr, since load() calls shared_from_this() to give the session its
  // share.
  return std::make_shared<LlamaRuntime>(dir, api);
}

}  // namespace

// Physical cores this process may run on, less one left for the window; at least one.
int default_thread_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The affinity mask counts only the CPUs this process is allowed to use, which can be fewer than
  // the machine has. If the call fails, hardware_concurrency stands in; it may return 0, which the
  // lower bounds further down absorb.
  int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                   ? CPU_COUNT(&allowed)
                   : static_cast<int>(std::thread::hardware_concurrency());
  // Cores, not hardware threads: siblings of one core share its arithmetic units.
  std::ifstream info("/proc/cpuinfo");
  // Core ids repeat from one processor package to the next, so a core is identified by the pair of
  // both ids. Hardware threads of one core give the same pair and collapse into one entry.
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, physical;
  while (std::getline(info, line)) {
    // Gives the text after the colon, or an empty string when there is none. The leading space
    // stays, which does no harm because the values are only compared with each other.
    auto value = [&] { return line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1); };
    // Within a processor's block this line comes before "core id", so the value remembered here
    // belongs to the core inserted next.
    if (line.rfind("physical id", 0) == 0) physical = value();
    if (line.rfind("core id", 0) == 0) cores.emplace(physical, value());
  }
  // Where the file lists no core ids, two hardware threads per core are assumed.
  int physical_cores = cores.empty() ? std::max(1, usable / 2) : static_cast<int>(cores.size());
  // With 16 usable CPUs on 8 cores this gives 7; limited to 4 CPUs on the same machine it gives 3.
  // A single core still gives 1.
  return std::max(1, std::min(usable, physical_cores) - 1);
}

namespace {

// The context that follows the model: its trained context, bounded by memory for the
// KV cache (both caches, F16, every layer).
int auto_context_size(const abi::Api& api, const abi::llama_model* model) {
  const long long layers = api.llama_model_n_layer(model);
  // At least 1, because the next line divides by it.
  const long long heads = std::max(1, api.llama_model_n_head(model));
  const long long kv_width = api.llama_model_n_embd(model) / heads * api.llama_model_n_head_kv(model);
  const long long physical = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  // The first 2 stands for keys and values, the last for the two bytes of an F16 number. With 32
  // layers, a width of 4096, 32 heads and 8 KV heads, kv_width is 4096 / 32 * 8 = 1024 and a token
  // costs 2 * 32 * 1024 * 2 = 131072 bytes, so 8192 tokens need 1 GiB.
  return choose_context_size(api.llama_model_n_ctx_train(model), 2 * layers * kv_width * 2, physical);
}

}  // namespace

std::shared_ptr<LlamaRuntime> LlamaRuntime::open(const stdfs::path& dir) {
  static std::mutex mutex;
  static std::map<stdfs::path, std::shared_ptr<LlamaRuntime>> loaded;  // never unloaded
  // Held for the whole load, so two threads asking for the same directory cannot load it twice;
  // the second waits and finds the entry. If load_runtime throws, nothing is stored and a later
  // call tries again.
  std::lock_guard lock(mutex);
  // Different spellings of one directory, such as "a/../b" and "b", should share an entry. The
  // weak form accepts a path that does not exist and leaves the refusal to verify_directory.
  stdfs::path key = stdfs::weakly_canonical(stdfs::absolute(dir));
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  auto runtime = load_runtime(key);
  loaded.emplace(key, runtime);
  return runtime;
}

// An n_ctx of 0 asks for a size fitted to the model and the machine's memory, and an absent thread
// count means default_thread_count(). The returned session owns the model and its context.
std::unique_ptr<LlamaSession> LlamaRuntime::load(const stdfs::path& gguf, int n_ctx, int n_gpu_layers,
                                                 std::optional<int> n_threads) {
  abi::llama_model_params mp = api_.llama_model_default_params();
  mp.n_gpu_layers = n_gpu_layers;
  // Values the runtime asserts on instead of reporting: refuse them, or avoid the path.
  if (auto facts = probe_gguf_header(gguf)) {
    // Only a stored 0 is refused; a header without the key goes on to the runtime.
    if (facts->block_count && *facts->block_count == 0) {
      throw vk::Error("error loading model: " + facts->architecture + ".block_count is 0 in " + gguf.string());
    }
    if (facts->alignment) {
      uint32_t a = *facts->alignment;
      if (a == 0) throw vk::Error("error loading model: general.alignment 0 is not a power of 2 in " + gguf.string());
      // An alignment of 64 keeps the default load mode, while 16 or 48 switches to reading the
      // tensors.
      if (a % 32 != 0) mp.load_mode = abi::LLAMA_LOAD_MODE_NONE;  // mapped tensors would be misaligned
    }
  }
  if (n_ctx < 0) throw vk::InvalidArgument("the context size must be positive, got " + std::to_string(n_ctx));
  if (n_threads && *n_threads <= 0) {
    throw vk::InvalidArgument("the thread count must be positive, got " + std::to_string(*n_threads));
  }

  abi::llama_model* model = nullptr;
  abi::llama_context* context = nullptr;
  int threads = 0;
  {
    // Covers the model and the context, since both report their errors through the log. The scope
    // ends before the session is built, which lets a waiting load on another thread proceed.
    ErrorLines errors;
    model = api_.llama_model_load_from_file(gguf.c_str(), mp);
    if (!model) {
      std::string text = errors.text();
      throw vk::Error(text.empty() ? "the model runtime could not load " + gguf.string() : text);
    }
    // Possible only now, as the estimate asks the loaded model for its layers, heads and trained
    // context.
    if (n_ctx == 0) n_ctx = auto_context_size(api_, model);
    abi::llama_context_params cp = api_.llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(n_ctx);
    threads = n_threads ? *n_threads : default_thread_count();
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    context = api_.llama_init_from_model(model, cp);
    if (!context) {
      std::string text = errors.text();
      // No session exists yet to own the model, so it is freed by hand before the throw.
      api_.llama_model_free(model);
      throw vk::Error(text.empty() ? "the model runtime could not make a context of " + std::to_string(n_ctx) +
                                         " tokens for " + gguf.string()
                                   : text);
    }
  }
  auto session = std::make_unique<LlamaSession>(shared_from_this(), model, context);
  // The session already owns the model and the context, so if the pool cannot be started its
  // destructor releases them.
  session->attach_thread_pool(threads);
  return session;
}

// ---- Session ---------------------------------------------------------------------------

LlamaSession::LlamaSession(std::shared_ptr<LlamaRuntime> runtime, abi::llama_model* model, abi::llama_context* context)
    : runtime_(std::move(runtime)), model_(model), context_(context) {
  const abi::Api& api = runtime_->api();
  vocab_ = api.llama_model_get_vocab(model_);
  template_ = api.llama_model_chat_template(model_, nullptr);
  // A stop request is seen inside long prompt reads too, between compute steps.
  api.llama_set_abort_callback(context_, &LlamaSession::abort_requested, this);
}

// The runtime calls this during a decode with the pointer registered in the constructor, so a
// session has to stay at one address. Between completions stop_ is null, which reads as no
// request. The acquire load pairs with the release store in complete().
bool LlamaSession::abort_requested(void* session) {
  const vk::StopSignal* stop = static_cast<LlamaSession*>(session)->stop_.load(std::memory_order_acquire);
  return stop && stop->stopped();
}

int LlamaSession::n_ctx() const { return static_cast<int>(runtime_->api().llama_n_ctx(context_)); }

// Takes the same path as complete(), so the result is the number that is compared with n_ctx()
// there.
int LlamaSession::count_prompt_tokens(const std::vector<ChatMessage>& messages) const {
  return static_cast<int>(tokenize(apply_template(messages)).size());
}

LlamaSession::~LlamaSession() {
  const abi::Api& api = runtime_->api();
  // Goes first because the context still refers to the pool and the model.
  api.llama_free(context_);
  if (pool_) api.ggml_threadpool_free(pool_);  // after the context that used it
  api.llama_model_free(model_);
}

// Call this once per session: pool_ is overwritten without freeing an earlier pool. The count
// should match the one given to the context, as load() does.
void LlamaSession::attach_thread_pool(int threads) {
  const abi::Api& api = runtime_->api();
  abi::ggml_threadpool_params params = api.ggml_threadpool_params_default(threads);
  pool_ = api.ggml_threadpool_new(&params);
  if (!pool_) throw vk::Error("the model runtime could not start a pool of " + std::to_string(threads) + " threads");
  api.llama_attach_threadpool(context_, pool_, nullptr);  // the same pool reads prompts
  threads_ = threads;
}

std::string LlamaSession::apply_template(const std::vector<ChatMessage>& messages) const {
  const abi::Api& api = runtime_->api();
  std::vector<abi::llama_chat_message> chat;
  size_t total = 0;
  for (const auto& m : messages) {
    // Stores pointers into the caller's strings, not copies, so the loop must go by reference and
    // messages must stay unchanged until the template has been applied.
    chat.push_back({m.role.c_str(), m.content.c_str()});
    total += m.role.size() + m.content.size();
  }
  // A first guess at the formatted size: 1000 bytes of roles and contents get a buffer of 2256.
  std::string out(total * 2 + 256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (out.size() > INT32_MAX) throw vk::Error("the prompt is too long for the model runtime");
    int32_t n = api.llama_chat_apply_template(template_, chat.data(), chat.size(), true, out.data(),
                                              static_cast<int32_t>(out.size()));
    if (n < 0) throw vk::Error("the model's chat template is not one the model runtime can apply");
    // The result is the length the text needs, which can exceed the buffer. In that case the
    // buffer grows to that length and the second attempt fills it; a result that is still too long
    // ends in the error below.
    if (static_cast<size_t>(n) <= out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.assign(static_cast<size_t>(n), '\0');
  }
  throw vk::Error("the model runtime gave no stable length for the formatted prompt");
}

std::vector<abi::llama_token> LlamaSession::tokenize(const std::string& text) const {
  const abi::Api& api = runtime_->api();
  // Half the range leaves room for the 8 added to the buffer size below, which is also passed as
  // an int32_t.
  if (text.size() > INT32_MAX / 2) throw vk::Error("the prompt is too long for the model runtime");
  auto len = static_cast<int32_t>(text.size());
  std::vector<abi::llama_token> tokens(text.size() + 8);
  // The two flags add the model's own special tokens, such as a start marker, and turn the markers
  // written by the template into single tokens instead of plain text.
  int32_t n =
      api.llama_tokenize(vocab_, text.data(), len, tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
  // A negative result means the buffer was too small and gives the needed count: -300 leads to a
  // second call with room for 300 tokens.
  if (n < 0) {
    tokens.resize(static_cast<size_t>(-n));
    n = api.llama_tokenize(vocab_, text.data(), len, tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
    if (n < 0) throw vk::Error("the model runtime could not tokenize the prompt");
  }
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

// Returns raw bytes, which may end in the middle of a UTF-8 character, so complete() passes them
// through a Utf8Stream. Special tokens are not rendered. A piece over 128 bytes takes a second
// call with the size the first reported; if that fails too, the piece is empty.
std::string LlamaSession::piece(abi::llama_token token) const {
  const abi::Api& api = runtime_->api();
  char buf[128];
  int32_t n = api.llama_token_to_piece(vocab_, token, buf, sizeof buf, 0, false);
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(-n), '\0');
  n = api.llama_token_to_piece(vocab_, token, big.data(), static_cast<int32_t>(big.size()), 0, false);
  return n >= 0 ? big.substr(0, static_cast<size_t>(n)) : std::string();
}

namespace {

// Frees the chain on each way out of complete(), a throw included. Samplers added to the chain
// belong to it and are released with it, so they must not be freed separately.
struct SamplerChain {
  const abi::Api& api;
  abi::llama_sampler* chain;
  ~SamplerChain() { api.llama_sampler_free(chain); }
};

}  // namespace

// A max_tokens of 0 or less means as many as the context can still hold. A stop is not an error:
// it returns the text so far with the flag set, which is empty while the prompt is being read. The
// context, stop_ and the last_ figures are shared without a lock.
LlamaSession::Completion LlamaSession::complete(const std::vector<ChatMessage>& messages, int max_tokens,
                                                float temperature, const TextSink& on_text,
                                                const vk::StopSignal* stop) {
  const abi::Api& api = runtime_->api();
  last_generated_ = 0;
  std::vector<abi::llama_token> prompt = tokenize(apply_template(messages));
  last_prompt_ = static_cast<int>(prompt.size());
  const auto n_ctx = static_cast<int64_t>(api.llama_n_ctx(context_));
  // Equality is refused too, because the answer needs at least one free position: a context of
  // 4096 accepts a prompt of 4095 tokens.
  if (static_cast<int64_t>(prompt.size()) >= n_ctx) {
    throw vk::Error("the prompt is " + std::to_string(prompt.size()) +
                    " tokens long and does not fit the reader's context of " + std::to_string(n_ctx) + " tokens");
  }
  stop_.store(stop, std::memory_order_release);
  // Resets the slot on return and on a throw, so the abort callback cannot follow a pointer to a
  // signal the caller has since destroyed.
  struct ClearStop {
    std::atomic<const vk::StopSignal*>& slot;
    ~ClearStop() { slot.store(nullptr, std::memory_order_release); }
  } clear_stop{stop_};
  auto stopped = [stop] { return stop && stop->stopped(); };

  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  auto started = Clock::now();
  last_first_token_ms_ = 0;
  // The prompt carries the whole conversation, so what an earlier completion left in the context
  // has to go before it is read again from the first token.
  api.llama_memory_clear(api.llama_get_memory(context_), true);
  // The runtime aborts on a batch larger than n_batch, so the prompt goes in pieces.
  const size_t n_batch = std::max<uint32_t>(1, api.llama_n_batch(context_));
  // With an n_batch of 2048, a prompt of 5000 tokens is read as 2048, 2048 and 904.
  for (size_t at = 0; at < prompt.size(); at += n_batch) {
    if (stopped()) return {"", true};
    auto n = static_cast<int32_t>(std::min(n_batch, prompt.size() - at));
    int32_t rc = api.llama_decode(context_, api.llama_batch_get_one(prompt.data() + at, n));
    // Status 2 means the decode was aborted. Without a stop request behind it, it is reported as a
    // failure like other nonzero codes.
    if (rc == 2 && stopped()) return {"", true};
    if (rc != 0)
      throw vk::Error("the model runtime failed to read the prompt (decode status " + std::to_string(rc) + ")");
  }

  // The runtime's usual sampling defaults around the requested temperature; the chain
  // must end in a selector (dist), or sampling aborts.
  SamplerChain s{api, api.llama_sampler_chain_init(api.llama_sampler_chain_default_params())};
  // Samplers run in the order they are added. The three filters narrow the candidates before the
  // temperature reshapes the probabilities, so the temperature does not change which candidates
  // remain, only how the last step draws among them.
  api.llama_sampler_chain_add(s.chain, api.llama_sampler_init_top_k(40));
  api.llama_sampler_chain_add(s.chain, api.llama_sampler_init_top_p(0.95f, 1));
  api.llama_sampler_chain_add(s.chain, api.llama_sampler_init_min_p(0.05f, 1));
  api.llama_sampler_chain_add(s.chain, api.llama_sampler_init_temp(temperature));
  api.llama_sampler_chain_add(s.chain, api.llama_sampler_init_dist(abi::LLAMA_DEFAULT_SEED));

  // The clock started after tokenizing, so this covers clearing the context, reading the prompt
  // and building the chain, but not formatting the messages.
  last_prompt_ms_ = ms_since(started);
  const auto prompt_done = Clock::now();
  started = Clock::now();
  int64_t room = n_ctx - static_cast<int64_t>(prompt.size());
  // With a context of 4096 and a prompt of 4000 tokens the room is 96: a max_tokens of 500 is cut
  // to 96, 50 stays 50, and 0 gives 96.
  int64_t limit = max_tokens > 0 ? std::min<int64_t>(max_tokens, room) : room;
  Completion result;
  Utf8Stream utf8;
  // Keeps the returned text and the streamed text identical, and spares the sink calls with
  // nothing in them.
  auto emit = [&](const std::string& text) {
    if (text.empty()) return;
    result.text += text;
    if (on_text) on_text(text);
  };
  for (int64_t i = 0; i < limit; ++i) {
    if (stopped()) {
      result.stopped = true;
      break;
    }
    // Index -1 takes the output of the last decoded token: the end of the prompt in the first
    // round, the token decoded below in later ones.
    abi::llama_token token = api.llama_sampler_sample(s.chain, context_, -1);
    if (i == 0) last_first_token_ms_ = last_prompt_ms_ + ms_since(prompt_done);
    // The end token is neither shown nor counted in last_generated_.
    if (api.llama_vocab_is_eog(vocab_, token)) break;
    // Emitted before the decode, so the token's text is kept even when the decode then finds the
    // context full or is stopped.
    emit(utf8.push(piece(token)));
    ++last_generated_;
    // Feeds the token back so that the next round samples what follows it. The batch only points
    // at the local variable, which has to live until the decode returns.
    int32_t rc = api.llama_decode(context_, api.llama_batch_get_one(&token, 1));
    if (rc == 1) break;  // the context is full
    if (rc == 2 && stopped()) {
      result.stopped = true;
      break;
    }
    if (rc != 0)
      throw vk::Error("the model runtime failed while generating (decode status " + std::to_string(rc) + ")");
  }
  // Reached after a stop, an end token or a full context alike, so text the stream still gives at
  // its end is delivered before returning; a failed decode throws past it.
  emit(utf8.finish());
  // Includes the time spent in on_text, so a slow sink makes generation look slower.
  last_generate_ms_ = ms_since(started);
  return result;
}

}  // namespace vk::llm
