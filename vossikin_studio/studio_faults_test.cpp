// The window's failure paths on the offscreen platform: damaged packs, failing readers,
// figures that cannot be decoded or written, failing Online replies. Each leaves the
// window as it was and usable, and hostile names from a pack never reach a file outside
// the fresh figure directories.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "vk/errors.h"
#include "vk/shard/shard_writer.h"
#include "vk/testing/studio/window_fixture.h"

namespace vk::studio {
namespace {

namespace stdfs = std::filesystem;
using namespace window_test;
using vk::realm::testing::Method;

// ---- Damaged packs ------------------------------------------------------------------------------

struct DamagedPack {
  std::string name;
  stdfs::path path;
  std::vector<std::string> message_parts;  // what the pane's error must name
};

std::string flip_byte_at(std::string bytes, size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x20);
  return bytes;
}

// A pack whose shard member `s1/meta.json` is stored, so a flipped byte inside its data is
// seen only by the CRC check.
std::string pack_with_stored_meta() {
  TestZip zip;
  vk::fs::TempDir shard("studio_shard_");
  vk::shard::write_shard(shard.path(), shard_one());
  for (const char* file : vk::shard::SHARD_FILES)
    zip.add(std::string("shards/s1/") + file, vk::fs::read_file(shard.path() / file), Method::Stored);
  zip.add("manifest.json", vk::realm::testing::manifest_text({"s1"}, R"("name": "Stored pack")"));
  vk::fs::TempDir out("studio_pack_");
  zip.write(out.path() / "p.vkn");
  return vk::fs::read_file(out.path() / "p.vkn");
}

// One shard whose stream holds a symbol id far beyond its vocabulary.
void write_pack_with_out_of_range_ids(const stdfs::path& path) {
  vk::fs::TempDir shard("studio_shard_");
  vk::shard::write_shard(shard.path(), shard_one());
  std::string seq = vk::fs::read_file(shard.path() / "seq.bin");
  seq.replace(8, 4, std::string("\xF0\xFF\xFF\x7F", 4));
  TestZip zip;
  for (const char* file : vk::shard::SHARD_FILES)
    zip.add(std::string("shards/s1/") + file,
            std::string(file) == "seq.bin" ? seq : vk::fs::read_file(shard.path() / file));
  zip.add("manifest.json", vk::realm::testing::manifest_text({"s1"}, R"("name": "Out of range")"));
  zip.write(path);
}

class FaultTest : public WindowTest {
 protected:
  std::vector<DamagedPack> damaged_packs() {
    std::vector<DamagedPack> packs;
    const stdfs::path dir = home_->path() / "damaged";
    stdfs::create_directories(dir);
    const std::string good = vk::fs::read_file(pack_);
    for (int i = 0; i < 20; ++i) {
      const size_t at = (good.size() - 1) * i / 19;  // from the first byte to the last
      DamagedPack p{"truncated at " + std::to_string(at), dir / ("cut" + std::to_string(at) + ".vkn"), {}};
      p.message_parts = {p.path.string()};
      vk::fs::write_file(p.path, good.substr(0, at));
      packs.push_back(p);
    }
    const std::string stored = pack_with_stored_meta();
    const size_t in_meta = stored.find("smp_rmb");  // inside the stored meta.json's vocabulary
    EXPECT_NE(in_meta, std::string::npos);
    packs.push_back({"flipped byte in a stored member", dir / "crc.vkn", {"shards/s1/meta.json", "CRC"}});
    vk::fs::write_file(packs.back().path, flip_byte_at(stored, in_meta));
    for (const char* manifest : {"[1, 2]", "\"just text\"", "null"}) {
      TestZip zip;
      zip.add_shard("s1", shard_one());
      zip.add("manifest.json", manifest);
      packs.push_back({std::string("manifest ") + manifest,
                       dir / ("manifest" + std::to_string(packs.size()) + ".vkn"),
                       {"manifest.json", "not a JSON object"}});
      zip.write(packs.back().path);
    }
    // Shard ids that would place extracted files outside the work directory.
    for (const std::string id : {"../escape", "/abs", "a\\b", "c:d", "."}) {
      TestZip zip;
      zip.add_shard("s1", shard_one());
      zip.add("manifest.json", vk::realm::testing::manifest_text({id}));
      packs.push_back(
          {"shard id " + id, dir / ("id" + std::to_string(packs.size()) + ".vkn"), {"is not a single path component"}});
      zip.write(packs.back().path);
    }
    return packs;
  }

