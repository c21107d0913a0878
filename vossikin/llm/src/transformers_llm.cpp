/*
 * Keeps the transformer reader's interface in place where its runtime is absent. Every completion
 * goes through _complete, which calls load, and load throws. Reading and answering let that error
 * out, while chat turns a std::exception into an empty reply.
 */
#include "vk/llm/transformers_llm.h"

#include <exception>

#include "vk/errors.h"

namespace vk::llm {

const std::string TRANSFORMERS_RUNTIME_MISSING =
    "The transformer model runtime is not available on this platform; use a GGUF reader model "
    "(veldmoran-kestrabel*.gguf) or a local model server instead";

TransformersLLM::TransformersLLM(std::filesystem::path model_dir, bool four_bit, std::string name,
                                 std::optional<std::filesystem::path> adapter, std::string base)
    : name_(std::move(name)),
      dir_(std::move(model_dir)),
      adapter_(std::move(adapter)),
      base_(std::move(base)),
      four_bit_(four_bit) {}

// This looks only for directories and does not try to load. An adapter directory is enough by
// itself, even when the model directory is missing.
bool TransformersLLM::available() {
  std::error_code ec;
  if (adapter_ && std::filesystem::is_directory(*adapter_, ec)) return true;
  return std::filesystem::is_directory(dir_, ec);
}

void TransformersLLM::load() { throw vk::Error(TRANSFORMERS_RUNTIME_MISSING); }

std::string TransformersLLM::_complete(const std::string&, const std::string&, int, double) {
  load();
  // Not reached, since load() throws; it only gives the function a return value.
  return "";
}

std::string TransformersLLM::read(const std::string& question, const std::vector<Passage>& passages, int max_tokens) {
  return _complete(SYSTEM, build_prompt(question, passages), max_tokens, 0.0);
}

std::string TransformersLLM::do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                                     double temperature) {
  try {
    return _complete(system, prompt, max_tokens, temperature);
  } catch (const std::exception&) {
    // The caller sees the same empty string for a failure as for a model that said nothing.
    return "";
  }
}

AnswerRecord TransformersLLM::do_answer(const std::string& question, const SearchFn& search, int k) {
  std::vector<Passage> passages = search(question, k);
  // The search runs before the model is touched, so a question without matches gets its normal
  // record and no runtime error.
  if (passages.empty()) return AnswerRecord::no_match();
  std::string text = _complete(SYSTEM, build_prompt(question, passages), 512, 0.0);  // errors propagate
  // The passages are moved only now, after the prompt was built from them.
  return AnswerRecord::answered(std::move(text), name_, std::move(passages));
}

}  // namespace vk::llm
