// The embedded reader: finding the model file, the GPU-layer setting, a missing or foreign
// runtime, and real completions of a generated tiny model through the real runtime.
#include "vk/llm/embedded_llm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <list>
#include <thread>

#include "gguf_gen.h"
#include "llama_runtime.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/json.h"
#include "vk/llm/load_reader.h"
#include "vk/llm/local_llm.h"
#include "vk/llm/transformers_llm.h"
#include "vk/testing/common/scoped_env.h"
#include "vk/testing/llm/test_model_server.h"
#include "vk/testing/llm/test_passages.h"
#include "vk/text.h"

namespace vk::llm {
namespace {

// Skips the test when the llama.cpp runtime is not there. A macro, because GTEST_SKIP()
// ends only the function it stands in: in a helper, the test would run on without it.
#define REQUIRE_RUNTIME()                                                     \
  if (!runtime_installed())                                                   \
  GTEST_SKIP() << "the llama.cpp runtime is not installed in " << RUNTIME_DIR \
               << " (scripts/setup fetches it into runtime/ and the build copies it)"

namespace stdfs = std::filesystem;

// The build passes this directory in; the tests both look for the runtime here and copy libraries
// out of it.
const stdfs::path RUNTIME_DIR = VK_BIN_DIR;
// One thread: the tiny model gains nothing from more, and tests run side by side.
const RuntimeSettings TEST_RUNTIME{RUNTIME_DIR, 1};
// The three bytes are U+2581, the mark that tokenizers put where a word begins, so each such token
// is read back as a space and "ok".
const std::string OK_TOKEN = "\xE2\x96\x81ok";  // "▁ok"

using vk::test_support::ScopedEnv;

// A private working directory and home, so that only the files a test makes are found.
class ReaderPlaces : public ::testing::Test {
 protected:
  // The old working directory is saved before it is changed. Both new directories must exist
  // before the switch, and HOME has to move too because user_models() lies under it.
  void SetUp() override {
    old_cwd_ = stdfs::current_path();
    work = root_.path() / "work";
    home = root_.path() / "home";
    stdfs::create_directories(work);
    stdfs::create_directories(home);
    stdfs::current_path(work);
    env_.emplace_back("HOME", home.c_str());
    env_.emplace_back("VELDMORAN_READER_GGUF", nullptr);
    env_.emplace_back("VELDMORAN_READER_GPU_LAYERS", nullptr);
  }
  // The working directory belongs to the whole process, so it is put back for later tests. Members
  // are destroyed after TearDown, so the process has left work before root_ goes.
  void TearDown() override { stdfs::current_path(old_cwd_); }

  // Four bytes are not a loadable model. The file serves tests that only resolve a path or that
  // fail before a model is read.
  static stdfs::path touch(const stdfs::path& p) {
    stdfs::create_directories(p.parent_path());
    vk::fs::write_file(p, "GGUF");
    return p;
  }
  stdfs::path user_models() const { return home / ".veldmoran" / "models"; }

  // Looks for one library only; the presence of the others is not checked here.
  static bool runtime_installed() { return stdfs::exists(RUNTIME_DIR / "libllama.v0.4.0.so"); }
  // The file goes directly under root_, outside work and home, so the directory search does not
  // find it: a test has to pass its path. With default options no token is favoured and the
  // replies are random.
  stdfs::path tiny_model(const std::string& name, vk::gguf_gen::TinyModelOptions o = {}) const {
    stdfs::path p = root_.path() / name;
    vk::gguf_gen::write_tiny_llama_gguf(p, o);
    return p;
  }
  // Makes replies predictable: the model picks the same token every time, so a limit of 3 tokens
  // gives "ok ok ok".
  static vk::gguf_gen::TinyModelOptions saying_ok() {
    vk::gguf_gen::TinyModelOptions o;
    o.favoured_token = OK_TOKEN;
    return o;
  }

  stdfs::path work, home;
  vk::fs::TempDir root_{"vk_llm_"};

