// The fields the window's workers share: the cached reader's loading and dropping, the
// arming of figures, and the figure files, whose names come from pack data.
#include "studio_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "studio_core.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/testing/studio/figure_pack.h"

namespace vk::studio {
namespace {

namespace stdfs = std::filesystem;

// A reader that never answers; enough to tell readers apart.
class IdleReader : public vk::llm::Reader {
 public:
  bool available() override { return false; }
  std::optional<std::string> model() const override { return std::nullopt; }

 protected:
  std::string do_chat(const std::string&, const std::string&, int, double) override { return ""; }
  vk::llm::AnswerRecord do_answer(const std::string&, const vk::llm::SearchFn&, int) override {
    return vk::llm::AnswerRecord::no_match();
  }
};

// A gate the loader waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool waiting = false;
  void pass() {
    std::unique_lock<std::mutex> lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_waiter() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return waiting; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(StudioState, ReaderIsLoadedOnceForCallersThatRaceAndCachedAfterwards) {
  StudioState state;
  Gate gate;
  std::atomic<int> loads{0};
  const ReaderLoader load = [&]() -> std::unique_ptr<vk::llm::Reader> {
    ++loads;
    gate.pass();
    return std::make_unique<IdleReader>();
  };
  std::shared_ptr<SharedReader> first, second;
  std::thread a([&] { first = state.get_reader(load); });
  gate.wait_for_waiter();
  std::thread b([&] { second = state.get_reader(load); });  // waits for the loading under way
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.release();
  a.join();
  b.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(state.cached_reader(), first);
  EXPECT_EQ(state.get_reader(load), first);
  EXPECT_EQ(loads.load(), 1);
}

TEST(StudioState, ADropDuringLoadingLeavesThatReaderUncached) {
  StudioState state;
  Gate gate;
  const ReaderLoader slow = [&]() -> std::unique_ptr<vk::llm::Reader> {
    gate.pass();
    return std::make_unique<IdleReader>();
  };
  std::shared_ptr<SharedReader> got;
  std::thread worker([&] { got = state.get_reader(slow); });
  gate.wait_for_waiter();
  state.drop_reader();  // a download finished while the old model was loading
  gate.release();
  worker.join();
  ASSERT_NE(got, nullptr);  // the caller still gets the reader it waited for
  EXPECT_EQ(state.cached_reader(), nullptr);
  const auto fresh = state.get_reader([] { return std::make_unique<IdleReader>(); });
  EXPECT_NE(fresh, got);
  EXPECT_EQ(state.cached_reader(), fresh);
  state.drop_reader();
  EXPECT_EQ(state.cached_reader(), nullptr);
}

TEST(StudioState, AFailedLoadingCachesNothingAndTheNextCallerTriesAgain) {
  StudioState state;
  int calls = 0;
  const ReaderLoader flaky = [&]() -> std::unique_ptr<vk::llm::Reader> {
    if (++calls == 1) throw vk::InvalidArgument("VELDMORAN_READER_GPU_LAYERS: not a number: 'x'");
    return std::make_unique<IdleReader>();
  };
  EXPECT_THROW(state.get_reader(flaky), vk::InvalidArgument);
  EXPECT_EQ(state.cached_reader(), nullptr);
  EXPECT_NE(state.get_reader(flaky), nullptr);
  EXPECT_EQ(calls, 2);
}

// ---- Figures ---------------------------------------------------------------------------------

class FigureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    stdfs::create_directories(temp_);
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  std::shared_ptr<const vk::realm::LocalRealm> open(const testing::FigurePack& pack) {
    const stdfs::path file = sandbox_.path() / ("pack" + std::to_string(packs_++) + ".vkn");
    pack.write(file);
    return std::make_shared<const vk::realm::LocalRealm>(
        vk::realm::open_pack(file, sandbox_.path() / ("work" + std::to_string(packs_))));
  }

  // Every file under the sandbox, as paths relative to it.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(sandbox_.path()))
      if (!e.is_directory()) out.insert(stdfs::relative(e.path(), sandbox_.path()).string());
    return out;
  }

