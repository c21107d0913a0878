/*
 * Supplies the fixed texts and tables that readers share, and lays out the grounded prompt. The
 * system text confines the model to the passages, and build_prompt writes the matching user text
 * with numbered, titled passages before the question.
 */
#include <string>

#include "vk/errors.h"
#include "vk/llm/reader.h"

namespace vk::llm {

const std::string SYSTEM =
    "You answer ONLY from the provided passages, which come from a licensed offline document realm. "
    "Cite the document titles you used. If the passages do not contain the answer, say so plainly "
    "\u2014 do not invent facts or draw on outside knowledge. Be concise and factual.";

const std::string READER_NAME = "Veldmoran Kestrabel";

const std::vector<std::pair<std::string, std::string>> PRESETS = {
    {"lmstudio", "http://localhost:1234/v1"},
    {"ollama", "http://localhost:11434/v1"},
    {"llamacpp", "http://localhost:8080/v1"},
};

const std::vector<std::string> PREFERRED_MODELS = {"phi", "granite", "olmo"};

const std::vector<std::pair<std::string, std::string>> RECOMMENDED = {
    {"phi", "Microsoft Phi-4 (~14B, MIT) \u2014 default; small, fast, faithful."},
    {"granite", "IBM Granite 3 (Apache-2.0) \u2014 RAG-tuned; customize with InstructLab."},
    {"olmo", "AI2 OLMo 2 (Apache-2.0) \u2014 fully open weights + data; max transparency."},
};

// The match is exact and case-sensitive. The returned reference points into PRESETS, so it stays
// valid while the program runs.
const std::string& preset_base(std::string_view preset) {
  for (const auto& [name, base] : PRESETS) {
    if (name == preset) return base;
  }
  // The known names are spelled out by hand in this message, so a change to PRESETS needs the same
  // change here.
  throw vk::InvalidArgument("unknown model-server preset '" + std::string(preset) +
                            "' (known: lmstudio, ollama, llamacpp)");
}

std::string build_prompt(std::string_view question, const std::vector<Passage>& passages) {
  std::string out = "PASSAGES:\n";
  for (size_t i = 0; i < passages.size(); ++i) {
    // The blank line goes between passages, not after the last, because the question's heading
    // brings its own. Titles and snippets are appended unescaped.
    if (i > 0) out += "\n\n";
    out += "[";
    out += std::to_string(i + 1);
    out += "] ";
    out += passages[i].doc;
    out += "\n";
    out += passages[i].snippet;
  }
  out += "\n\nQUESTION: ";
  out += question;
  out += "\n\nAnswer using only the passages above, citing titles.";
  return out;
}

}  // namespace vk::llm