 private:
  stdfs::path old_cwd_;
  // A list builds each element in place and never moves it, so ScopedEnv need not be movable. The
  // settings last as long as the fixture and so cover the whole test body.
  std::list<ScopedEnv> env_;
};

using testing::fixed;
using testing::two_passages;

// ---- Finding the model file ---------------------------------------------------------------

TEST_F(ReaderPlaces, EarlierDirectoryBeatsBetterName) {
  // The plainer name wins because ./models is searched before the other two directories; names are
  // compared only within one directory.
  stdfs::path first = touch(work / "models" / "phi-3.gguf");
  touch(user_models() / "veldmoran-kestrabel-Q4_K_M.gguf");
  touch(work / "veldmoran-kestrabel-Q4_K_M.gguf");
  EXPECT_EQ(_resolve_gguf(), first);
}

// Removing the winner each time uncovers the next rank: the full reader name, then a name with
// "phi", then any .gguf. Since a.gguf sorts first by name and still comes last, the pattern counts
// before the alphabet.
TEST_F(ReaderPlaces, PatternsRankNamesWithinOneDirectory) {
  stdfs::path dir = user_models();
  touch(dir / "a.gguf");
  touch(dir / "my-phi.gguf");
  touch(dir / "veldmoran-kestrabel-Q4_K_M.gguf");
  touch(dir / "veldmoran-kestrabel-Q4_K_M.gguf.part");
  EXPECT_EQ(_resolve_gguf(), dir / "veldmoran-kestrabel-Q4_K_M.gguf");
  stdfs::remove(dir / "veldmoran-kestrabel-Q4_K_M.gguf");
  EXPECT_EQ(_resolve_gguf(), dir / "my-phi.gguf");
  stdfs::remove(dir / "my-phi.gguf");
  EXPECT_EQ(_resolve_gguf(), dir / "a.gguf");
  stdfs::remove(dir / "a.gguf");
  EXPECT_EQ(_resolve_gguf(), std::nullopt);  // the partial download matches no pattern
}

// Upper-case V is 0x56 and lower-case v is 0x76, so the file ending in z comes before the one
// ending in b. A comparison that ignored case would pick the other.
TEST_F(ReaderPlaces, NamesSortByCodePointsAndSkipNonFiles) {
  stdfs::path dir = work / "models";
  touch(dir / "veldmoran-kestrabel-b.gguf");
  touch(dir / "Veldmoran-kestrabel-z.gguf");
  touch(dir / "\xC3\xA9-kestrabel.gguf");  // é sorts after every ASCII letter
  EXPECT_EQ(_resolve_gguf(), dir / "Veldmoran-kestrabel-z.gguf");

  stdfs::path other = work / "models2";
  ScopedEnv none("VELDMORAN_READER_GGUF", nullptr);
  stdfs::remove_all(dir);
  // Each decoy would beat z.gguf by its name alone: "kestrabel" is a better match, and x.gguf
  // sorts earlier. They lose because they are directories, a dangling link or a hidden file.
  stdfs::create_directories(dir / "a-kestrabel.gguf");  // a directory
  stdfs::create_directories(dir / "x.gguf");
  stdfs::create_symlink(dir / "missing.gguf", dir / "b-kestrabel.gguf");  // dangling
  touch(dir / ".hidden-kestrabel.gguf");
  touch(dir / "z.gguf");
  EXPECT_EQ(_resolve_gguf(), dir / "z.gguf");
  stdfs::remove(dir / "z.gguf");
  touch(work / "real.gguf");
  stdfs::create_symlink(work / "real.gguf", dir / "c-phi.gguf");  // a link to a file counts
  // The result is the path of the link, not of its target.
  EXPECT_EQ(_resolve_gguf(), dir / "c-phi.gguf");
}

// The order is explicit path, then variable, then directories. A source that names no regular file
// is skipped and the next one is tried, without an error.
TEST_F(ReaderPlaces, ExplicitPathThenVariableThenDirectories) {
  stdfs::path in_models = touch(user_models() / "veldmoran-kestrabel-Q4_K_M.gguf");
  EXPECT_EQ(_resolve_gguf(work / "nope.gguf"), in_models);  // passed over silently
  // An empty path counts as no path given.
  EXPECT_EQ(_resolve_gguf(stdfs::path()), in_models);

  // A file that is named explicitly need not end in .gguf; the patterns apply to the directory
  // search.
  touch(work / "sub" / "mine.bin");
  EXPECT_EQ(_resolve_gguf(stdfs::path("./sub/../sub/mine.bin")), work / "sub" / "mine.bin");  // absolute, normal

  touch(work / "from-env.gguf");
  {
    // A relative value is taken from the working directory and comes back absolute.
    ScopedEnv env("VELDMORAN_READER_GGUF", "from-env.gguf");
    EXPECT_EQ(_resolve_gguf(), work / "from-env.gguf");
    EXPECT_EQ(_resolve_gguf(work / "sub" / "mine.bin"), work / "sub" / "mine.bin");
  }
  {
    // A variable that is set but empty counts as not set.
    ScopedEnv env("VELDMORAN_READER_GGUF", "");
    EXPECT_EQ(_resolve_gguf(), in_models);
  }
  {
    ScopedEnv env("VELDMORAN_READER_GGUF", (work / "sub").c_str());  // a directory
    EXPECT_EQ(_resolve_gguf(), in_models);
  }
  // The variable is out of scope by now, so from-env.gguf is found by its .gguf name in the
  // working directory, not through the setting.
  stdfs::remove(in_models);
  EXPECT_EQ(_resolve_gguf(), work / "from-env.gguf");  // the working directory itself comes fourth
}

TEST_F(ReaderPlaces, SearchDirectoriesInOrder) {
  stdfs::path component = vk::fs::executable_dir();
  // Comparing whole vectors checks the order as well as the content: the three models directories
  // come before the two plain ones.
  EXPECT_EQ(reader_model_search_dirs(),
            (std::vector<stdfs::path>{work / "models", component / "models", user_models(), work, component}));
}

// ---- Construction ---------------------------------------------------------------------------

TEST_F(ReaderPlaces, GpuLayersComeFromTheVariable) {
  EXPECT_EQ(EmbeddedLLM().n_gpu_layers(), -1);
  // Blanks around the number and a plus sign are accepted, so " 12\n" gives 12.
  const std::vector<std::pair<const char*, int>> good = {{"0", 0}, {"-1", -1}, {"35", 35}, {" 12\n", 12}, {"+3", 3}};
  for (const auto& [text, value] : good) {
    ScopedEnv env("VELDMORAN_READER_GPU_LAYERS", text);
    EXPECT_EQ(EmbeddedLLM().n_gpu_layers(), value) << text;
    EXPECT_EQ(EmbeddedLLM(std::nullopt, 4096, 7).n_gpu_layers(), 7) << text;  // an explicit count wins
  }
  // The whole text must be one decimal integer that fits an int. "1.5" and "0x10" fail although
  // they begin with digits, and 99999999999 is above 2147483647. Unlike the path variable, an
  // empty value is an error here.
  for (const char* bad : {"", " ", "abc", "1.5", "0x10", "--1", "99999999999"}) {
    ScopedEnv env("VELDMORAN_READER_GPU_LAYERS", bad);
    EXPECT_THROW(EmbeddedLLM(), vk::InvalidArgument) << bad;
    // A bad setting is thrown out of load_reader too; it does not count as a missing reader that
    // would send the choice on to the server.
    EXPECT_THROW(load_reader(std::nullopt, "http://127.0.0.1:9/v1"), vk::InvalidArgument) << bad;
  }
}

TEST_F(ReaderPlaces, ConstructionResolvesThePathAndLoadsNothing) {
  // The touched file could not be loaded, so the test also shows that the constructor does not
  // try.
  stdfs::path p = touch(work / "models" / "veldmoran-kestrabel-x.gguf");
  EmbeddedLLM llm;
  EXPECT_EQ(llm.path(), p);
  EXPECT_EQ(llm.model(), "Veldmoran Kestrabel");
  EXPECT_EQ(llm.n_ctx(), EmbeddedLLM::AUTO_N_CTX);  // follows the model once loaded
  EXPECT_FALSE(llm.loaded());
  touch(work / "models" / "a-kestrabel.gguf");
  EXPECT_EQ(llm.path(), p);  // fixed at construction
  EXPECT_EQ(EmbeddedLLM(std::nullopt, 4096, 0, "Other").model(), "Other");
}

// ---- Without a usable runtime ------------------------------------------------------------------

TEST_F(ReaderPlaces, MissingRuntimeIsNamedInTheNote) {
  stdfs::path empty = root_.path() / "no-runtime";
  stdfs::create_directories(empty);
  EmbeddedLLM llm(std::nullopt, 4096, 0, READER_NAME, {empty, 1});  // no model file either: the runtime comes first
  EXPECT_FALSE(llm.available());
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::NoAnswer);
  // rfind with position 0 can match only at index 0, so comparing the result with 0 tests for a
  // prefix. The same form is used throughout the tests.
  EXPECT_EQ(r.note.rfind("Reader unavailable (The embedded reader needs the in-process model runtime", 0), 0u)
      << r.note;
  EXPECT_NE(r.note.find("libggml-base.so was not found in " + empty.string()), std::string::npos) << r.note;
  // The same failure shows in three ways: answer() puts it into the note, chat() returns an empty
  // string and read() throws.
  EXPECT_EQ(llm.chat("hello"), "");
  EXPECT_THROW(llm.read("Why?", two_passages()), vk::Error);
  // With no passages the result is NoMatch even here: that is decided before the runtime is
  // needed.
  EXPECT_EQ(llm.answer("Why?", fixed({})).shape, AnswerRecord::Shape::NoMatch);
}

TEST_F(ReaderPlaces, ForeignLibrariesAreRefusedBeforeLoading) {
  REQUIRE_RUNTIME();
  // The libraries are altered in a private copy, since other tests use the installed ones.
  stdfs::path copy = root_.path() / "runtime";
  stdfs::create_directories(copy);
  for (const char* name : {"libllama.v0.4.0.so", "libggml.v0.4.0.so", "libggml-base.so", "libggml-cpu-x64.so"}) {
    stdfs::copy_file(RUNTIME_DIR / name, copy / name);
  }
  {
    // The stream is a temporary and closes at the end of this statement, so the extra bytes are on
    // disk before the reader looks at the file.
    std::ofstream(copy / "libggml-cpu-x64.so", std::ios::app) << "patched";
    EmbeddedLLM llm(std::nullopt, 4096, 0, READER_NAME, {copy, 1});
    AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
    EXPECT_NE(r.note.find("libggml-cpu-x64.so is a different build"), std::string::npos) << r.note;
  }
  // The three libraries left are unaltered, so the missing CPU backend is the only thing to
  // report.
  stdfs::remove(copy / "libggml-cpu-x64.so");
  {
    EmbeddedLLM llm(std::nullopt, 4096, 0, READER_NAME, {copy, 1});
    EXPECT_NE(llm.answer("Why?", fixed(two_passages())).note.find("no CPU backend"), std::string::npos);
  }
  stdfs::copy_file(RUNTIME_DIR / "libggml-cpu-x64.so", copy / "libggml-cpu-x64.so");
  // The content is that of a genuine library; only the name is foreign. An extra library is
  // therefore refused by its name, even when all the expected ones are in order.
  stdfs::copy_file(RUNTIME_DIR / "libggml-cpu-x64.so", copy / "libggml-vulkan.so");
  {
    EmbeddedLLM llm(std::nullopt, 4096, 0, READER_NAME, {copy, 1});
    EXPECT_NE(llm.answer("Why?", fixed(two_passages())).note.find("libggml-vulkan.so is not part of that build"),
              std::string::npos);
  }
}

TEST_F(ReaderPlaces, NoModelFileGivesTheNoModelNote) {
  REQUIRE_RUNTIME();
  EmbeddedLLM llm(std::nullopt, 4096, 0, READER_NAME, TEST_RUNTIME);
  EXPECT_FALSE(llm.available());
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  EXPECT_EQ(r.note,
            "Reader unavailable (No reader model found. Put veldmoran-kestrabel*.gguf under ./models or set "
            "VELDMORAN_READER_GGUF.). The retrieved passages are still exact \u2014 read them directly.");
  // The exception is caught by hand because its text is compared as well; ADD_FAILURE covers the
  // case where read() returns normally.
  try {
    llm.read("Why?", two_passages());
    ADD_FAILURE() << "read must raise";
  } catch (const vk::Error& e) {
    EXPECT_EQ(std::string(e.what()), NO_READER_MODEL);
  }
}

// ---- The real runtime with a generated model --------------------------------------------------

TEST_F(ReaderPlaces, GeneratedModelAnswersThroughTheRuntime) {
  REQUIRE_RUNTIME();
  EmbeddedLLM llm(tiny_model("tiny.gguf", saying_ok()), 4096, 0, READER_NAME, TEST_RUNTIME);
  EXPECT_EQ(llm.n_gpu_layers(), 0);
  EXPECT_FALSE(llm.loaded());
  EXPECT_EQ(llm.answer("Nothing?", fixed({})).shape, AnswerRecord::Shape::NoMatch);
  EXPECT_FALSE(llm.loaded());  // a question without passages never loads the model

  // available() does more than look for the file: it loads the model, which is why loaded()
  // changes here.
  ASSERT_TRUE(llm.available());
  EXPECT_TRUE(llm.loaded());
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer) << r.note;
  EXPECT_EQ(r.model, "Veldmoran Kestrabel");
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.answer->rfind("ok ok ok", 0), 0u) << *r.answer;  // stripped: no leading word space
  EXPECT_EQ(r.sources, (std::vector<std::string>{"Alpha", "Beta"}));
  auto [prompt_tokens, reply_tokens] = llm.last_token_counts();
  EXPECT_EQ(reply_tokens, 512);  // the favoured token never ends the reply: the limit does
  EXPECT_GT(prompt_tokens, 100);
  auto json = r.to_json();
  // The order of the keys is part of the record's form, and "answer" comes first.
  EXPECT_EQ(json.begin().key(), "answer");

  // The third argument limits the reply in tokens. One token is one word with this model, so 3
  // gives three words.
  EXPECT_EQ(llm.chat("hello", std::nullopt, 3), "ok ok ok");
  EXPECT_EQ(llm.read("Why?", two_passages(), 2), "ok ok");
  EXPECT_EQ(llm._complete("", "hi", 1, 0.0), "ok");
}

