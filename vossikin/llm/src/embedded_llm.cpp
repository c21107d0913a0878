/*
 * Answers questions with a model run inside this process. Construction only settles the settings;
 * the runtime and the model are loaded by the first call that needs them, and the session is then
 * kept for later calls. One mutex guards the session and is held through loading and generation,
 * so requests run one at a time and the status getters wait for a running one. The methods ending
 * in `_locked` expect the caller to hold that mutex. chat and answer turn model failures into an
 * empty string or a note, while _complete and read let them propagate.
 */
#include "vk/llm/embedded_llm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include "llama_runtime.h"
#include "passage_fit.h"
#include "vk/environment.h"
#include "vk/errors.h"
#include "vk/text.h"

namespace vk::llm {

const std::string NO_READER_MODEL =
    "No reader model found. Put veldmoran-kestrabel*.gguf under ./models or set VELDMORAN_READER_GGUF.";

// Accepts surrounding white space and one sign, so " +12 " gives 12, while "", "1 2" and "- 5"
// throw.
int parse_decimal_int(std::string_view text, std::string_view what) {
  std::string_view s = text;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool ok = !s.empty();
  long long value = 0;
  for (char c : s) {
    // The size test comes before the multiplication, so `value` stays far inside long long however
    // many digits follow. The limit itself is checked after the loop, because "-2147483648"
    // reaches 2147483648 here and is in range only once negated.
    if (c < '0' || c > '9' || value > INT_MAX) {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (!ok || value > INT_MAX || value < INT_MIN) {
    throw vk::InvalidArgument(std::string(what) + " must be a decimal integer, got '" + std::string(text) + "'");
  }
  return static_cast<int>(value);
}

// The smallest of the training context, the automatic limit and what a quarter of the memory can
// hold. With 8 GiB of memory and 1 MiB per token, the quarter is 2 GiB and allows 2048 tokens. An
// unknown training context counts as 4096, and an unknown memory figure sets no limit.
int choose_context_size(long long n_ctx_train, long long kv_bytes_per_token, long long physical_memory_bytes) {
  long long n = n_ctx_train > 0 ? n_ctx_train : 4096;
  n = std::min<long long>(n, MAX_AUTO_CONTEXT);
  if (kv_bytes_per_token > 0 && physical_memory_bytes > 0) {
    n = std::min(n, physical_memory_bytes / 4 / kv_bytes_per_token);
  }
  // The floor is applied last, so it wins over a smaller memory or training figure.
  return static_cast<int>(std::max(n, 512LL));
}

namespace {

// Unset gives -1, which is handed to the runtime as it is. Malformed text throws, and so makes the
// constructor fail.
int gpu_layers_from_environment() {
  const auto value = vk::env::value(vk::env::READER_GPU_LAYERS);
  if (!value) return -1;
  return parse_decimal_int(*value, vk::env::READER_GPU_LAYERS);
}

std::optional<int> threads_from_environment() {
  const auto value = vk::env::non_empty(vk::env::READER_THREADS);
  if (!value) return std::nullopt;
  int threads = parse_decimal_int(*value, vk::env::READER_THREADS);
  if (threads <= 0)
    throw vk::InvalidArgument(std::string(vk::env::READER_THREADS) + " must be a positive number of threads");
  return threads;
}

}  // namespace

// An explicit argument wins over the environment, which is then not even read, so a malformed
// variable does no harm to a caller that passes its own value.
EmbeddedLLM::EmbeddedLLM(const std::optional<std::filesystem::path>& gguf, int n_ctx, std::optional<int> n_gpu_layers,
                         std::string name, RuntimeSettings runtime)
    : name_(std::move(name)),
      path_(_resolve_gguf(gguf)),
      n_ctx_(n_ctx),
      n_gpu_layers_(n_gpu_layers ? *n_gpu_layers : gpu_layers_from_environment()),
      runtime_dir_(runtime.dir ? std::move(*runtime.dir) : reader_component_dir()),
      threads_(runtime.threads ? runtime.threads : threads_from_environment()) {}

EmbeddedLLM::~EmbeddedLLM() = default;

bool EmbeddedLLM::loaded() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

// A failed load leaves `session_` null, so the next call tries again; a model file added in the
// meantime can only help if its path was resolved at construction.
void EmbeddedLLM::load_locked() {
  if (session_) return;
  // The runtime comes before the file: without it no model file can help.
  std::shared_ptr<LlamaRuntime> runtime = LlamaRuntime::open(runtime_dir_);
  if (!path_) throw vk::Error(NO_READER_MODEL);
  session_ = runtime->load(*path_, n_ctx_, n_gpu_layers_, threads_);
}

std::string EmbeddedLLM::complete_locked(const std::string& system, const std::string& user, int max_tokens,
                                         double temperature) {
  load_locked();
  std::vector<ChatMessage> messages;
  // An empty system prompt is left out, not sent as an empty message.
  if (!system.empty()) messages.push_back({"system", system});
  messages.push_back({"user", user});
  std::string reply = session_->complete(messages, max_tokens, static_cast<float>(temperature));
  return std::string(vk::text::strip(reply));
}

// Loads the model while holding the mutex, so the first call can be slow. The reason for a failure
// is dropped here; an answer would carry it in its note.
bool EmbeddedLLM::available() {
  std::lock_guard lock(mutex_);
  try {
    load_locked();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string EmbeddedLLM::_complete(const std::string& system, const std::string& user, int max_tokens,
                                   double temperature) {
  std::lock_guard lock(mutex_);
  return complete_locked(system, user, max_tokens, temperature);
}

// Sends the passages as given, without the shortening that do_answer_with applies, so a prompt
// that is too long is left to the session to deal with.
std::string EmbeddedLLM::read(const std::string& question, const std::vector<Passage>& passages, int max_tokens) {
  std::lock_guard lock(mutex_);
  return complete_locked(SYSTEM, build_prompt(question, passages), max_tokens, 0.1);
}

// Both counts are zero until a model is loaded.
std::pair<int, int> EmbeddedLLM::last_token_counts() const {
  std::lock_guard lock(mutex_);
  if (!session_) return {0, 0};
  return {session_->last_prompt_tokens(), session_->last_generated_tokens()};
}

std::string EmbeddedLLM::display_name() const {
  return path_ ? path_->filename().string() + ", on-device" : std::string("no model file");
}

int EmbeddedLLM::context_size() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->n_ctx() : 0;
}

int EmbeddedLLM::thread_count() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->n_threads() : 0;
}

double EmbeddedLLM::last_first_token_ms() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->last_first_token_ms() : 0;
}

std::pair<double, double> EmbeddedLLM::last_times_ms() const {
  std::lock_guard lock(mutex_);
  if (!session_) return {0, 0};
  return {session_->last_prompt_ms(), session_->last_generate_ms()};
}

// A caller cannot tell a failure from a model that replied with nothing, since both give "".
std::string EmbeddedLLM::do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                                 double temperature) {
  try {
    std::lock_guard lock(mutex_);
    return complete_locked(system, prompt, max_tokens, temperature);
  } catch (const std::exception&) {
    return "";
  }
}

AnswerRecord EmbeddedLLM::do_answer(const std::string& question, const SearchFn& search, int k) {
  AnswerOptions options;
  options.k = k;
  return do_answer_with(question, search, options);
}

AnswerRecord EmbeddedLLM::do_answer_with(const std::string& question, const SearchFn& search,
                                         const AnswerOptions& options) {
  constexpr int MAX_NEW_TOKENS = 512;
  // The search runs before the lock and outside the try block: its errors reach the caller, and a
  // slow search does not block other users of the model. Without passages the model is not loaded
  // at all.
  std::vector<Passage> passages = search(question, options.k);
  if (passages.empty()) return AnswerRecord::no_match();
  LlamaSession::Completion reply;
  std::string fit_note;
  try {
    std::lock_guard lock(mutex_);
    load_locked();
    const int context = session_->n_ctx();
    const long room = prompt_room(context);
    auto messages_for = [&](const std::vector<Passage>& p) {
      return std::vector<ChatMessage>{{"system", SYSTEM}, {"user", build_prompt(question, p)}};
    };
    // The callback gives the tokens by which a prompt exceeds the room: 3900 tokens with room for
    // 3500 give 400, and zero or less means it fits. It counts the complete message list, so the
    // system prompt and the question are included.
    FittedPassages fitted = fit_passages(
        passages, [&](const std::vector<Passage>& p) { return session_->count_prompt_tokens(messages_for(p)) - room; },
        context);
    // Not even the best passage's first line fits: the runtime says so in its own words.
    const std::vector<Passage>& used = fitted.fits ? fitted.passages : passages;
    fit_note = fitted.note;
    reply = session_->complete(messages_for(used), MAX_NEW_TOKENS, 0.1f, options.on_text, options.stop);
  } catch (const std::exception& e) {
    // Any text already streamed is not kept in this record, which has the NoAnswer shape and the
    // passages found.
    std::string error = e.what();
    if (!server_tried_.empty()) error += " No model server is reachable at " + server_tried_ + " either.";
    return AnswerRecord::no_answer(std::move(passages), note_reader_unavailable(error));
  }
  // The record lists all the passages found, even when the model was shown a shortened set; the
  // fit note is what tells the user so.
  AnswerRecord record = AnswerRecord::answered(std::string(vk::text::strip(reply.text)), name_, std::move(passages));
  record.note = fit_note;
  // A stop is a normal return, not an exception, so the partial text is kept. Its note follows a
  // fit note after a space, and neither replaces the other.
  if (reply.stopped) {
    record.stopped = true;
    record.note = record.note.empty() ? NOTE_STOPPED : record.note + " " + NOTE_STOPPED;
  }
  return record;
}

}  // namespace vk::llm