  vk::fs::TempDir sandbox_{"vk_studio_figures_"};
  stdfs::path temp_ = sandbox_.path() / "tmp";
  std::optional<std::string> old_tmpdir_;
  int packs_ = 0;
};

TEST_F(FigureFiles, AReplacedRealmIsClosedWhenItsLastHolderLetsGo) {
  const stdfs::path file = sandbox_.path() / "plain.vkn";
  testing::FigurePack{"plain", {{{"A", "alpha"}}}, {}, {}}.write(file);
  StudioState state;
  state.set_realm(vk::realm::shared_realm(vk::realm::open_pack(file, sandbox_.path() / "first")));
  const stdfs::path first = state.realm()->dir();
  auto worker_copy = state.realm();  // a worker still searching the first realm
  state.set_realm(vk::realm::shared_realm(vk::realm::open_pack(file, sandbox_.path() / "second")));
  EXPECT_TRUE(stdfs::exists(first)) << "a realm in use keeps its files";
  EXPECT_FALSE(worker_copy->search("alpha", 5).empty());
  worker_copy.reset();
  EXPECT_FALSE(stdfs::exists(first)) << "the last holder's release removes the work directory";
  const stdfs::path second = state.realm()->dir();
  state.set_realm(nullptr);
  EXPECT_FALSE(stdfs::exists(second));
}

TEST_F(FigureFiles, ArmingNeedsARealmWithFiguresForTheLabelAndKeepsTheEarlierSet) {
  StudioState state;
  EXPECT_EQ(state.arm_figures("A"), nullptr);  // no realm
  testing::FigurePack plain{"plain", {{{"A", "alpha"}}}, {}, {}};
  state.set_realm(open(plain));
  EXPECT_EQ(state.arm_figures("A"), nullptr);  // a realm without figures

  testing::FigurePack with{"figures", {{{"A", "alpha"}, {"B", "beta"}}}, {{"A", {"a1", "a2"}}}, {}};
  state.set_realm(open(with));
  EXPECT_EQ(state.arm_figures(""), nullptr);
  EXPECT_EQ(state.arm_figures("B"), nullptr);
  EXPECT_EQ(state.fig_doc(), nullptr);
  const auto armed = state.arm_figures("A");
  ASSERT_NE(armed, nullptr);
  EXPECT_EQ(armed->label, "A");
  EXPECT_EQ(armed->ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(state.fig_doc(), armed);
  EXPECT_EQ(state.arm_figures("B"), nullptr);  // nothing for B: A stays armed
  EXPECT_EQ(state.fig_doc(), armed);
  state.set_realm(open(plain));  // a new pack leaves the armed set alone
  EXPECT_EQ(state.fig_doc(), armed);
}

TEST_F(FigureFiles, TheOpenPacksAreAddedRemovedAndNamedAsOneLibrary) {
  const testing::FigurePack alpha{"alpha", {{{"A", "alpha words"}}}, {{"A", {"a1"}}}, {}};
  const testing::FigurePack beta{"beta", {{{"B", "beta words"}}}, {}, {}};
  auto lib = [](std::vector<std::pair<std::string, std::shared_ptr<const vk::realm::LocalRealm>>> packs) {
    std::vector<std::pair<OpenPack, std::shared_ptr<const vk::realm::LocalRealm>>> open;
    for (auto& [path, realm] : packs) open.push_back({OpenPack{path, "summary of " + path}, realm});
    return make_open_library(std::move(open));
  };
  const auto a = open(alpha), b = open(beta), a_elsewhere = open(alpha);

  StudioState state;
  EXPECT_EQ(state.remove_from_library("/p/a.vkn"), nullptr);  // nothing open: nothing to remove
  state.add_to_library(*lib({{"/p/b.vkn", b}}));              // the first Add opens the library
  auto now = state.add_to_library(*lib({{"/p/a.vkn", a}, {"/p/b.vkn", b}, {"/q/a.vkn", a_elsewhere}}));
  // Library order; a file already open is not added twice; equal names get a number.
  ASSERT_EQ(now->size(), 3u);
  EXPECT_EQ(now->library.pack_name(0), "b");
  EXPECT_EQ(now->library.pack_name(1), "a");
  EXPECT_EQ(now->library.pack_name(2), "a 2");
  EXPECT_EQ(now->files[2].summary, "summary of /q/a.vkn");
  EXPECT_EQ(state.library()->library.search("words", 5).size(), 3u);  // searched together

  // Figures are armed in the pack they were found in, and only there.
  EXPECT_EQ(state.arm_figures("A", "b"), nullptr);
  const auto armed = state.arm_figures("A", "a 2");
  ASSERT_NE(armed, nullptr);
  EXPECT_EQ(armed->pack, "a 2");
  EXPECT_EQ(now->realm_named("a 2"), a_elsewhere);
  EXPECT_EQ(now->realm_named("gone"), nullptr);

  now = state.remove_from_library("/p/b.vkn");
  ASSERT_EQ(now->size(), 2u);
  EXPECT_EQ(now->library.pack_name(0), "a");
  now = state.remove_from_library("/p/a.vkn");
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(state.remove_from_library("/q/a.vkn")->size(), 1u);  // the last pack stays open
  // With one pack open, a set armed in any pack is asked of that one (as a new Open does).
  EXPECT_EQ(state.library()->realm_named("b"), a_elsewhere);
  EXPECT_EQ(state.realm(), a_elsewhere);
}

TEST_F(FigureFiles, FigureFoldersAreRemovedTogetherAndLateOnesAtOnce) {
  StudioState state;
  const auto realm = open({"figures", {{{"A", "alpha"}}}, {{"A", {"a1"}}}, {{"a1", testing::fake_png("x")}}});
  const auto first = write_figure_file(*realm, "A", "a1");
  ASSERT_TRUE(first);
  state.keep_figure_dir(first->parent_path());
  state.remove_figure_dirs();
  EXPECT_FALSE(stdfs::exists(first->parent_path()));
  const auto late = write_figure_file(*realm, "A", "a1");  // a worker that outlived the window
  ASSERT_TRUE(late);
  state.keep_figure_dir(late->parent_path());
  EXPECT_FALSE(stdfs::exists(late->parent_path()));
}

TEST_F(FigureFiles, HostileLabelsAndIdsNeverLeaveTheFreshDirectory) {
  using namespace std::string_literals;
  // Labels from shard titles; ids from the figures manifest. Ids that are no single path
  // component are refused by the realm before anything is read or written.
  const std::string labels[] = {"..",       "../../escape", "/etc/passwd",
                                "a\\..\\b", "C:evil",       "ctl\x01\x1f\x7f",
                                "nul\0in"s, "   ",          "\u00e9t\u00e9/\u2028"};
  const std::string decodable_ids[] = {". ", "...", "\u00e9", "a*b?c\"<>|", "id with spaces"};
  const std::string refused_ids[] = {"..", ".", "../x", "a/b", "a\\b", "c:d", "n\0l"s, ""};
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    testing::FigurePack pack{"hostile", {{{label, "the document text"}}}, {}, {}};
    for (const std::string& id : decodable_ids) {
      pack.articles[label].push_back(id);
      pack.figures[id] = testing::fake_png("figure " + id);
    }
    for (const std::string& id : refused_ids) pack.articles[label].push_back(id);
    const auto realm = open(pack);
    const std::set<std::string> before = files();

    std::set<stdfs::path> dirs;
    for (const std::string& id : decodable_ids) {
      const auto file = write_figure_file(*realm, label, id);
      ASSERT_TRUE(file) << id;
      EXPECT_EQ(file->parent_path().parent_path(), temp_);
      EXPECT_EQ(file->filename().string(), figure_file_name(label, id, ".png"));
      EXPECT_TRUE(vk::fs::is_single_path_component(file->filename().string()));
      EXPECT_EQ(vk::fs::read_file(*file), testing::fake_png("figure " + id));
      dirs.insert(file->parent_path());
    }
    EXPECT_EQ(dirs.size(), std::size(decodable_ids));  // one fresh directory each
    for (const std::string& id : refused_ids) EXPECT_FALSE(write_figure_file(*realm, label, id)) << id;

    // Exactly one new file per decodable id, each alone in its directory under TMPDIR.
    std::set<std::string> added;
    for (const auto& f : files())
      if (!before.count(f)) added.insert(f);
    EXPECT_EQ(added.size(), std::size(decodable_ids));
    for (const auto& f : added) {
      const stdfs::path rel(f);
      EXPECT_EQ(rel.begin()->string(), "tmp") << f;
      EXPECT_EQ(std::distance(rel.begin(), rel.end()), 3) << f;
    }
    for (const auto& dir : dirs) stdfs::remove_all(dir);
  }
}

TEST_F(FigureFiles, AFigureWithAVeryLongIdIsStillWritten) {
  const std::string id(240, 'x');  // the realm decodes it; label, id and extension pass 255 bytes
  testing::FigurePack pack{
      "p", {{{"Memory barriers", "alpha"}}}, {{"Memory barriers", {id}}}, {{id, testing::fake_png("long")}}};
  const auto realm = open(pack);
  const auto file = write_figure_file(*realm, "Memory barriers", id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename().string(), "Memory barriers_" + std::string(235, 'x') + ".png");
  EXPECT_EQ(vk::fs::read_file(*file), testing::fake_png("long"));
}

}  // namespace
}  // namespace vk::studio