TEST_F(ReaderPlaces, GpuLayersFromTheVariableReachTheRuntime) {
  REQUIRE_RUNTIME();
  stdfs::path p = tiny_model("cpu.gguf", saying_ok());
  for (const char* layers : {"0", "-1", "99"}) {  // this runtime has no GPU: every count runs on the CPU
    ScopedEnv env("VELDMORAN_READER_GPU_LAYERS", layers);
    // The empty layer count is what makes the reader consult the variable; a number here would win
    // over it.
    EmbeddedLLM llm(p, 4096, std::nullopt, READER_NAME, TEST_RUNTIME);
    EXPECT_EQ(llm.n_gpu_layers(), std::stoi(layers));
    EXPECT_EQ(llm.chat("hi", std::nullopt, 1), "ok") << layers;
  }
}

TEST_F(ReaderPlaces, RandomModelRepliesAreValidText) {
  REQUIRE_RUNTIME();
  EmbeddedLLM llm(tiny_model("random.gguf"), 4096, 0, READER_NAME, TEST_RUNTIME);
  for (double temperature : {0.1, 1.0}) {
    std::string reply = llm.chat("Tell me something", std::string("You are terse."), 64, temperature);
    // The 64-token limit can fall inside a character of several bytes, and random tokens need not
    // form text at all, so the reply must have been tidied before it is returned.
    EXPECT_TRUE(vk::text::is_valid_utf8(reply));
    EXPECT_NO_THROW(vk::json::dump(AnswerRecord::answered(reply, READER_NAME, two_passages()).to_json()));
  }
}

