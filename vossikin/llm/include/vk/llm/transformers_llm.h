// The transformer-directory backend. This platform has no transformer model runtime, so
// loading always fails with an error that says so; `available` still checks the
// directories, and nothing chooses this backend automatically.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vk/llm/reader.h"

namespace vk::llm {

extern const std::string TRANSFORMERS_RUNTIME_MISSING;

class TransformersLLM : public Reader {
 public:
  explicit TransformersLLM(std::filesystem::path model_dir = "veldmoran-kestrabel-merged", bool four_bit = true,
                           std::string name = READER_NAME, std::optional<std::filesystem::path> adapter = std::nullopt,
                           std::string base = "microsoft/Phi-4-mini-instruct");

  const std::string& name() const { return name_; }
  std::optional<std::string> model() const override { return name_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<std::filesystem::path>& adapter() const { return adapter_; }
  const std::string& base() const { return base_; }
  bool four_bit() const { return four_bit_; }

  // True when the adapter directory, or else the model directory, exists. Loads nothing.
  bool available() override;

  // Errors propagate (here: always the missing transformer runtime).
  std::string _complete(const std::string& system, const std::string& user, int max_tokens = 512,
                        double temperature = 0.0);
  std::string read(const std::string& question, const std::vector<Passage>& passages, int max_tokens = 512);

 protected:
  std::string do_chat(const std::string& prompt, const std::string& system, int max_tokens,
                      double temperature) override;
  AnswerRecord do_answer(const std::string& question, const SearchFn& search, int k) override;

 private:
  void load();

  std::string name_;
  std::filesystem::path dir_;
  std::optional<std::filesystem::path> adapter_;
  std::string base_;
  bool four_bit_;
};

}  // namespace vk::llm
