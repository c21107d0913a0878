// Several packs open in the window at once: chosen together, added, listed and removed;
// Ask, Recall and Figures over all of them, with the pack of each passage and hit named.
// One pack open keeps the window's single-pack lines exactly.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>

#include "gguf_gen.h"
#include "vk/llm/embedded_llm.h"
#include "vk/testing/studio/window_fixture.h"

namespace vk::studio::window_test {
namespace {

inline const std::string kScheduler = "CFS scheduler";

// A second pack whose documents share words with the kernel pack, and one phrase of its own.
void write_scheduler_pack(const stdfs::path& path) {
  TestZip zip;
  const std::vector<TitledText> first = {{kScheduler,
                                          "The completely fair scheduler picks the task with the least virtual "
                                          "runtime. A memory barrier orders the runqueue update."}};
  const std::vector<TitledText> second = {
      {"Load balancing", "Idle CPUs pull tasks from busy ones to balance the load."}};
  zip.add_shard("a", first);
  zip.add_shard("b", second);
  zip.add("manifest.json", vk::realm::testing::manifest_text({"a", "b"}, R"("name": "Scheduler pack", "papers": 2)"));
  zip.write(path);
}

class LibraryTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    scheduler_ = home_->path() / "scheduler.vkn";
    write_scheduler_pack(scheduler_);
  }

  // Chooses both packs in one dialog and opens them.
  void open_both(Studio& s) {
    next_choices_ = {pack_.string(), scheduler_.string()};
    peek(s).pack_btn->click();
    settle(s);
    peek(s).open_btn->click();
    settle(s);
    next_choices_.clear();
  }

  static std::vector<std::string> list_entries(const Studio& s) {
    std::vector<std::string> out;
    for (int i = 0; i < peek(s).packs_list->count(); ++i) {
      auto* label = peek(s).packs_list->itemWidget(peek(s).packs_list->item(i))->findChild<QLabel*>();
      out.push_back(label->text().toStdString());
    }
    return out;
  }

  static void click_remove(Studio& s, int row) {
    peek(s).packs_list->itemWidget(peek(s).packs_list->item(row))->findChild<QPushButton*>("remove_pack")->click();
  }

  // The text of every link in the pane, in order.
  static std::vector<std::string> linked_texts(const Studio& s) {
    std::vector<std::string> out;
    for (QTextBlock b = peek(s).out->document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor()) out.push_back(it.fragment().text().toStdString());
    return out;
  }

  stdfs::path scheduler_;
};

TEST_F(LibraryTest, TwoPacksChosenTogetherAreListedAndAnsweredTogether) {
  if (!stdfs::exists(stdfs::path(VK_BIN_DIR) / "libllama.v0.4.0.so")) GTEST_SKIP() << "llama.cpp runtime not built";
  vk::gguf_gen::TinyModelOptions o;
  o.favoured_token = "\u2581ok";
  const stdfs::path gguf = home_->path() / "tiny.gguf";
  vk::gguf_gen::write_tiny_llama_gguf(gguf, o);
  StudioHooks h = hooks();
  h.load_reader = [gguf]() -> std::unique_ptr<vk::llm::Reader> {
    return std::make_unique<vk::llm::EmbeddedLLM>(gguf, 2048, 0, vk::llm::READER_NAME, test_runtime());
  };
  Studio& s = make(std::move(h));
  open_both(s);
  EXPECT_EQ(peek(s).vkn_lbl->text().toStdString(), "2 packs");
  const std::string opened = pane(s);
  EXPECT_TRUE(has(opened, "pack: Kernel test pack \u00B7 1,234 docs \u00B7 3 shards\n")) << opened;
  EXPECT_TRUE(has(opened, "pack: Scheduler pack \u00B7 2 docs \u00B7 2 shards\n")) << opened;
  EXPECT_TRUE(has(opened, "Kernel test pack: ")) << opened;  // each pack's statistics
  EXPECT_TRUE(has(opened, "Scheduler pack: 2 docs / ")) << opened;
  EXPECT_EQ(peek(s).status->text().toStdString(), STATUS_LOADED);
  EXPECT_FALSE(peek(s).packs_band->isHidden());
  EXPECT_EQ(list_entries(s),
            (std::vector<std::string>{
                pack_list_entry("kernel-docs", "pack: Kernel test pack \u00B7 1,234 docs \u00B7 3 shards"),
                pack_list_entry("scheduler", "pack: Scheduler pack \u00B7 2 docs \u00B7 2 shards")}));

  // The answer's sources come from both packs, each named; the links cover the labels only.
  std::string before = pane(s);
  ask(s, "memory barrier runqueue virtual runtime scheduler");
  std::string added = pane(s).substr(before.size());
  EXPECT_TRUE(has(added, "\nok ok")) << added;
  EXPECT_TRUE(has(added, "CFS scheduler (scheduler)")) << added;
  EXPECT_TRUE(has(added, "Memory barriers (kernel-docs)")) << added;
  const auto links = linked_texts(s);
  EXPECT_NE(std::find(links.begin(), links.end(), kScheduler), links.end());
  EXPECT_NE(std::find(links.begin(), links.end(), kBarriers), links.end());

  // A recall finds the phrase in both packs, in library order, each hit naming its pack.
  before = pane(s);
  recall(s, "memory barrier");
  added = pane(s).substr(before.size());
  const size_t kernel_hit = added.find("  \u00B7 kernel-docs \u00B7 [Memory barriers] ");
  const size_t scheduler_hit = added.find("  \u00B7 scheduler \u00B7 [CFS scheduler] ");
  ASSERT_NE(kernel_hit, std::string::npos) << added;
  ASSERT_NE(scheduler_hit, std::string::npos) << added;
  EXPECT_LT(kernel_hit, scheduler_hit);
}