TEST_F(ReaderPlaces, ModelLoadsOncePerInstance) {
  REQUIRE_RUNTIME();
  stdfs::path p = tiny_model("once.gguf", saying_ok());
  EmbeddedLLM llm(p, 4096, 0, READER_NAME, TEST_RUNTIME);
  ASSERT_TRUE(llm.available());
  stdfs::remove(p);  // a reload would fail now
  EXPECT_TRUE(llm.available());
  EXPECT_EQ(llm.chat("again", std::nullopt, 2), "ok ok");
  EXPECT_EQ(llm.read("Why?", two_passages(), 1), "ok");
}

TEST_F(ReaderPlaces, BrokenModelFilesGiveTheRuntimesError) {
  REQUIRE_RUNTIME();
  std::string bytes = vk::gguf_gen::tiny_llama_gguf(saying_ok());
  // The error field is a fragment of the message expected inside the note, so the surrounding
  // wording may vary.
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  // Each case breaks at a different stage. Half the file still has its header but lacks tensor
  // data, plain text fails at the magic, and ten bytes hold the magic and version but end inside
  // the next header field.
  const std::vector<Case> cases = {
      {"truncated.gguf", bytes.substr(0, bytes.size() / 2), "data is not within the file bounds"},
      {"text.gguf", "hello, this is not a model", "invalid magic characters"},
      {"header.gguf", bytes.substr(0, 10), "failed to read header"},
  };
  for (const auto& c : cases) {
    stdfs::path p = root_.path() / c.name;
    vk::fs::write_file(p, c.content);
    EmbeddedLLM llm(p, 4096, 0, READER_NAME, TEST_RUNTIME);
    EXPECT_FALSE(llm.available()) << c.name;
    AnswerRecord r = llm.answer("Why?", fixed(two_passages()));
    ASSERT_EQ(r.shape, AnswerRecord::Shape::NoAnswer) << c.name;
    EXPECT_EQ(r.note.rfind("Reader unavailable (", 0), 0u) << r.note;
    EXPECT_NE(r.note.find(c.error), std::string::npos) << r.note;
    // The runtime's message must be followed by exactly one full stop and then the usual closing
    // sentence.
    EXPECT_NE(r.note.find(". The retrieved passages are still exact"), std::string::npos) << r.note;
    EXPECT_THROW(llm.read("Why?", two_passages()), vk::Error);
    EXPECT_EQ(llm.chat("hello"), "");

    // The good bytes go to the same path and the same reader is asked again, so a failure must not
    // be remembered.
    vk::fs::write_file(p, bytes);  // a failed load is retried by the next call
    EXPECT_TRUE(llm.available()) << c.name;
  }
}

