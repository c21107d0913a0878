/*
 * Builds the three kinds of answer record, with the note texts they carry, and turns a record into
 * JSON. A backend picks the factory by how far it got: no passages, passages without a reply, or a
 * reply. The factory sets `shape`, and to_json chooses its keys by that field, so a change to a
 * shape's fields has to be made in both places.
 */
#include <string>

#include "vk/llm/reader.h"

namespace vk::llm {

const std::string NOTE_NO_MATCH = "No matching documents in this realm for that question.";

std::string note_not_reachable(std::string_view base) {
  return "Local LLM not reachable at " + std::string(base) +
         ". Start LM Studio/Ollama, or read the retrieved passages directly.";
}

std::string note_call_failed(std::string_view error) { return "LLM call failed: " + std::string(error); }

std::string note_reader_unavailable(std::string_view error) {
  return "Reader unavailable (" + std::string(error) +
         "). The retrieved passages are still exact \u2014 read them directly.";
}

const std::string NOTE_STOPPED = "Stopped before the answer was complete.";

namespace {

// One entry per passage, in the same order and with repeats kept: passages from docs a, b, a give
// the sources a, b, a.
std::vector<std::string> sources_of(const std::vector<Passage>& passages) {
  std::vector<std::string> sources;
  sources.reserve(passages.size());
  for (const auto& p : passages) sources.push_back(p.doc);
  return sources;
}

// Nothing becomes JSON null, not a missing key, so an answer whose model is unknown still has
// `model`.
vk::json::Json optional_string(const std::optional<std::string>& s) {
  return s ? vk::json::Json(*s) : vk::json::Json(nullptr);
}

}  // namespace

AnswerRecord AnswerRecord::no_match() {
  AnswerRecord r;
  r.shape = Shape::NoMatch;
  r.grounded = false;
  r.note = NOTE_NO_MATCH;
  return r;
}

AnswerRecord AnswerRecord::no_answer(std::vector<Passage> passages, std::string note) {
  AnswerRecord r;
  r.shape = Shape::NoAnswer;
  r.grounded = true;
  // The sources are read before the next line moves the passages away; in the other order they
  // would come from a moved-from vector.
  r.sources = sources_of(passages);
  r.passages = std::move(passages);
  r.note = std::move(note);
  return r;
}

AnswerRecord AnswerRecord::answered(std::string answer, std::optional<std::string> model,
                                    std::vector<Passage> passages) {
  AnswerRecord r;
  r.shape = Shape::Answer;
  r.answer = std::move(answer);
  r.grounded = true;
  r.model = std::move(model);
  r.sources = sources_of(passages);
  r.passages = std::move(passages);
  return r;
}

vk::json::Json AnswerRecord::to_json() const {
  using vk::json::Json;
  Json passages_json = Json::array();
  for (const auto& p : passages) passages_json.push_back(vk::realm::to_json(p));
  Json out = Json::object();
  switch (shape) {
    case Shape::NoMatch:
      // This shape has no `passages` key, not even an empty array, and `grounded` is what tells it
      // from NoAnswer.
      out["answer"] = nullptr;
      out["grounded"] = false;
      out["sources"] = Json::array();
      out["note"] = note;
      break;
    case Shape::NoAnswer:
      out["answer"] = nullptr;
      out["grounded"] = true;
      out["sources"] = sources;
      out["passages"] = std::move(passages_json);
      out["note"] = note;
      break;
    case Shape::Answer:
      out["answer"] = optional_string(answer);
      out["grounded"] = true;
      out["model"] = optional_string(model);
      out["sources"] = sources;
      out["passages"] = std::move(passages_json);
      if (!note.empty()) out["note"] = note;
      if (stopped) out["stopped"] = true;
      break;
  }
  return out;
}

}  // namespace vk::llm
