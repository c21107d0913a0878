// GGUF model files already on this machine: the model folders that the common local-model
// applications keep under the home directory (their folders only, never their settings),
// each file described from its GGUF header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk::llm {

struct ModelFolder {
  std::string app;  // "LM Studio", "Ollama", ...
  std::filesystem::path dir;
};

// The usual model folders under `home`, whether they exist or not.
std::vector<ModelFolder> local_model_folders(const std::filesystem::path& home);

struct ModelFile {
  std::filesystem::path path;
  std::string app;   // the application whose folder holds it
  std::string name;  // general.name, else the file name
  uint64_t bytes = 0;
  std::string quantisation;  // "Q4_K_M", "F16", ... ("" when the header does not say)
};

// The GGUF files (by their magic bytes, so Ollama's unnamed blobs count) inside `folders`,
// a few levels deep, in folder order and then by path. Unreadable places are skipped.
std::vector<ModelFile> find_model_files(const std::vector<ModelFolder>& folders);

// The name of a GGUF general.file_type value ("Q4_K_M"), or "" for an unknown one.
std::string quantisation_name(uint32_t file_type);

// The model file's description in one line: "name · Q4_K_M · 4.6 GB · LM Studio".
std::string describe(const ModelFile& file);

}  // namespace vk::llm