TEST_F(ReaderPlaces, HeaderValuesThatWouldAbortTheRuntimeAreHandled) {
  REQUIRE_RUNTIME();
  vk::gguf_gen::TinyModelOptions no_layers = saying_ok();
  // The count in the header is set to zero. The reader has to notice this itself and name the key
  // in its note, since the runtime would end the process instead of returning an error.
  no_layers.declared_block_count = 0;
  EmbeddedLLM broken(tiny_model("no-layers.gguf", no_layers), 4096, 0, READER_NAME, TEST_RUNTIME);
  AnswerRecord r = broken.answer("Why?", fixed(two_passages()));
  EXPECT_NE(r.note.find("llama.block_count is 0"), std::string::npos) << r.note;

  vk::gguf_gen::TinyModelOptions aligned16 = saying_ok();
  // GGUF files align their tensor data to 32 bytes unless the header says otherwise; a file that
  // declares 16 must still load and answer.
  aligned16.alignment = 16;
  EmbeddedLLM small_alignment(tiny_model("aligned16.gguf", aligned16), 4096, 0, READER_NAME, TEST_RUNTIME);
  EXPECT_EQ(small_alignment.chat("hi", std::nullopt, 2), "ok ok");
}

TEST_F(ReaderPlaces, PromptLongerThanTheContextFailsIntoTheNote) {
  REQUIRE_RUNTIME();
  EmbeddedLLM llm(tiny_model("small-context.gguf", saying_ok()), 512, 0, READER_NAME, TEST_RUNTIME);
  // One passage on a single line leaves no lower-ranked passage to drop and no lines to cut, so
  // shortening cannot rescue this prompt.
  std::vector<Passage> long_passages = {{"Long", 1, std::string(3000, 'x')}};
  AnswerRecord r = llm.answer("Why?", fixed(long_passages));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::NoAnswer);
  EXPECT_NE(r.note.find("does not fit the reader's context of 512 tokens"), std::string::npos) << r.note;
  // A prompt that fits leaves the rest of the context to the reply.
  AnswerRecord fits = llm.answer("Why?", fixed(two_passages()));
  ASSERT_EQ(fits.shape, AnswerRecord::Shape::Answer) << fits.note;
  auto [prompt_tokens, reply_tokens] = llm.last_token_counts();
  // The favoured token never ends the reply, so generation runs until the context is full. A
  // prompt of 200 tokens, for example, would leave 312 for the reply, below the usual limit of
  // 512.
  EXPECT_EQ(prompt_tokens + reply_tokens, 512);
}

TEST_F(ReaderPlaces, LongPromptIsFedInBatches) {
  REQUIRE_RUNTIME();
  EmbeddedLLM llm(tiny_model("batches.gguf", saying_ok()), 8192, 0, READER_NAME, TEST_RUNTIME);
  std::vector<Passage> passages(5, Passage{"Doc", 1, std::string(1200, 'y')});  // > 2048 prompt tokens
  EXPECT_EQ(llm.read("Why?", passages, 3), "ok ok ok");
  // Confirms that the prompt really passed 2,048 tokens; a shorter one could pass the check above
  // without needing a second batch.
  EXPECT_GT(llm.last_token_counts().first, 2048);
}

