// The window tests' fixture: the offscreen application, waiting for workers, the test
// packs, a local OpenAI-compatible model server, and a window made with test hooks.
#pragma once

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "key_store.h"
#include "studio.h"
#include "studio_core.h"
#include "vk/fs.h"
#include "vk/llm/load_reader.h"
#include "vk/testing/realm/test_pack.h"
#include "vk/testing/studio/studio_test_access.h"
#include "vk/testing/studio/temp_home.h"
#include "vk/tsk/encoder.h"

namespace vk::studio::window_test {

namespace stdfs = std::filesystem;
using testing::TempHome;
using vk::realm::testing::TestZip;
using vk::shard::TitledText;

// Drives a real window through its own widgets and reads back what it shows. SetUp gives each test
// its own home, temporary directory and pack; hooks() swaps the dialogs, key store, browser and
// reader for members of the fixture, and make() builds a window on them. The open_pack, ask and
// recall helpers click the window's buttons and then settle, which runs the Qt event loop until
// the workers are done. TearDown settles and destroys the windows before the home they use is
// removed.
inline QApplication& app() {
  // Static because QApplication keeps references to argc and argv, which must stay valid for as
  // long as it exists.
  static int argc = 1;
  static char name[] = "vk_studio_window_test";
  static char* argv[] = {name, nullptr};
  // Made on the first call and shared by the tests of the process, since Qt allows one application
  // object at a time. It is never deleted.
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

inline std::string pane(const Studio& s) { return peek(s).out->toPlainText().toStdString(); }

// Checks the condition before the clock, so one that already holds returns true without running
// any event.
inline bool wait_until(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is pending; the short sleep keeps the loop from
    // using a whole core.
    QThread::msleep(2);
  }
  return true;
}

// Waits until every worker has ended and everything it posted has run.
inline void settle(const Studio& s) {
  // A failed assertion leaves only settle, not the test that called it, which goes on with its
  // next line.
  ASSERT_TRUE(wait_until([&] { return s.workers_running() == 0; })) << pane(s);
  // Ended workers may have left posted calls in the queue, and those may post more, hence several
  // rounds.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap: "aa" is found twice in "aaaa" and once in "aaa". The part
// must not be empty, or the search would never move forward.
inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline QColor text_colour(const QWidget* w) { return w->palette().color(w->foregroundRole()); }

// A PNG image of one colour, as real image bytes.
inline std::string png_bytes(QColor colour) {
  QImage img(24, 16, QImage::Format_RGB32);
  img.fill(colour);
  QByteArray bytes;
  // Writes straight into bytes, which is declared first so that it outlives the buffer.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return bytes.toStdString();
}

// ---- Packs --------------------------------------------------------------------------------

inline const std::string kBarriers = "Memory barriers";
inline const std::string kSlashDoc = "Figure/with:slash\\doc";

inline std::vector<TitledText> shard_one() {
  return {{kBarriers,
           "A memory barrier orders loads and stores. The smp_mb barrier is a full memory barrier; "
           "smp_rmb orders loads only. Barriers pair between CPUs."},
          {"Spinlocks", "A spinlock busy waits until the lock holder releases it. Spinlocks protect short sections."}};
}
inline std::vector<TitledText> shard_two() {
  return {{"RCU basics", "Read copy update lets readers run without locks while updaters publish new versions."},
          {kSlashDoc, "This document has a name with odd characters and one figure about barriers too."}};
}
inline std::vector<TitledText> shard_three() {
  return {{"Workqueues", "Deferred work runs in kernel threads. A workqueue runs items in process context."}};
}

struct PackOptions {
  bool figures = true;
  std::string name = "Kernel test pack";
  // Only a number for the manifest; the shards hold five documents.
  int papers = 1234;
  // When false, the manifest has just the name, the papers and perhaps the figures flag, while the
  // three shards are still in the pack.
  bool with_shards_member = true;
};

// Memory barriers has 15 figure ids, f05 without its member; the slash document one.
inline void write_pack(const stdfs::path& path, const PackOptions& o = {}) {
  TestZip zip;
  zip.add_shard("s1", shard_one());
  zip.add_shard("s2", shard_two());
  zip.add_shard("s3", shard_three());
  // dump() adds the quotes and escapes the name, so a name with a quote in it still gives valid
  // JSON.
  std::string extra = "\"name\": " + vk::json::Json(o.name).dump() + ", \"papers\": " + std::to_string(o.papers);
  if (o.figures) extra += ", \"figures\": true";
  std::string manifest = vk::realm::testing::manifest_text({"s1", "s2", "s3"}, extra);
  if (!o.with_shards_member) manifest = "{" + extra + "}";
  zip.add("manifest.json", manifest);
  if (o.figures) {
    // ids becomes f00 to f14, and all gets the same plus g1: 16 ids listed, 15 of them with a
    // member in the pack.
    vk::json::Json ids = vk::json::Json::array();
    vk::json::Json all = vk::json::Json::array();
    for (int i = 0; i < 15; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "f%02d", i);
      ids.push_back(id);
      all.push_back(id);
      if (i == 5) continue;  // listed, but not in the pack: gives nothing
      // The red part is 10 * i, from 0 to 140, so no two of these images are alike.
      zip.add(std::string("figures/") + id + ".tsk",
              vk::tsk::encode_tsk_bytes(png_bytes(QColor(10 * i, 80, 120)), std::string(id) + ".png", {}));
    }
    all.push_back("g1");
    zip.add("figures/g1.tsk", vk::tsk::encode_tsk_bytes(png_bytes(Qt::red), "g1.png", {}));
    vk::json::Json fm = {{"figures", all}, {"articles", {{kBarriers, ids}, {kSlashDoc, {"g1"}}}}};
    zip.add("figures_manifest.json", fm.dump());
  }
  zip.write(path);
}

// A larger pack, slow enough to open that the responsiveness check sees real work.
inline void write_big_pack(const stdfs::path& path) {
  TestZip zip;
  std::vector<std::string> ids;
  std::string filler;
  // Gives 1600 words per document, with word0 to word96 coming round again. The 4 shards of 300
  // documents make the 1200 papers named in the manifest.
  for (int w = 0; w < 400; ++w) filler += "word" + std::to_string(w % 97) + " barrier memory order ";
  for (int s = 0; s < 4; ++s) {
    std::vector<TitledText> docs;
    for (int d = 0; d < 300; ++d) docs.push_back({"Doc " + std::to_string(s) + "-" + std::to_string(d), filler});
    const std::string id = "big" + std::to_string(s);
    zip.add_shard(id, docs);
    ids.push_back(id);
  }
  zip.add("manifest.json", vk::realm::testing::manifest_text(ids, "\"name\": \"Big pack\", \"papers\": 1200"));
  zip.write(path);
}

// ---- A local OpenAI-compatible model server ------------------------------------------------

class ModelServer {
 public:
  explicit ModelServer(std::string reply, int delay_ms = 0) : reply_(std::move(reply)), delay_ms_(delay_ms) {
    server_.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": [{"id": "granite-test-8b"}]})", "application/json");
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the delay, so a test can see that a request has arrived while its answer is
      // still held back.
      ++chats;
      if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      vk::json::Json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", reply_}}}}}}};
      res.set_content(body.dump(), "application/json");
    });
    // The system picks a free port, so servers running side by side do not clash. Binding before
    // the thread starts means port_ is set before anything listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ModelServer() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::atomic<int> chats{0};

 private:
  httplib::Server server_;
  std::string reply_;
  int delay_ms_;
  int port_ = 0;
  std::thread thread_;
};

