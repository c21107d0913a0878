// The reader over a real pack: the embedded reader answering from an opened realm, and the
// `vossikin ask` command. This executable lives beside the model runtime in bin/, as the
// installed binaries do, so the runtime is found in the component's own directory.
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <sstream>

#include "gguf_gen.h"
#include "vk/cli/commands.h"
#include "vk/fs.h"
#include "vk/llm/embedded_llm.h"
#include "vk/realm/pack.h"
#include "vk/testing/common/scoped_env.h"
#include "vk/testing/llm/test_model_server.h"
#include "vk/testing/realm/test_pack.h"

namespace vk::llm {
namespace {

namespace stdfs = std::filesystem;

const std::vector<vk::shard::TitledText> DOCUMENTS = {
    {"Mill charter", "The river mill was granted a charter by the guild of millers in the spring."},
    {"Bridge tolls", "Tolls on the north bridge were kept in a ledger by the warden."},
};

class PackReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(reader_component_dir() / "libllama.v0.4.0.so")) {
      GTEST_SKIP() << "the llama.cpp runtime is not installed in " << reader_component_dir()
                   << " (scripts/setup fetches it into runtime/ and the build copies it)";
    }
    old_cwd_ = stdfs::current_path();
    stdfs::create_directories(dir_.path() / "work");
    stdfs::create_directories(dir_.path() / "home");
    stdfs::current_path(dir_.path() / "work");
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    unsetenv("VELDMORAN_READER_GGUF");
    unsetenv("VELDMORAN_READER_GPU_LAYERS");

    pack = dir_.path() / "mills.vkn";
    vk::realm::testing::TestZip zip;
    zip.add("manifest.json", vk::realm::testing::manifest_text({"s1"}, R"("realm": "mills", "papers": 2)"));
    zip.add_shard("s1", DOCUMENTS);
    zip.write(pack);
  }
  void TearDown() override {
    if (!old_cwd_.empty()) {
      stdfs::current_path(old_cwd_);
      setenv("HOME", old_home_.c_str(), 1);
    }
  }

  stdfs::path model(const std::string& name, const std::string& favoured) {
    vk::gguf_gen::TinyModelOptions o;
    o.favoured_token = favoured;
    stdfs::path p = dir_.path() / name;
    vk::gguf_gen::write_tiny_llama_gguf(p, o);
    return p;
  }

  // Runs `vossikin ask ...` in process and returns what it printed.
  static std::string ask(std::vector<std::string> args) {
    CLI::App app{"vossikin"};
    vk::cli::add_ask_command(app);
    args.insert(args.begin(), "ask");
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    try {
      app.parse(args);
    } catch (...) {
      std::cout.rdbuf(old);
      throw;
    }
    std::cout.rdbuf(old);
    return out.str();
  }

  stdfs::path pack;
  std::string closed_base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";

 private:
  vk::fs::TempDir dir_{"vk_llm_pack_"};
  stdfs::path old_cwd_;
  std::string old_home_;
};

TEST_F(PackReader, EmbeddedReaderAnswersFromAnOpenedPack) {
  vk::realm::LocalRealm realm = vk::realm::open_pack(pack);
  EmbeddedLLM reader(model("ok.gguf", "\xE2\x96\x81ok"), 4096, 0, READER_NAME, {std::nullopt, 1});
  AnswerRecord r = reader.answer("Who granted the mill charter?", realm);
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer) << r.note;
  EXPECT_EQ(r.model, "Veldmoran Kestrabel");
  EXPECT_EQ(r.answer->rfind("ok ok", 0), 0u);
  ASSERT_FALSE(r.sources.empty());
  EXPECT_EQ(r.sources.front(), "Mill charter");
  EXPECT_EQ(r.passages.front().snippet.rfind("The river mill", 0), 0u);
  EXPECT_EQ(reader.answer("Zebra quantum xylophone?", realm).shape, AnswerRecord::Shape::NoMatch);
  realm.close();
}