  // Chooses and opens a damaged pack; gives what the pane gained.
  std::string try_open(Studio& s, const DamagedPack& p) {
    const std::string before = pane(s);
    s.choose_pack(p.path.string());
    settle(s);
    peek(s).open_btn->click();
    settle(s);
    return pane(s).substr(before.size());
  }
};

TEST_F(FaultTest, DamagedPacksFailToOpenAndLeaveTheEarlierRealmCurrent) {
  Studio& s = make();
  const auto packs = damaged_packs();
  // Without a realm: nothing becomes current, the status stays "not loaded".
  for (const DamagedPack& p : packs) {
    SCOPED_TRACE(p.name);
    const std::string added = try_open(s, p);
    EXPECT_TRUE(has(added, "Opening the pack\u2026\nERROR:\n")) << added;
    for (const std::string& part : p.message_parts) EXPECT_TRUE(has(added, part)) << added;
    EXPECT_EQ(s.shared()->realm(), nullptr);
    EXPECT_EQ(peek(s).status->text().toStdString(), STATUS_NOT_LOADED);
  }
  peek(s).q->setText("memory barrier");
  peek(s).ask_btn->click();
  EXPECT_TRUE(has(pane(s), std::string(ASK_NEEDS_PACK) + "\n"));

  // With a realm: it stays current, and Ask and Recall go on answering from it.
  open_pack(s, pack_);
  const auto first = s.shared()->realm();
  for (const DamagedPack& p : packs) {
    SCOPED_TRACE(p.name);
    const std::string added = try_open(s, p);
    EXPECT_TRUE(has(added, "ERROR:\n")) << added;
    EXPECT_EQ(s.shared()->realm(), first);
    EXPECT_EQ(peek(s).status->text().toStdString(), STATUS_LOADED);
    std::string before = pane(s);
    recall(s, "memory barrier");
    EXPECT_TRUE(has(pane(s).substr(before.size()), "  \u00B7 [Memory barriers] \u2026A [memory barrier]"));
    before = pane(s);
    ask(s, "spinlock busy waits");
    EXPECT_TRUE(has(pane(s).substr(before.size()), "  \u00B7 Spinlocks: ")) << pane(s).substr(before.size());
  }
  EXPECT_EQ(count_of(pane(s), "ERROR:\n"), 2 * static_cast<int>(packs.size()));
  // Nothing was extracted beside the temporary folder or the packs.
  EXPECT_FALSE(stdfs::exists(home_->path() / "escape"));
  EXPECT_FALSE(stdfs::exists(home_->path() / "tmp" / "escape"));
  EXPECT_FALSE(stdfs::exists("/abs"));
}

// The realm reads shard streams lazily: a stream id beyond the vocabulary may show only
// when an operation meets it. Either way the error names the file and the window goes on.
TEST_F(FaultTest, AShardWithOutOfRangeIdsFailsWithTheFileNamedAndTheWindowGoesOn) {
  Studio& s = make();
  const stdfs::path bad = home_->path() / "ids.vkn";
  write_pack_with_out_of_range_ids(bad);
  const std::string before = pane(s);
  s.choose_pack(bad.string());
  settle(s);
  peek(s).open_btn->click();
  settle(s);
  recall(s, "smp_mb barrier");  // its context holds the damaged position
  const std::string added = pane(s).substr(before.size());
  EXPECT_TRUE(has(added, "ERROR:\n")) << added;
  EXPECT_TRUE(has(added, "seq.bin")) << added;
  open_pack(s, pack_);
  recall(s, "memory barrier");
  EXPECT_TRUE(has(pane(s), "  \u00B7 [Memory barriers] \u2026A [memory barrier]"));
}

// ---- Readers --------------------------------------------------------------------------------------

TEST_F(FaultTest, ReaderFailuresShowTheReportAndTheNextAskStillWorks) {
  ModelServer server("Spinlocks busy wait (Spinlocks).");
  int loads = 0;
  StudioHooks h = hooks();
  h.load_reader = [&]() -> std::unique_ptr<vk::llm::Reader> {
    if (++loads == 1) throw vk::InvalidArgument("VELDMORAN_READER_GPU_LAYERS: not a number: 'many'");
    return vk::llm::load_reader(std::nullopt, server.base(), test_runtime());
  };
  Studio& s = make(h);
  open_pack(s, pack_);
  const std::string label_before = peek(s).llm_lbl->text().toStdString();
  peek(s).check_btn->click();
  settle(s);
  EXPECT_TRUE(has(pane(s), "ERROR:\nVELDMORAN_READER_GPU_LAYERS: not a number: 'many'\n"));
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), label_before);
  EXPECT_EQ(s.shared()->cached_reader(), nullptr);

  // The failed loading cached nothing: the next Ask chooses again and answers.
  const std::string before = pane(s);
  ask(s, "spinlock busy waits");
  EXPECT_TRUE(has(pane(s).substr(before.size()), "\nSpinlocks busy wait (Spinlocks).\n\u2014 sources: Spinlocks"))
      << pane(s).substr(before.size());
  EXPECT_EQ(loads, 2);
}