inline const char* const kNoServer = "http://127.0.0.1:9/v1";  // the discard port: nothing answers

// The model runtime built beside the programs; one thread serves the tiny model best.
inline vk::llm::RuntimeSettings test_runtime() {
  vk::llm::RuntimeSettings settings;
  settings.dir = stdfs::path(VK_BIN_DIR);
  settings.threads = 1;
  return settings;
}

// ---- The fixture -------------------------------------------------------------------------------

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the developer's session bus and credential store, however the test is run.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    app();
    // Settings from the developer's shell would otherwise reach the window. Unlike TMPDIR, these
    // are not put back afterwards.
    unsetenv("VELDMORAN_API_KEY");
    unsetenv("VELDMORAN_BASE_URL");
    unsetenv("VELDMORAN_READER_GGUF");
    unsetenv("VELDMORAN_READER_URL");
    home_ = std::make_unique<TempHome>();
    // Work directories of opened packs and figure files stay on disk by design: keep them
    // inside the test's home, which goes when the test ends.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    // The directory must exist before TMPDIR names it, since the standard library's lookup of the
    // temporary directory fails on a missing one.
    std::filesystem::create_directories(home_->path() / "tmp");
    setenv("TMPDIR", (home_->path() / "tmp").c_str(), 1);
    pack_ = home_->path() / "kernel-docs.vkn";
    write_pack(pack_);
  }
  void TearDown() override {
    for (auto& w : windows_)
      if (w) settle(*w);
    // The windows go while HOME and TMPDIR still point into the test's home; resetting home_ comes
    // last.
    windows_.clear();
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    home_.reset();
  }

  // The hooks capture the fixture and read its members when they are called, so a test may change
  // next_choice_ or reader_base_ after the window is made.
  StudioHooks hooks() {
    StudioHooks h = default_hooks();
    h.schedule_first_run = false;
    h.key_store = keys_;
    // A non-empty next_choices_ wins over next_choice_; with neither, the empty list stands for a
    // cancelled dialog. The choice is not used up, so a second dialog gets the same answer.
    h.choose_pack_files = [this](QWidget*) {
      if (!next_choices_.empty()) return next_choices_;
      return next_choice_ ? std::vector<std::string>{*next_choice_} : std::vector<std::string>{};
    };
    h.choose_pack_folder = [this](QWidget*) { return next_folder_; };
    h.open_url = [this](const QUrl& url) {
      opened_.push_back(url);
      return true;
    };
    h.models_home = [this] { return home_->path(); };
    h.load_reader = [this] { return vk::llm::load_reader(std::nullopt, reader_base_, test_runtime()); };
    h.label_changed = [this](const QLabel* label, const std::string& text, const std::string& tone) {
      // The lock lets labels be recorded and read from different threads.
      std::lock_guard<std::mutex> lock(labels_mutex_);
      labels_.push_back({label, text, tone});
    };
    return h;
  }

  Studio& make(StudioHooks h) {
    // Each window is held by pointer, so references returned earlier stay valid when the vector
    // grows.
    windows_.push_back(std::make_unique<Studio>(std::move(h)));
    return *windows_.back();
  }
  Studio& make() { return make(hooks()); }

  // Chooses and opens the test pack, and waits for the statistics line.
  void open_pack(Studio& s, const stdfs::path& path) {
    next_choice_ = path.string();
    peek(s).pack_btn->click();
    settle(s);  // the summary, read on a worker, comes before the opening
    peek(s).open_btn->click();
    settle(s);
    ASSERT_TRUE(has(pane(s), "tokens (offline).")) << pane(s);
  }

  // Returns only once the workers have ended. A test that looks at a question still in progress
  // has to click the button itself.
  void ask(Studio& s, const std::string& question) {
    peek(s).q->setText(QString::fromStdString(question));
    peek(s).ask_btn->click();
    settle(s);
  }
  void recall(Studio& s, const std::string& phrase) {
    peek(s).q->setText(QString::fromStdString(phrase));
    peek(s).recall_btn->click();
    settle(s);
  }

  struct LabelChange {
    const QLabel* label;
    std::string text, tone;
  };
  // Gives a copy in the order of the changes, so the caller can go through it without the lock.
  std::vector<LabelChange> changes_of(const QLabel* label) {
    std::lock_guard<std::mutex> lock(labels_mutex_);
    std::vector<LabelChange> out;
    for (const auto& c : labels_)
      if (c.label == label) out.push_back(c);
    return out;
  }

  std::unique_ptr<TempHome> home_;
  std::optional<std::string> old_tmpdir_;
  stdfs::path pack_;
  std::shared_ptr<MemoryKeyStore> keys_ = std::make_shared<MemoryKeyStore>();
  std::optional<std::string> next_choice_;  // what the file dialog chooses
  std::vector<std::string> next_choices_;   // ... when several (before next_choice_)
  std::optional<std::string> next_folder_;  // what the folder dialog chooses
  std::vector<QUrl> opened_;
  std::string reader_base_ = kNoServer;
  std::mutex labels_mutex_;
  std::vector<LabelChange> labels_;
  // Declared last and so destroyed first, because the windows' hooks use the members above.
  std::vector<std::unique_ptr<Studio>> windows_;
};

}  // namespace vk::studio::window_test