TEST_F(ReaderPlaces, SelectionPrefersALoadableModelThenAServer) {
  REQUIRE_RUNTIME();
  // Nothing listens on this port, so the address stands for a server that is down.
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
  stdfs::path model = tiny_model("pick.gguf", saying_ok());

  auto reader = load_reader(model, closed, TEST_RUNTIME);
  ASSERT_NE(dynamic_cast<EmbeddedLLM*>(reader.get()), nullptr);
  EXPECT_EQ(reader->model(), "Veldmoran Kestrabel");
  EXPECT_EQ(reader->chat("hi", std::nullopt, 1), "ok");

  testing::ModelServer server;
  reader = load_reader(model, server.base(), TEST_RUNTIME);  // the model file wins over a running server
  EXPECT_NE(dynamic_cast<EmbeddedLLM*>(reader.get()), nullptr);

  // The path resolves to a real file and fails only on loading. Choosing the server here shows
  // that load_reader tries the model instead of trusting that the file exists.
  stdfs::path broken = root_.path() / "broken.gguf";
  vk::fs::write_file(broken, "not a model");
  reader = load_reader(broken, server.base(), TEST_RUNTIME);
  auto* local = dynamic_cast<LocalLLM*>(reader.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->model(), "phi-4");
  EXPECT_EQ(reader->answer("Why?", fixed(two_passages())).answer, "The answer.");

  // pick.gguf and broken.gguf lie outside the searched directories, so with no path given there is
  // no model to find.
  reader = load_reader(std::nullopt, closed, TEST_RUNTIME);  // neither: the embedded reader and its note
  ASSERT_NE(dynamic_cast<EmbeddedLLM*>(reader.get()), nullptr);
  EXPECT_FALSE(reader->available());
  EXPECT_EQ(reader->answer("Why?", fixed(two_passages())).note.rfind("Reader unavailable (No reader model found.", 0),
            0u);
}

TEST_F(ReaderPlaces, SelectionWithoutRuntimeFallsBackToTheServer) {
  stdfs::path empty = root_.path() / "no-runtime";
  stdfs::create_directories(empty);
  testing::ModelServer server;
  // The model file is found but is no use without a runtime, so its content does not matter. The
  // slash added to the address must be gone from base().
  auto reader = load_reader(touch(work / "models" / "veldmoran-kestrabel.gguf"), server.base() + "/", {empty, 1});
  auto* local = dynamic_cast<LocalLLM*>(reader.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->base(), server.base());
}

TEST_F(ReaderPlaces, TransformerBackendChecksDirectoriesAndCannotLoad) {
  TransformersLLM none;
  EXPECT_EQ(none.dir(), "veldmoran-kestrabel-merged");
  EXPECT_EQ(none.base(), "microsoft/Phi-4-mini-instruct");
  EXPECT_TRUE(none.four_bit());
  EXPECT_FALSE(none.available());
  // The directory is created after the object, so available() must look at the disk on each call
  // and not keep its first result.
  stdfs::create_directories(work / "veldmoran-kestrabel-merged");
  EXPECT_TRUE(none.available());
  // When a fourth argument is given, that directory decides. The next line is false although the
  // default directory exists by then.
  EXPECT_TRUE(TransformersLLM("elsewhere", true, READER_NAME, work / "veldmoran-kestrabel-merged").available());
  EXPECT_FALSE(TransformersLLM("elsewhere", true, READER_NAME, work / "missing-adapter").available());

  // A question without passages needs no model, so it gets NoMatch even from a backend that cannot
  // load one.
  EXPECT_EQ(none.answer("Q", fixed({})).shape, AnswerRecord::Shape::NoMatch);
  EXPECT_THROW(none.answer("Q", fixed(two_passages())), vk::Error);  // never the no-answer shape
  EXPECT_THROW(none.read("Q", two_passages()), vk::Error);
  EXPECT_EQ(none.chat("hi"), "");
}

}  // namespace
}  // namespace vk::llm