TEST_F(FaultTest, ReaderCallsThatFailEndOnlyThatAsk) {
  // A model server that lists its model; chat requests fail with an error status, or the
  // connection closes in the middle of the reply.
  httplib::Server server;
  std::atomic<int> chats{0};
  server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": [{"id": "granite-test-8b"}]})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    if (chats++ == 0) {
      res.status = 503;
      return;
    }
    res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  reader_base_ = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  {
    Studio& s = make();
    open_pack(s, pack_);
    for (int i = 0; i < 2; ++i) {
      const std::string before = pane(s);
      ask(s, "memory barrier");
      const std::string added = pane(s).substr(before.size());
      // First the note with the passages, then the report of the call that got no reply.
      EXPECT_TRUE(has(added, i == 0 ? "[LLM call failed: " : "ERROR:\nthe connection to ")) << added;
      EXPECT_TRUE(i == 1 || has(added, "  \u00B7 Memory barriers: ")) << added;
      EXPECT_FALSE(has(added, "sources:")) << added;
      recall(s, "spinlock busy");
      EXPECT_TRUE(has(pane(s).substr(before.size()), "[Spinlocks] \u2026A [spinlock busy]"));
    }
    EXPECT_EQ(chats.load(), 2);
  }
  server.stop();
  serving.join();
}

// ---- Figures --------------------------------------------------------------------------------------

TEST_F(FaultTest, FiguresThatCannotBeDecodedAreSkippedAndTheWindowGoesOn) {
  // Memory barriers' figures: f00 cut short, f01 encrypted (no passphrase is ever given),
  // f02 no tile-symbol file, f03 good, f04 listed without a member.
  TestZip zip;
  zip.add_shard("s1", shard_one());
  zip.add("manifest.json", vk::realm::testing::manifest_text({"s1"}, R"("name": "Odd figures", "figures": true)"));
  const std::string good = vk::tsk::encode_tsk_bytes(png_bytes(Qt::blue), "f03.png", {});
  zip.add("figures/f00.tsk", good.substr(0, good.size() / 2));
  vk::tsk::EncodeOptions locked;
  locked.passphrase = "secret";
  zip.add("figures/f01.tsk", vk::tsk::encode_tsk_bytes(png_bytes(Qt::green), "f01.png", locked));
  zip.add("figures/f02.tsk", "not a tile-symbol file");
  zip.add("figures/f03.tsk", good);
  zip.add("figures_manifest.json",
          R"({"figures": ["f00", "f01", "f02", "f03", "f04"],
              "articles": {"Memory barriers": ["f00", "f01", "f02", "f03", "f04"]}})");
  const stdfs::path odd = home_->path() / "odd.vkn";
  zip.write(odd);

  Studio& s = make();
  open_pack(s, odd);
  recall(s, "memory barrier");
  ASSERT_TRUE(peek(s).fig_btn->isEnabled());
  const std::string before = pane(s);
  peek(s).fig_btn->click();
  settle(s);
  EXPECT_EQ(pane(s).substr(before.size()), "decoding 5 figure(s)\u2026\n  opened 1 figure(s) in your image viewer.\n");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(vk::fs::read_file(opened_[0].toLocalFile().toStdString()), png_bytes(Qt::blue));
  stdfs::remove_all(stdfs::path(opened_[0].toLocalFile().toStdString()).parent_path());
  recall(s, "spinlock busy");
  EXPECT_TRUE(has(pane(s), "[Spinlocks] \u2026A [spinlock busy]"));
}

// Every file under a directory, relative to it.
std::set<std::string> tree(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.insert(stdfs::relative(e.path(), dir).string());
  return out;
}