TEST_F(LibraryTest, WithoutAReaderEveryPassageLineNamesItsPack) {
  Studio& s = make();
  open_both(s);
  const std::string before = pane(s);
  ask(s, "memory barrier runqueue");
  const std::string added = pane(s).substr(before.size());
  EXPECT_TRUE(has(added, "\n  \u00B7 kernel-docs \u00B7 Memory barriers: ")) << added;
  EXPECT_TRUE(has(added, "\n  \u00B7 scheduler \u00B7 CFS scheduler: ")) << added;
}

TEST_F(LibraryTest, AddingPacksAndAFolderThenRemovingThemBackToOnePack) {
  Studio& s = make();
  open_pack(s, pack_);
  EXPECT_TRUE(peek(s).packs_band->isHidden()) << "one pack: the window as it always was";

  // Add → packs…: beside the open one; a pack already open is said and not opened again.
  next_choices_ = {scheduler_.string(), pack_.string()};
  peek(s).add_menu->actions().at(0)->trigger();
  settle(s);
  next_choices_.clear();
  EXPECT_TRUE(has(pane(s), pack_already_open_line(pack_.string()))) << pane(s);
  EXPECT_EQ(peek(s).packs_list->count(), 2);
  EXPECT_FALSE(peek(s).packs_band->isHidden());

  // A folder without packs says so and changes nothing.
  const stdfs::path empty = home_->path() / "empty";
  stdfs::create_directories(empty);
  next_folder_ = empty.string();
  peek(s).add_menu->actions().at(1)->trigger();
  settle(s);
  EXPECT_TRUE(has(pane(s), empty.string() + ": holds no pack (no file ending in .vkn)\n")) << pane(s);
  EXPECT_EQ(peek(s).packs_list->count(), 2);

  // Add → a folder of packs…: every .vkn in it, by name; a pack of the same name as an
  // open one gets a number.
  const stdfs::path folder = home_->path() / "more";
  stdfs::create_directories(folder);
  write_pack(folder / "kernel-docs.vkn", {.figures = false, .name = "Kernel copy"});
  write_scheduler_pack(folder / "zz-sched.vkn");
  vk::fs::write_file(folder / "notes.txt", "not a pack");
  next_folder_ = folder.string();
  peek(s).add_menu->actions().at(1)->trigger();
  settle(s);
  const auto entries = list_entries(s);
  ASSERT_EQ(entries.size(), 4u) << pane(s);
  EXPECT_EQ(entries[2].rfind("kernel-docs 2  \u2014  pack: Kernel copy", 0), 0u) << entries[2];
  EXPECT_EQ(entries[3].rfind("zz-sched  \u2014  ", 0), 0u) << entries[3];

  // Figures found by a recall are decoded from the pack they were found in.
  recall(s, "full memory barrier");
  peek(s).fig_btn->click();
  settle(s);
  EXPECT_TRUE(has(pane(s), "  opened 11 figure(s) in your image viewer.\n")) << pane(s);

  // Removing packs: down to one, the list goes and the lines are a single pack's again.
  while (peek(s).packs_list->count() > 1) {
    click_remove(s, 0);
    settle(s);
  }
  EXPECT_TRUE(has(pane(s), pack_removed_line("kernel-docs")));
  EXPECT_TRUE(peek(s).packs_band->isHidden());
  ASSERT_EQ(s.shared()->library()->size(), 1u);
  EXPECT_EQ(s.shared()->library()->library.pack_name(0), "zz-sched");
  const std::string before = pane(s);
  recall(s, "virtual runtime");
  EXPECT_TRUE(has(pane(s).substr(before.size()), "\n  \u00B7 [CFS scheduler] \u2026")) << pane(s);

  // Every pack opened is remembered for the Recent menu.
  EXPECT_GE(recent_packs(load_config()).size(), 4u);
}

TEST_F(LibraryTest, ACommandLineFolderOpensItsPacksTogether) {
  const stdfs::path folder = home_->path() / "shelf";
  stdfs::create_directories(folder);
  stdfs::copy_file(pack_, folder / "kernel-docs.vkn");
  stdfs::copy_file(scheduler_, folder / "scheduler.vkn");
  Studio& s = make();
  std::vector<std::string> packs;
  for (const auto& p : vk::realm::packs_in_folder(folder)) packs.push_back(p.string());
  s.open_pack_files(packs);  // what veldmoran-kestrabel FOLDER does at start
  settle(s);
  EXPECT_EQ(s.shared()->library()->size(), 2u);
  EXPECT_EQ(peek(s).packs_list->count(), 2);
}

}  // namespace
}  // namespace vk::studio::window_test