TEST_F(PackReader, AskWithoutModelOrServerPrintsThePassagesAndTheNote) {
  // An explicit server that is down is named, not the missing model file.
  const std::string note = note_not_reachable(closed_base);
  std::string text = ask({pack.string(), "Who granted the mill charter?", "--http-base", closed_base});
  EXPECT_EQ(text.rfind("[" + note + "]\n", 0), 0u) << text;
  EXPECT_NE(text.find("[1] Mill charter (score "), std::string::npos) << text;
  EXPECT_NE(text.find("The river mill was granted a charter"), std::string::npos) << text;

  std::string json_text = ask({pack.string(), "Who granted the mill charter?", "--http-base", closed_base, "--json"});
  vk::json::Json record = vk::json::parse_strict(json_text);
  EXPECT_EQ(json_text, vk::json::dump(record) + "\n");  // one value in the compact form
  EXPECT_EQ(record["note"], note);
  EXPECT_TRUE(record["answer"].is_null());
  EXPECT_EQ(record["sources"][0], "Mill charter");
  EXPECT_EQ(record["passages"][0]["doc"], "Mill charter");

  // A model file and a server both chosen, both missing: the note names both.
  const std::string both =
      ask({pack.string(), "Who granted the mill charter?", "--gguf", "missing.gguf", "--http-base", closed_base});
  EXPECT_EQ(both.rfind("[Reader unavailable (No reader model found. Put veldmoran-kestrabel*.gguf under ./models or "
                       "set VELDMORAN_READER_GGUF. No model server is reachable at " +
                           closed_base + " either.). The retrieved passages are still exact",
                       0),
            0u)
      << both;
}

TEST_F(PackReader, ExplicitServerWinsOverAModelFileAndStreamPrintsTheSameText) {
  stdfs::create_directories("models");
  stdfs::copy_file(model("ok.gguf", "\xE2\x96\x81ok"), "models/veldmoran-kestrabel-ok.gguf");
  testing::ModelServer server;
  const std::string expected = "The answer.\n\n\u2014 sources: Mill charter\n\u2014 reader: phi-4\n";
  EXPECT_EQ(ask({pack.string(), "Who granted the mill charter?", "--http-base", server.base()}), expected);
  EXPECT_EQ(ask({pack.string(), "Who granted the mill charter?", "--http-base", server.base(), "--stream"}), expected);

  // The embedded reader streams token by token; the printed text is the record's answer.
  // One thread: the tiny model gains nothing from more, and tests run side by side.
  vk::test_support::ScopedEnv one_thread("VELDMORAN_READER_THREADS", "1");
  std::string embedded = ask({pack.string(), "Who granted the mill charter?", "--stream"});
  EXPECT_EQ(embedded.rfind("ok ok ok", 0), 0u) << embedded;
  EXPECT_NE(embedded.find("\n\n\u2014 sources: Mill charter\n\u2014 reader: Veldmoran Kestrabel\n"), std::string::npos);
  EXPECT_THROW(ask({pack.string(), "Who?", "--stream", "--json"}), CLI::ExcludesError);
}

TEST_F(PackReader, AskUsesTheGivenModelOrServer) {
  // A model that ends its reply at once: an empty answer, in the answer shape.
  std::string json_text = ask({pack.string(), "Who granted the mill charter?", "--gguf",
                               model("quiet.gguf", "<|im_end|>").string(), "--http-base", closed_base, "--json"});
  vk::json::Json record = vk::json::parse_strict(json_text);
  EXPECT_EQ(record["answer"], "");
  EXPECT_EQ(record["model"], "Veldmoran Kestrabel");
  EXPECT_EQ(record["sources"][0], "Mill charter");

  testing::ModelServer server;
  std::string text = ask({pack.string(), "Who granted the mill charter?", "--http-base", server.base()});
  EXPECT_EQ(text, "The answer.\n\n\u2014 sources: Mill charter\n\u2014 reader: phi-4\n");
}

}  // namespace
}  // namespace vk::llm