TEST_F(FaultTest, HostileFigureNamesStayInsideTheFreshDirectories) {
  using namespace std::string_literals;
  // Document labels (shard titles) and figure ids (figures manifest) from a hostile pack.
  const std::vector<std::string> labels = {"..",     "../../escape",    "/etc/passwd", "a\\..\\b",
                                           "C:evil", "ctl\x01\x1f\x7f", "nul\0in"s,    "   "};
  const std::vector<std::string> ids = {"..",    "../../../x", "/abs", "a\\b", "c:d",
                                        "n\0l"s, "\x01\x02",   "...",  ". ",   "ok"};
  TestZip zip;
  std::vector<TitledText> docs;
  vk::json::Json articles = vk::json::Json::object();
  for (size_t i = 0; i < labels.size(); ++i) {
    docs.push_back({labels[i], "hostile document number" + std::to_string(i) + " here."});
    articles[labels[i]] = ids;
  }
  zip.add_shard("s1", docs);
  zip.add("manifest.json", vk::realm::testing::manifest_text({"s1"}, R"("name": "Hostile", "figures": true)"));
  for (const char* id : {"...", ". ", "ok"})
    zip.add(std::string("figures/") + id + ".tsk", vk::tsk::encode_tsk_bytes(png_bytes(Qt::red), "x.png", {}));
  zip.add("figures_manifest.json", vk::json::Json{{"figures", ids}, {"articles", articles}}.dump());
  const stdfs::path hostile = home_->path() / "hostile.vkn";
  zip.write(hostile);

  // Figure files go to the temporary folder; make that one we can watch.
  const stdfs::path sandbox = home_->path() / "sandbox";
  const stdfs::path temp = sandbox / "tmp";
  stdfs::create_directories(temp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  Studio& s = make();
  open_pack(s, hostile);  // its work directory lies in the usual temporary folder
  setenv("TMPDIR", temp.c_str(), 1);
  // The home, less the watched folder.
  auto home_tree = [&] {
    auto files = tree(home_->path());
    std::erase_if(files, [](const std::string& f) { return f.rfind("sandbox/", 0) == 0; });
    return files;
  };
  const auto home_before = home_tree();

  for (size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(i);
    opened_.clear();
    recall(s, "document number" + std::to_string(i));
    ASSERT_EQ(s.shared()->fig_doc()->label, labels[i]);
    peek(s).fig_btn->click();
    settle(s);
    EXPECT_TRUE(has(pane(s), "  opened 3 figure(s) in your image viewer.\n")) << pane(s);
    EXPECT_EQ(opened_.size(), 3u);
    for (const QUrl& url : opened_) {
      const stdfs::path file = url.toLocalFile().toStdString();
      EXPECT_EQ(file.parent_path().parent_path(), temp) << file;
      EXPECT_EQ(vk::fs::read_file(file), png_bytes(Qt::red));
    }
  }
  // Only fresh directories of one file each; nothing anywhere else.
  for (const auto& entry : stdfs::directory_iterator(temp)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    EXPECT_EQ(entry.path().filename().string().rfind("kestrabel_fig_", 0), 0u) << entry.path();
    EXPECT_EQ(tree(entry.path()).size(), 1u) << entry.path();
  }
  EXPECT_EQ(tree(sandbox).size(), 1 + 2 * 3 * labels.size());
  EXPECT_EQ(home_tree(), home_before);
  if (saved)
    setenv("TMPDIR", saved->c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// ---- Faults found in use ----------------------------------------------------------------------------

// The work folders ("vkn_…") in the temporary folder.
std::vector<std::string> work_folders(const stdfs::path& temp) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(temp))
    if (e.path().filename().string().rfind("vkn_", 0) == 0) out.push_back(e.path().string());
  return out;
}

TEST_F(FaultTest, EveryFailingOpenLeavesNoWorkFolderBehind) {
  // A manifest listing a shard whose members are missing: the opening fails after its
  // work folder was made.
  const stdfs::path missing = home_->path() / "missing-members.vkn";
  TestZip zip;
  zip.add_shard("s1", shard_one());
  zip.add("manifest.json", vk::realm::testing::manifest_text({"s1", "s2"}, R"("name": "Half a pack")"));
  zip.write(missing);
  const stdfs::path temp = home_->path() / "tmp";
  struct Case {
    const char* name;
    std::vector<std::string> packs;
  };
  const std::vector<Case> cases = {
      {"one broken pack", {missing.string()}},
      {"a good pack, then a broken one", {pack_.string(), missing.string()}},
      {"a broken pack, then a good one", {missing.string(), pack_.string()}},
  };
  Studio& s = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string before = pane(s);
      s.open_pack_files(c.packs);
      settle(s);
      EXPECT_TRUE(has(pane(s).substr(before.size()), "ERROR:\n")) << pane(s).substr(before.size());
      EXPECT_EQ(s.shared()->library(), nullptr);
      EXPECT_EQ(work_folders(temp), std::vector<std::string>{});
    }
  }
  // A good opening still works, and its folder goes when it is replaced.
  open_pack(s, pack_);
  EXPECT_EQ(work_folders(temp).size(), 1u);
  s.open_pack_files({missing.string()});
  settle(s);
  EXPECT_EQ(work_folders(temp).size(), 1u) << "the open pack stays, the failed one left nothing";
}

