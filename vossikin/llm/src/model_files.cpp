/*
 * Finds GGUF model files that other applications keep under a home folder, and words them for
 * display. The folder list feeds the search, which walks each folder that exists, checks the files
 * by their first bytes and fills in name and quantisation from the header where it can be read.
 * The resulting records can then each be turned into one line of text.
 */
#include "vk/llm/model_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "gguf_probe.h"

namespace vk::llm {

namespace stdfs = std::filesystem;

std::vector<ModelFolder> local_model_folders(const stdfs::path& home) {
  return {
      {"Veldmoran", home / ".veldmoran" / "models"},
      {"LM Studio", home / ".lmstudio" / "models"},
      {"LM Studio", home / ".cache" / "lm-studio" / "models"},
      {"Ollama", home / ".ollama" / "models" / "blobs"},
      {"llama.cpp", home / ".cache" / "llama.cpp"},
      {"GPT4All", home / ".local" / "share" / "nomic.ai" / "GPT4All"},
      {"Jan", home / "jan" / "models"},
      {"Jan", home / ".local" / "share" / "Jan" / "data" / "models"},
      {"Hugging Face", home / ".cache" / "huggingface" / "hub"},
  };
}

// The number is the index into the table, so entries must keep their places and gaps stay as empty
// strings: 15 gives "Q4_K_M", while 4 and anything from 38 up give "". `describe` leaves an empty
// name out.
std::string quantisation_name(uint32_t file_type) {
  static const char* const names[] = {
      "F32",    "F16",    "Q4_0",   "Q4_1",    "",       "",       "",       "Q8_0",   "Q5_0",  "Q5_1",
      "Q2_K",   "Q3_K_S", "Q3_K_M", "Q3_K_L",  "Q4_K_S", "Q4_K_M", "Q5_K_S", "Q5_K_M", "Q6_K",  "IQ2_XXS",
      "IQ2_XS", "Q2_K_S", "IQ3_XS", "IQ3_XXS", "IQ1_S",  "IQ4_NL", "IQ3_S",  "IQ3_M",  "IQ2_S", "IQ2_M",
      "IQ4_XS", "IQ1_M",  "BF16",   "",        "",       "",       "TQ1_0",  "TQ2_0",
  };
  return file_type < std::size(names) ? names[file_type] : "";
}

namespace {

// A file shorter than four bytes fails the read and counts as no match.
bool starts_with_gguf_magic(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string_view(magic, 4) == "GGUF";
}

std::string size_text(uint64_t bytes) {
  char buf[32];
  if (bytes >= (1ULL << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  }
  return buf;
}

}  // namespace

std::vector<ModelFile> find_model_files(const std::vector<ModelFolder>& folders) {
  std::vector<ModelFile> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!stdfs::is_directory(folder.dir, ec)) continue;
    std::vector<ModelFile> here;
    stdfs::recursive_directory_iterator it(folder.dir, stdfs::directory_options::skip_permission_denied, ec), end;
    // An error while stepping ends the walk of this folder only; files already found in it are
    // kept.
    for (; !ec && it != end; it.increment(ec)) {
      // Entries directly in the folder have depth 0, so files up to five folders down are taken.
      if (it.depth() > 5) {
        it.disable_recursion_pending();
        continue;
      }
      const stdfs::path& p = it->path();
      if (p.filename().string().starts_with(".") || !it->is_regular_file(ec)) continue;
      const std::string ext = p.extension().string();
      // Ollama's blobs have no extension; everything else a model application keeps is .gguf.
      if (ext != ".gguf" && !(folder.app == "Ollama" && ext.empty())) continue;
      if (!starts_with_gguf_magic(p)) continue;
      ModelFile file;
      file.path = p;
      file.app = folder.app;
      file.bytes = it->file_size(ec);
      file.name = p.filename().string();
      // An unreadable header does not drop the file: it keeps its file name and an empty
      // quantisation.
      if (auto facts = probe_gguf_header(p)) {
        if (!facts->name.empty()) file.name = facts->name;
        if (facts->file_type) file.quantisation = quantisation_name(*facts->file_type);
      }
      here.push_back(std::move(file));
    }
    // Sorted within each folder, so the result follows the order of `folders` first. When two
    // folders yield the same path, the earlier one's application name stays.
    std::sort(here.begin(), here.end(), [](const ModelFile& a, const ModelFile& b) { return a.path < b.path; });
    for (auto& f : here) {
      bool seen = std::any_of(out.begin(), out.end(), [&](const ModelFile& o) { return o.path == f.path; });
      if (!seen) out.push_back(std::move(f));
    }
  }
  return out;
}

std::string describe(const ModelFile& file) {
  std::string out = file.name;
  if (!file.quantisation.empty()) out += " \u00B7 " + file.quantisation;
  out += " \u00B7 " + size_text(file.bytes) + " \u00B7 " + file.app;
  return out;
}

}  // namespace vk::llm
