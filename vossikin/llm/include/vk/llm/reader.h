// What every reader backend shares: the system prompt, the grounded prompt layout, the
// answer record and the interface callers use without asking which backend they hold.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/json.h"
#include "vk/realm/records.h"
#include "vk/stop.h"

namespace vk::llm {

using vk::realm::Passage;

// The system prompt of every grounded answer.
extern const std::string SYSTEM;
// Display name of the in-process reader; the in-process backends report it as `model`.
extern const std::string READER_NAME;
// Preset name -> base URL of a local OpenAI-compatible server, in this order.
extern const std::vector<std::pair<std::string, std::string>> PRESETS;
// Lower-case fragments of model ids, most preferred first.
extern const std::vector<std::string> PREFERRED_MODELS;
// Fragment -> description of the model families that suit the reader (informational).
extern const std::vector<std::pair<std::string, std::string>> RECOMMENDED;

// The base URL of a preset; throws vk::InvalidArgument for an unknown name.
const std::string& preset_base(std::string_view preset);

// The user prompt: numbered passage blocks, the question and the closing instruction.
// Byte-exact: the reader model was tuned on this layout.
std::string build_prompt(std::string_view question, const std::vector<Passage>& passages);

// The notes an answer record can carry.
extern const std::string NOTE_NO_MATCH;
std::string note_not_reachable(std::string_view base);
std::string note_call_failed(std::string_view error);
std::string note_reader_unavailable(std::string_view error);
// The note of an answer that was stopped before it was complete.
extern const std::string NOTE_STOPPED;

// What every backend's `answer` gives, in one of three shapes.
struct AnswerRecord {
  enum class Shape { NoMatch, NoAnswer, Answer };

  Shape shape = Shape::NoMatch;
  std::optional<std::string> answer;  // the model's reply, stripped (Answer shape only)
  bool grounded = false;
  std::optional<std::string> model;  // Answer shape only; may be nothing for HTTP
  std::vector<std::string> sources;  // passage docs, in passage order
  std::vector<Passage> passages;     // absent in the NoMatch shape
  std::string note;                  // NoMatch and NoAnswer shapes; in the Answer shape
                                     // only when the passages were shortened or it stopped
  bool stopped = false;              // Answer shape: the user stopped it; `answer` is partial

  static AnswerRecord no_match();
  static AnswerRecord no_answer(std::vector<Passage> passages, std::string note);
  static AnswerRecord answered(std::string answer, std::optional<std::string> model, std::vector<Passage> passages);

  // The record as a JSON object with the key order of its shape; an answer that carries a
  // note adds `note` last, a stopped one then `stopped` = true.
  vk::json::Json to_json() const;
};

// Anything that answers a realm's search(question, k).
using SearchFn = std::function<std::vector<Passage>(const std::string& question, int k)>;

template <class Realm>
concept SearchableRealm = requires(Realm& r, const std::string& q, int k) {
  { r.search(q, k) } -> std::convertible_to<std::vector<Passage>>;
};

// Receives the answer's text as it is generated, in pieces of valid UTF-8 whose
// concatenation is the raw reply (the record's `answer` is that text, stripped).
using TextSink = std::function<void(std::string_view piece)>;

// How one answer is given, beyond the question.
struct AnswerOptions {
  int k = 5;         // passages asked of the realm
  TextSink on_text;  // empty: no streaming (the HTTP reader then sends no "stream")
  // Set: stop() ends generation early; the record then has the Answer shape with the
  // text so far and `stopped` = true.
  const vk::StopSignal* stop = nullptr;
  // How the realm ranks the passages: the keyword count unless a caller chooses.
  vk::realm::Ranking ranking = vk::realm::Ranking::keyword;
};

// The interface of every reader backend.
class Reader {
 public:
  virtual ~Reader() = default;

  // Whether the backend can answer now (an embedded reader loads its model here).
  virtual bool available() = 0;

  std::string build_prompt(std::string_view question, const std::vector<Passage>& passages) const {
    return vk::llm::build_prompt(question, passages);
  }

  // One raw completion without a realm; the empty string on any failure.
  std::string chat(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                   int max_tokens = 512, double temperature = 0.1) {
    return do_chat(prompt, system.value_or(std::string()), max_tokens, temperature);
  }

  // The grounded answer from the realm's `k` best passages. Errors of the search propagate.
  AnswerRecord answer(const std::string& question, const SearchFn& search, int k = 5) {
    return do_answer(question, search, k);
  }
  template <SearchableRealm Realm>
  AnswerRecord answer(const std::string& question, Realm& realm, int k = 5) {
    return do_answer(
        question, [&realm](const std::string& q, int n) { return realm.search(q, n); }, k);
  }
  // The same, streamed and stoppable as `options` say.
  AnswerRecord answer(const std::string& question, const SearchFn& search, const AnswerOptions& options) {
    return do_answer_with(question, search, options);
  }
  template <SearchableRealm Realm>
  AnswerRecord answer(const std::string& question, Realm& realm, const AnswerOptions& options) {
    const vk::realm::Ranking ranking = options.ranking;
    return do_answer_with(
        question,
        [&realm, ranking](const std::string& q, int n) {
          if constexpr (requires { realm.search(q, n, ranking); }) {
            if (ranking != vk::realm::Ranking::keyword) return realm.search(q, n, ranking);
          }
          return realm.search(q, n);
        },
        options);
  }

  // The model the answers report (the HTTP backend's current model id, or the display name).
  virtual std::optional<std::string> model() const = 0;
  // What the window's reader row shows: the model file's name or the server's model id.
  virtual std::string display_name() const { return model().value_or(""); }

 protected:
  virtual std::string do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                              double temperature) = 0;
  virtual AnswerRecord do_answer(const std::string& question, const SearchFn& search, int k) = 0;
  // Backends that stream and stop override this; by default the whole answer arrives as
  // one piece and a stop request is not seen.
  virtual AnswerRecord do_answer_with(const std::string& question, const SearchFn& search,
                                      const AnswerOptions& options) {
    AnswerRecord record = do_answer(question, search, options.k);
    if (options.on_text && record.answer && !record.answer->empty()) options.on_text(*record.answer);
    return record;
  }
};

}  // namespace vk::llm