TEST_F(FaultTest, FiguresNobodyCouldOpenAreNotCountedAndTheirFolderIsNamed) {
  StudioHooks h = hooks();
  h.open_url = [](const QUrl&) { return false; };  // a desktop without an image viewer
  Studio& s = make(std::move(h));
  open_pack(s, pack_);
  recall(s, "full memory barrier");
  const std::string before = pane(s);
  peek(s).fig_btn->click();
  settle(s);
  const std::string added = pane(s).substr(before.size());
  EXPECT_FALSE(has(added, "opened")) << added;
  EXPECT_TRUE(has(added, std::string(VIEWER_FAILED_PREFIX) + (home_->path() / "tmp").string() + ".\n")) << added;
}

TEST_F(FaultTest, TheWindowsFigureFoldersGoWhenItCloses) {
  Studio& s = make();
  open_pack(s, pack_);
  recall(s, "full memory barrier");
  peek(s).fig_btn->click();
  settle(s);
  ASSERT_EQ(opened_.size(), 11u);
  std::vector<stdfs::path> folders;
  for (const QUrl& url : opened_) folders.push_back(stdfs::path(url.toLocalFile().toStdString()).parent_path());
  for (const auto& f : folders) ASSERT_TRUE(stdfs::exists(f)) << f;
  windows_.back().reset();  // the window closes
  for (const auto& f : folders) EXPECT_FALSE(stdfs::exists(f)) << f;
  // The pack's own files stay until its realm is released; nothing else is left.
  windows_.pop_back();
}

TEST_F(FaultTest, MaskedEntriesShowABulletForEachCharacter) {
  Studio& s = make();
  peek(s).apikey->setText("vdk_1");
  EXPECT_EQ(peek(s).apikey->displayText().toStdString(), "\u2022\u2022\u2022\u2022\u2022");
  peek(s)._show_key_dialog();
  auto* entry = peek(s).key_dialog()->findChild<QLineEdit*>("dialog_key");
  ASSERT_NE(entry, nullptr);
  entry->setText("abc");
  EXPECT_EQ(entry->displayText().toStdString(), "\u2022\u2022\u2022");
  peek(s).key_dialog()->close();
  peek(s)._toggle_theme();  // the light theme's style sheet masks the same way
  EXPECT_EQ(peek(s).apikey->displayText().toStdString(), "\u2022\u2022\u2022\u2022\u2022");
}

TEST_F(FaultTest, AnUnreadableSettingsFileIsMovedAsideBeforeANewOneIsWritten) {
  for (const std::string& unreadable :
       {std::string("{\"recent_packs\": [\"/a.vkn\"], \"seen_welcome\": tr"), std::string("[\"an array\"]")}) {
    SCOPED_TRACE(unreadable);
    const stdfs::path settings = home_->settings();
    stdfs::create_directories(settings.parent_path());
    stdfs::remove(settings.string() + ".bad");
    vk::fs::write_file(settings, unreadable);
    Studio& s = make();
    ::testing::internal::CaptureStderr();
    peek(s).passages->set(PASSAGES_BEST);  // a setting written
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(vk::fs::read_file(settings.string() + ".bad"), unreadable);
    EXPECT_EQ(vk::fs::read_file(settings), R"({"passages": "best"})");
    EXPECT_TRUE(has(said, settings.string() + " could not be read; it was moved to " + settings.string() + ".bad"))
        << said;
    // The next write finds a readable file: nothing more is moved.
    ::testing::internal::CaptureStderr();
    peek(s).passages->set(PASSAGES_KEYWORD);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(vk::fs::read_file(settings.string() + ".bad"), unreadable);
  }
}