namespace vk::llm {
namespace {

// ---- Streaming, stopping, fitting the context ------------------------------------------------

TEST(ContextSize, FollowsTheTrainedContextWithinTheBounds) {
  const long long GiB = 1LL << 30;
  // Memory and kv_per_token are in bytes, the other two fields in tokens.
  struct Case {
    long long trained, kv_per_token, memory;
    int expected;
  };
  // A quarter of memory is the budget. For 2 GiB that is 512 MiB, and divided by 160 KiB per token
  // it gives 3276.8, cut to 3276. With 64 GiB the budget would allow 104,857 tokens, so the cap
  // decides. Zeros mean unknown and must not be divided by.
  const std::vector<Case> cases = {
      {4096, 1024, 16 * GiB, 4096},                      // the model's own
      {131072, 160 * 1024, 64 * GiB, MAX_AUTO_CONTEXT},  // capped
      {131072, 160 * 1024, 2 * GiB, 3276},               // a quarter of memory: 512 MiB / 160 KiB
      {0, 1024, 16 * GiB, 4096},                         // not said: 4,096
      {8192, 0, 0, 8192},                                // nothing known of memory
      {100, 1024, 16 * GiB, 512},                        // never below 512
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_context_size(c.trained, c.kv_per_token, c.memory), c.expected) << c.trained;
}

TEST_F(ReaderPlaces, ThreadsComeFromTheSettingTheVariableOrTheMachine) {
  REQUIRE_RUNTIME();
  stdfs::path p = tiny_model("threads.gguf", saying_ok());
  // The count given in the settings is used as it stands; the variable and the machine matter only
  // when it is left out, as below.
  EmbeddedLLM given(p, 512, 0, READER_NAME, {RUNTIME_DIR, 2});
  ASSERT_TRUE(given.available());
  EXPECT_EQ(given.thread_count(), 2);
  EXPECT_EQ(given.chat("hi", std::nullopt, 2), "ok ok");  // through the attached pool
  {
    ScopedEnv env("VELDMORAN_READER_THREADS", "3");
    EmbeddedLLM from_variable(p, 512, 0, READER_NAME, {RUNTIME_DIR, std::nullopt});
    ASSERT_TRUE(from_variable.available());
    EXPECT_EQ(from_variable.thread_count(), 3);
  }
  for (const char* bad : {"0", "two", ""}) {
    ScopedEnv env("VELDMORAN_READER_THREADS", bad);
    // An empty value counts as not set, while "0" and "two" are refused by the constructor, before
    // any model is loaded.
    if (*bad) {
      EXPECT_THROW(EmbeddedLLM(p, 512, 0, READER_NAME, {RUNTIME_DIR, std::nullopt}), vk::InvalidArgument) << bad;
    } else {
      EXPECT_NO_THROW(EmbeddedLLM(p, 512, 0, READER_NAME, {RUNTIME_DIR, std::nullopt}));
    }
  }
  EmbeddedLLM machine(p, 512, 0, READER_NAME, {RUNTIME_DIR, std::nullopt});
  ASSERT_TRUE(machine.available());
  EXPECT_EQ(machine.thread_count(), default_thread_count());
  EXPECT_GE(default_thread_count(), 1);
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 2, which
  // still allows one thread. On a machine with 8 hardware threads the default may be at most 7.
  EXPECT_LT(default_thread_count(), static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

TEST_F(ReaderPlaces, StreamedPiecesMakeTheSameAnswerAsWithoutStreaming) {
  REQUIRE_RUNTIME();
  EmbeddedLLM llm(tiny_model("stream.gguf", saying_ok()), EmbeddedLLM::AUTO_N_CTX, 0, READER_NAME, TEST_RUNTIME);
  AnswerRecord plain = llm.answer("Why?", fixed(two_passages()));
  // context_size() is the size in use after loading, whereas the reader was built with the
  // automatic setting.
  EXPECT_EQ(llm.context_size(), 4096);  // the tiny model's trained context
  std::vector<std::string> pieces;
  AnswerOptions options;
  // The text is copied, because a string_view need not stay valid after the callback returns.
  options.on_text = [&](std::string_view piece) { pieces.emplace_back(piece); };
  AnswerRecord streamed = llm.answer("Why?", fixed(two_passages()), options);
  EXPECT_EQ(vk::json::dump(streamed.to_json()), vk::json::dump(plain.to_json()));
  EXPECT_EQ(pieces.size(), 512u);  // one piece a token
  std::string joined;
  for (auto& p : pieces) joined += p;
  // Pieces are passed on as generated, with the space before the first word; only the finished
  // answer is stripped. The two therefore match only after stripping.
  EXPECT_EQ(vk::text::strip(joined), *streamed.answer);
  EXPECT_GT(llm.last_first_token_ms(), 0.0);

  // Byte tokens of a random model come whole characters at a time.
  EmbeddedLLM random(tiny_model("random-stream.gguf"), 512, 0, READER_NAME, TEST_RUNTIME);
  std::string text;
  options.on_text = [&](std::string_view piece) {
    // Every piece must be valid by itself, so the bytes of a character spread over several tokens
    // have to be held back until it is complete.
    EXPECT_TRUE(vk::text::is_valid_utf8(piece));
    text += piece;
  };
  AnswerRecord r = random.answer("Why?", fixed(two_passages()), options);
  // Random output may leave the record without an answer, which is compared as empty text.
  EXPECT_EQ(vk::text::strip(text), r.answer.value_or(""));
}

TEST_F(ReaderPlaces, StopEndsGenerationWithinAFifthOfASecondAndTheReaderStaysUsable) {
  REQUIRE_RUNTIME();
  vk::gguf_gen::TinyModelOptions larger = saying_ok();  // slow enough to stop in the middle
  larger.n_embd = 256;
  larger.n_ff = 512;
  larger.n_layer = 4;
  EmbeddedLLM llm(tiny_model("stop.gguf", larger), 2048, 0, READER_NAME, TEST_RUNTIME);
  vk::StopSignal stop;
  // Atomic, because the callback sets it while the stopper thread polls it.
  std::atomic<bool> first{false};
  AnswerOptions options;
  options.stop = &stop;
  options.on_text = [&](std::string_view) { first = true; };
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    while (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pause lets some more tokens come, so that the stop lands in the middle of the reply and
    // not at its first word.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The time is taken before the signal, so the measured span includes the call to stop(). It is
    // read only after join(), which makes the value visible to this thread.
    stopped_at = std::chrono::steady_clock::now();
    stop.stop();
  });
  AnswerRecord r = llm.answer("Why?", fixed(two_passages()), options);
  auto returned = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(returned - stopped_at, std::chrono::milliseconds(200));
  // A stopped reply is still an Answer: the text made so far is kept, and the flag and the note
  // tell that it is partial.
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer) << r.note;
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.note, NOTE_STOPPED);
  // Fewer than 512 tokens proves that the signal ended the reply and not the usual limit.
  EXPECT_LT(llm.last_token_counts().second, 512);
  EXPECT_EQ(r.answer->rfind("ok", 0), 0u);

