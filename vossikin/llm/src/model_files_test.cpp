// Model files found in the folders of local-model applications, described from their headers.
#include "vk/llm/model_files.h"

#include <gtest/gtest.h>

#include "gguf_gen.h"
#include "vk/fs.h"

namespace vk::llm {
namespace {

namespace stdfs = std::filesystem;

// Seven files go into the temporary home and three are expected back. The others drop out for
// different reasons: notes.gguf and sha256-text lack the magic, .hidden.gguf starts with a dot,
// and Downloads is not among the searched folders. The extension decides nothing by itself, since
// the Ollama blob without one is found.
TEST(ModelFiles, FindsGgufFilesInTheApplicationsFoldersByTheirMagic) {
  vk::fs::TempDir home("vk_models_");
  auto put = [&](const stdfs::path& rel, const std::string& bytes) {
    stdfs::create_directories((home.path() / rel).parent_path());
    vk::fs::write_file(home.path() / rel, bytes);
  };
  vk::gguf_gen::TinyModelOptions o;
  o.name = "Tiny Granite";
  const std::string model = vk::gguf_gen::tiny_llama_gguf(o);
  put(".lmstudio/models/ibm/granite/tiny-granite.gguf", model);
  put(".lmstudio/models/ibm/granite/notes.gguf", "not a model at all");  // a .gguf without the magic
  put(".lmstudio/models/ibm/granite/.hidden.gguf", model);
  put(".ollama/models/blobs/sha256-0123abcd", model);  // Ollama's blobs have no extension
  put(".ollama/models/blobs/sha256-text", "{\"manifest\": 1}");
  put(".cache/huggingface/hub/models--x/snapshots/1/x.gguf", model);
  put("Downloads/elsewhere.gguf", model);  // not a model folder

  auto files = find_model_files(local_model_folders(home.path()));
  // ASSERT stops the test here on a wrong count, because the checks below index the first three
  // entries. They also pin the order of the applications.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].app, "LM Studio");
  EXPECT_EQ(files[0].path.filename(), "tiny-granite.gguf");
  EXPECT_EQ(files[0].name, "Tiny Granite");
  EXPECT_EQ(files[0].bytes, model.size());
  EXPECT_EQ(files[0].quantisation, "F32");
  EXPECT_EQ(describe(files[0]), "Tiny Granite \u00B7 F32 \u00B7 0.5 MB \u00B7 LM Studio");
  EXPECT_EQ(files[1].app, "Ollama");
  EXPECT_EQ(files[2].app, "Hugging Face");

  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(find_model_files({{"Nowhere", home.path() / "missing"}}).empty());
  EXPECT_EQ(quantisation_name(15), "Q4_K_M");
  // Numbers without a known name, inside or beyond the table's range, give an empty string.
  EXPECT_EQ(quantisation_name(4), "");
  EXPECT_EQ(quantisation_name(1000), "");
}

}  // namespace
}  // namespace vk::llm