// A credential store that answers only when the test says so, as a locked keyring does.
class WaitingKeyStore : public KeyStore {
 public:
  std::string read() override { return ""; }
  void write(const std::string& key) override { written.push_back(key); }
  void remove() override { written.push_back("(removed)"); }
  bool slow() const override { return true; }
  void read_then(QObject*, std::function<void(KeyReading)> done) override { pending = std::move(done); }

  std::function<void(KeyReading)> pending;
  std::vector<std::string> written;
};

TEST_F(FaultTest, TheWindowShowsBeforeTheKeyringAnswersAndSaysWhenItRefused) {
  auto store = std::make_shared<WaitingKeyStore>();
  StudioHooks h = hooks();
  h.key_store = store;
  Studio& s = make(std::move(h));
  EXPECT_FALSE(store->pending) << "the store is not asked before the window shows";
  s.show();
  ASSERT_TRUE(wait_until([&] { return bool(store->pending); }, 5000));
  // While the store keeps its answer: the window works, the field takes nothing, nothing
  // is saved, and the first-run dialog waits.
  EXPECT_FALSE(s.key_ready());
  EXPECT_TRUE(peek(s).apikey->isReadOnly());
  peek(s)._save_key();
  peek(s)._maybe_first_run();
  EXPECT_EQ(peek(s).key_dialog(), nullptr);
  EXPECT_TRUE(store->written.empty());
  open_pack(s, pack_);

  store->pending(KeyReading{"", "it refused: the keyring is locked"});
  EXPECT_TRUE(s.key_ready());
  EXPECT_FALSE(peek(s).apikey->isReadOnly());
  EXPECT_TRUE(has(pane(s), keyring_problem_line("it refused: the keyring is locked") + "\n")) << pane(s);
  ASSERT_NE(peek(s).key_dialog(), nullptr) << "the first-run dialog comes once the store has answered";
  peek(s).key_dialog()->close();
}

TEST_F(FaultTest, AKeyTheSlowStoreGivesFillsTheFieldWithoutAProblemLine) {
  auto store = std::make_shared<WaitingKeyStore>();
  StudioHooks h = hooks();
  h.key_store = store;
  setenv("VELDMORAN_API_KEY", "vdk_from_env", 1);
  Studio& s = make(std::move(h));
  s.show();
  ASSERT_TRUE(wait_until([&] { return bool(store->pending); }, 5000));
  store->pending(KeyReading{"vdk_stored", ""});
  unsetenv("VELDMORAN_API_KEY");
  EXPECT_EQ(peek(s).apikey->text().toStdString(), "vdk_stored");  // the store first, as always
  EXPECT_FALSE(has(pane(s), "credential store"));
}

// ---- Online mode ----------------------------------------------------------------------------------

TEST_F(FaultTest, OnlineFailuresAreBracketedAndTheNextQuestionIsAnswered) {
  httplib::Server service;
  std::atomic<int> call{0};
  service.Get("/v1/ask", [&](const httplib::Request&, httplib::Response& res) {
    switch (call++) {
      case 0: res.set_content("<html>gateway</html>", "text/html"); break;  // not JSON
      case 1:
        res.status = 500;
        res.set_content(R"({"detail": "overloaded"})", "application/json");
        break;
      case 2: res.set_content(R"({"narration": "truncated)", "application/json"); break;
      default: res.set_content(R"({"narration": "Fine again.", "bridges": [{"concept": "C"}]})", "application/json");
    }
  });
  const int port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  setenv("VELDMORAN_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  {
    Studio& s = make();
    peek(s).mode->set(MODE_ONLINE);
    peek(s).apikey->setText("vdk_test");
    for (int i = 0; i < 3; ++i) ask(s, "migraine");
    EXPECT_EQ(count_of(pane(s), "\n[online query failed: "), 3) << pane(s);
    EXPECT_FALSE(has(pane(s), "ERROR:"));
    ask(s, "migraine");
    EXPECT_TRUE(has(pane(s), "\n\nFine again.\n\n\u2014 bridges:\n  \u00B7 C\n")) << pane(s);
    settle(s);
  }
  unsetenv("VELDMORAN_BASE_URL");
  service.stop();
  serving.join();
}

}  // namespace
}  // namespace vk::studio