  EXPECT_EQ(llm.chat("again", std::nullopt, 2), "ok ok");  // usable after a stop
  vk::StopSignal before;
  // A signal given before the call also counts: the record is marked as stopped and its answer is
  // empty.
  before.stop();
  options.stop = &before;
  AnswerRecord none = llm.answer("Why?", fixed(two_passages()), options);
  EXPECT_TRUE(none.stopped);
  EXPECT_EQ(none.answer, "");
}

TEST_F(ReaderPlaces, PassagesAreShortenedFromTheLowestRankedUntilThePromptFits) {
  REQUIRE_RUNTIME();
  EmbeddedLLM llm(tiny_model("fit.gguf", saying_ok()), 1024, 0, READER_NAME, TEST_RUNTIME);
  // Builds exactly n lines. The break goes before each line but the first, so no empty line at the
  // end upsets the counts in the note.
  auto lines = [](const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + word + " line " + std::to_string(i);
    return s;
  };
  // The sizes are chosen so that dropping the last three passages is not enough and the cut falls
  // inside the second, while the short best passage stays whole.
  std::vector<Passage> passages = {{"Best", 5, lines("best", 2)},
                                   {"Second", 4, lines("second", 40)},
                                   {"Third", 3, lines("third", 20)},
                                   {"Fourth", 2, lines("fourth", 20)},
                                   {"Fifth", 1, lines("fifth", 20)}};
  AnswerRecord r = llm.answer("Why?", fixed(passages));
  ASSERT_EQ(r.shape, AnswerRecord::Shape::Answer) << r.note;
  EXPECT_EQ(r.note.rfind(
                "The passages were shortened to fit the reader's context of 1,024 tokens: passages 3\u20135 left out, "
                "passage 2 cut to ",
                0),
            0u)
      << r.note;
  // The number of lines kept depends on how the text splits into tokens, so only the total of 40
  // is fixed here.
  EXPECT_NE(r.note.find(" of 40 lines."), std::string::npos) << r.note;
  EXPECT_EQ(r.passages.size(), 5u);  // the record keeps the realm's passages
  EXPECT_EQ(r.passages[4].snippet, passages[4].snippet);
  auto [prompt_tokens, reply_tokens] = llm.last_token_counts();
  // 256 of the 1,024 tokens stay free for the reply, so the prompt may take 768. With the next
  // check it must land between 709 and 768.
  EXPECT_LE(prompt_tokens, 1024 - 256);
  EXPECT_GT(prompt_tokens, 1024 - 256 - 60);  // cut by lines, not by much more
  auto json = r.to_json();
  EXPECT_EQ(std::prev(json.end()).key(), "note");

  // A prompt that fits is not touched and carries no note.
  AnswerRecord small = llm.answer("Why?", fixed(two_passages()));
  EXPECT_FALSE(small.to_json().contains("note"));
}

TEST_F(ReaderPlaces, ChosenServerWinsOrIsNamedWhenItIsDown) {
  REQUIRE_RUNTIME();
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
  stdfs::path model = tiny_model("found.gguf", saying_ok());
  stdfs::create_directories(work / "models");
  // The copy sits where the directory search finds it, so the server has a working rival in the
  // first case.
  stdfs::copy_file(model, work / "models" / "veldmoran-kestrabel-found.gguf");

  testing::ModelServer server;
  ReaderChoice first{std::nullopt, server.base(), true, TEST_RUNTIME};
  auto reader = load_chosen_reader(first);  // the explicit server beats the model in ./models
  ASSERT_NE(dynamic_cast<LocalLLM*>(reader.get()), nullptr);
  EXPECT_EQ(reader->display_name(), "phi-4 at " + server.base());

  // The model in ./models could answer, but a server that was asked for by name is not silently
  // replaced: the note says which address is down.
  first.server = closed;
  reader = load_chosen_reader(first);
  EXPECT_EQ(reader->answer("Why?", fixed(two_passages())).note, note_not_reachable(closed));

  first.gguf = model;  // both explicit: the server when it answers, else the model file
  reader = load_chosen_reader(first);
  ASSERT_NE(dynamic_cast<EmbeddedLLM*>(reader.get()), nullptr);
  // An embedded reader is shown by its file name, not by the model name that model() returns.
  EXPECT_EQ(reader->display_name(), "found.gguf, on-device");
  EXPECT_EQ(reader->chat("hi", std::nullopt, 1), "ok");

  // Without the copied file, and with no path in the new choice, the search has nothing left to
  // find.
  stdfs::remove_all(work / "models");
  // The flag is false now, so the server is only a fallback. The note therefore starts with the
  // missing model and mentions the server after it.
  ReaderChoice settings{std::nullopt, closed, false, TEST_RUNTIME};
  reader = load_chosen_reader(settings);
  std::string note = reader->answer("Why?", fixed(two_passages())).note;
  EXPECT_EQ(note.rfind("Reader unavailable (No reader model found.", 0), 0u) << note;
  EXPECT_NE(note.find("No model server is reachable at " + closed + " either."), std::string::npos) << note;
}

}  // namespace
}  // namespace vk::llm
