// The window on the offscreen platform: each handler's observable result (pane lines,
// label texts and colours, button states) against real packs, a local OpenAI-compatible
// server as the reader, the embedded reader with the tiny generated model, the local
// stand-in service for Online mode and the reader download.
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <time.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gguf_gen.h"
#include "key_store.h"
#include "studio.h"
#include "studio_core.h"
#include "vk/fs.h"
#include "vk/hosted/service.h"
#include "vk/llm/load_reader.h"
#include "vk/orvane_local/server.h"
#include "vk/reader_download/download.h"
#include "vk/testing/realm/test_pack.h"
#include "vk/testing/studio/temp_home.h"
#include "vk/testing/studio/window_fixture.h"
#include "vk/tools/client.h"
#include "vk/tsk/encoder.h"

namespace vk::studio {
namespace {

namespace stdfs = std::filesystem;
using namespace window_test;
using testing::TempHome;

// ---- Shell ---------------------------------------------------------------------------------------

TEST_F(WindowTest, StartsDarkWithTheWholeLayout) {
  // Everything down to the first show() is read from a window that has not been displayed, so
  // these texts, widths and states have to be in place once the constructor is done.
  Studio& s = make();
  EXPECT_EQ(s.windowTitle().toStdString(), "Veldmoran Kestrabel");
  EXPECT_EQ(s.size(), QSize(1060, 800));
  EXPECT_EQ(s.minimumSize(), QSize(1040, 640));
  EXPECT_TRUE(s.dark());
  EXPECT_EQ(peek(s).theme_btn->text().toStdString(), "\u2600 Light");
  EXPECT_EQ(peek(s).theme_btn->width(), 92);
  EXPECT_EQ(peek(s).pack_btn->text().toStdString(), "Pack (.vkn)");
  EXPECT_EQ(peek(s).vkn_lbl->text().toStdString(), "none");
  EXPECT_EQ(peek(s).vkn_lbl->width(), 200);
  EXPECT_EQ(peek(s).open_btn->text().toStdString(), "Open");
  EXPECT_EQ(peek(s).status->text().toStdString(), "not loaded");
  EXPECT_EQ(peek(s).get_reader_btn->text().toStdString(), "Get reader");
  EXPECT_EQ(peek(s).check_btn->text().toStdString(), "Check");
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "\u2014");
  EXPECT_EQ(peek(s).mode->value(), "Offline \u00B7 my packs");
  EXPECT_EQ(peek(s).mode->segment(1)->text().toStdString(), "Online \u00B7 orvane");
  EXPECT_EQ(peek(s).apikey->width(), 270);
  EXPECT_EQ(peek(s).apikey->echoMode(), QLineEdit::Password);
  EXPECT_EQ(peek(s).apikey->placeholderText().toStdString(), key_field_placeholder());
  EXPECT_EQ(peek(s).mode_hint->text().toStdString(), OFFLINE_HINT);
  // The question field shares its row: every control of the row is whole and beside the next.
  s.show();
  // Geometry settles only when the pending show and layout events have run, so the positions below
  // are read after them.
  QCoreApplication::processEvents();
  EXPECT_GE(peek(s).q->width(), 320);
  EXPECT_LE(peek(s).q->width(), 620);
  // The right edge found so far is the bound for the next control. QRect::right() is left + width
  // - 1, so touching neighbours pass: a field at 0 that is 320 wide ends at 319, and the next
  // control may start at 320.
  int right = peek(s).q->geometry().right();
  for (QWidget* w : std::vector<QWidget*>{peek(s).ask_btn, peek(s).stop_btn, peek(s).recall_btn, peek(s).fig_btn,
                                          peek(s).clear_btn}) {
    EXPECT_GT(w->geometry().left(), right) << w->objectName().toStdString();
    right = w->geometry().right();
  }
  // After the loop, right belongs to the last button, so this one comparison shows that the row is
  // not cut off by its parent.
  EXPECT_LE(right, peek(s).q->parentWidget()->width());
  EXPECT_EQ(peek(s).q->placeholderText().toStdString(), "ask a question answered only from this realm\u2026");
  EXPECT_EQ(peek(s).ask_btn->text().toStdString(), "Ask (grounded)");
  EXPECT_EQ(peek(s).recall_btn->text().toStdString(), "Recall (verbatim)");
  EXPECT_EQ(peek(s).fig_btn->text().toStdString(), "\U0001F4F7 Figures");
  EXPECT_FALSE(peek(s).fig_btn->isEnabled());
  EXPECT_EQ(pane(s), std::string(STARTUP_HINT) + "\n");
  // Fonts: the fallbacks unless the preferred families are installed.
  EXPECT_TRUE(peek(s).f_serif == "Crimson Pro" || peek(s).f_serif == "Georgia");
  EXPECT_TRUE(peek(s).f_mono == "JetBrains Mono" || peek(s).f_mono == "Consolas");
  EXPECT_EQ(peek(s).out->font().pixelSize(), 12);
  EXPECT_EQ(peek(s).out->font().family().toStdString(), peek(s).f_mono);

  s.show();
  QCoreApplication::processEvents();
  // Qt polishes a widget, and so applies its style, at the latest when it is first shown. That is
  // why the colours are read after show() and not with the texts above.
  EXPECT_EQ(text_colour(peek(s).status), QColor(GOLD.dark));
  EXPECT_EQ(text_colour(peek(s).vkn_lbl), QColor(DIM.dark));
  EXPECT_EQ(text_colour(peek(s).llm_lbl), QColor(DIM.dark));
  EXPECT_EQ(text_colour(peek(s).mode_hint), QColor(DIM.dark));
  EXPECT_EQ(text_colour(peek(s).open_btn), QColor(ON_GREEN.dark));
  EXPECT_EQ(text_colour(peek(s).ask_btn), QColor(ON_GREEN.dark));
  EXPECT_EQ(text_colour(peek(s).theme_btn), QColor(TEXT.dark));
  // The output pane is drawn in ELEV inside a BORDER line.
  const QImage shot = peek(s).out->grab().toImage();
  // The sample sits at mid width, ten pixels above the bottom. The pane fills from the top, so the
  // short start text stays clear of it and the pixel is pure background.
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() - 10), QColor(ELEV.dark));
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, 0), QColor(BORDER.dark));
  const QImage whole = s.grab().toImage();
  // A point this close to the corner lies outside the child widgets, so it shows the window's own
  // background.
  EXPECT_EQ(whole.pixelColor(2, 2), QColor(BG.dark));
}

// The toggle is run both ways. The button offers the appearance that the next click leads to, so
// it reads Dark while the window is light. A widget left out of the redraw would still have the
// old tone in one of the colour checks.
TEST_F(WindowTest, ThemeToggleRedrawsEverythingAndNamesTheOtherAppearance) {
  Studio& s = make();
  s.show();
  peek(s).theme_btn->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(s.dark());
  EXPECT_EQ(peek(s).theme_btn->text().toStdString(), "\U0001F319 Dark");
  EXPECT_EQ(text_colour(peek(s).status), QColor(GOLD.light));
  EXPECT_EQ(text_colour(peek(s).mode_hint), QColor(DIM.light));
  QImage shot = peek(s).out->grab().toImage();
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() - 10), QColor(ELEV.light));
  EXPECT_EQ(s.grab().toImage().pixelColor(2, 2), QColor(BG.light));
  peek(s).theme_btn->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(s.dark());
  EXPECT_EQ(peek(s).theme_btn->text().toStdString(), "\u2600 Light");
  EXPECT_EQ(text_colour(peek(s).status), QColor(GOLD.dark));
  // Not stored: a new window starts dark.
  EXPECT_TRUE(make().dark());
}

// An absent icon file must not stop the window from opening. The second half checks the icon file
// itself, read from the build directory and not through the window.
TEST_F(WindowTest, MissingIconLeavesTheDefaultAndTheGeneratedIconLoads) {
  Studio& s = make();
  // The test program's directory holds no icon, so the window keeps the default one.
  EXPECT_EQ(icon_path(), "kestrabel.ico");
  // A window without an icon of its own answers with the application's, so equal cache keys show
  // that nothing was loaded. A null icon is the other form the default can take.
  EXPECT_TRUE(s.windowIcon().isNull() || s.windowIcon().cacheKey() == QApplication::windowIcon().cacheKey());
  // The icon built beside the program is a real multi-size image.
  const QIcon built(QString(VK_BIN_DIR) + "/kestrabel.ico");
  ASSERT_FALSE(built.isNull());
  EXPECT_GE(built.availableSizes().size(), 4);
  // QIcon hands out a pixmap no larger than the stored images allow, so a width of 256 shows that
  // an image of that size is in the file.
  EXPECT_EQ(built.pixmap(QSize(256, 256)).width(), 256);
}

// Leading white space is kept because callers use it for blank lines: "\nhello  \t\n\n " becomes
// "\nhello" plus one newline, which gives the empty line before hello. The ideographic space
// U+3000 is trimmed too, so the end is cut by Unicode white space and not by ASCII alone.
TEST_F(WindowTest, SayTrimsTheEndOnlyAndAppends) {
  Studio& s = make();
  peek(s)._say("\nhello  \t\n\n ");
  peek(s)._say("next\u3000");
  EXPECT_EQ(pane(s), std::string(STARTUP_HINT) + "\n\nhello\nnext\n");
}

// An exception that escapes a thread's function ends the program, so the worker has to catch it
// and pass its text to the UI thread. The later _say shows that the window still takes output
// afterwards.
TEST_F(WindowTest, WorkerErrorsShowTheReportAndTheWindowGoesOn) {
  Studio& s = make();
  peek(s)._bg([] { throw vk::FileError("/nowhere/pack.vkn: No such file or directory"); });
  settle(s);
  EXPECT_TRUE(has(pane(s), "ERROR:\n/nowhere/pack.vkn: No such file or directory\n")) << pane(s);
  peek(s)._say("still here");
  EXPECT_TRUE(has(pane(s), "still here\n"));
}

// Handlers may touch widgets from a post only if it runs on the UI thread, and pane lines keep
// their order only if posts do. Both rules are checked with one worker that posts 300 times.
TEST_F(WindowTest, PostsRunOnTheUiThreadInPostingOrder) {
  Studio& s = make();
  // The vector needs no lock: the posts fill it on the UI thread and the test reads it there after
  // settle(). The flag is atomic because it is written in just the case where a post runs on some
  // other thread.
  auto order = std::make_shared<std::vector<int>>();
  auto wrong_thread = std::make_shared<std::atomic<bool>>(false);
  QThread* ui_thread = QThread::currentThread();
  peek(s)._bg([&s, order, wrong_thread, ui_thread] {
    // Each post copies i. A reference would be read after the loop had moved on.
    for (int i = 0; i < 300; ++i)
      peek(s).ui([=] {
        if (QThread::currentThread() != ui_thread) *wrong_thread = true;
        order->push_back(i);
      });
  });
  settle(s);
  ASSERT_EQ(order->size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ((*order)[i], i);
  EXPECT_FALSE(*wrong_thread);
}

// A worker can outlive its window. It therefore holds the shared state and not the window, and a
// post made too late has to be dropped, since its callback takes a Studio& and there is no window
// left to pass.
TEST_F(WindowTest, PostsAfterTheWindowIsGoneAreDropped) {
  auto window = std::make_unique<Studio>(hooks());
  auto shared = window->shared();
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  // The worker waits for release, which is set only after the window is destroyed. This fixes the
  // order of events, and it also means that a destructor which waited for its workers would hang
  // here.
  peek(*window)._bg([shared, &release, &ran] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared->post([&ran](Studio&) { ran = true; });
  });
  window.reset();
  release = true;
  // A worker count of zero means that the late post has been made. The rounds of event processing
  // after it give a callback that was queued by mistake the chance to run and set the flag.
  ASSERT_TRUE(wait_until([&] { return shared->workers.load() == 0; }));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

// ---- Key keeping and the first-run dialog --------------------------------------------------------

TEST_F(WindowTest, KeyFieldFilledFromStoreThenSettingsThenEnvironment) {
  // All three sources hold a key at once, each with its own value, so the text in the field tells
  // where it came from. The sources are then removed one by one, and a fresh window is made each
  // time because the field is filled at the start.
  keys_->write("vdk_from_store");
  vk::fs::write_file(config_path(), R"({"api_key": "vdk_from_settings"})");
  setenv("VELDMORAN_API_KEY", "vdk_from_env", 1);
  EXPECT_EQ(peek(make()).apikey->text().toStdString(), "vdk_from_store");
  keys_->remove();
  EXPECT_EQ(peek(make()).apikey->text().toStdString(), "vdk_from_settings");
  // With the store and the settings both empty, the environment is the last source left.
  vk::fs::write_file(config_path(), "{}");
  Studio& env_only = make();
  EXPECT_EQ(peek(env_only).apikey->text().toStdString(), "vdk_from_env");
  EXPECT_EQ(keys_->read(), "");  // stored only when saved
  // Saving takes whatever the field holds, so a key that came from the environment becomes a
  // stored one.
  peek(env_only)._save_key();
  EXPECT_EQ(keys_->read(), "vdk_from_env");
  unsetenv("VELDMORAN_API_KEY");
  keys_->remove();
  EXPECT_EQ(peek(make()).apikey->text().toStdString(), "");
}

// Older settings may hold the key in the api_key member. The first save puts the key in the store
// and takes that member out of the file, while the other members stay.
TEST_F(WindowTest, SaveKeyOnReturnAndFocusLossMovesTheLegacyMember) {
  vk::fs::write_file(config_path(), R"({"api_key": "vdk_legacy", "other": 7})");
  Studio& s = make();
  EXPECT_EQ(peek(s).apikey->text().toStdString(), "vdk_legacy");
  peek(s).apikey->setText("  vdk_typed  ");
  // The signal is emitted directly, which reaches the save handler without a simulated key press.
  emit peek(s).apikey->returnPressed();
  EXPECT_EQ(keys_->read(), "vdk_typed");
  // The comparison is with the whole file, so it also pins the written form: one space after the
  // colon and no newline at the end.
  EXPECT_EQ(vk::fs::read_file(config_path()), R"({"other": 7})");
  // Clearing the field and moving the focus away deletes the entry.
  peek(s).apikey->setText("");
  // Moving the focus for real needs an active window. Sending the event straight to the field
  // works without one, and sendEvent returns after the event is handled, so the store can be read
  // at once.
  QFocusEvent focus_out(QEvent::FocusOut, Qt::TabFocusReason);
  QCoreApplication::sendEvent(peek(s).apikey, &focus_out);
  EXPECT_EQ(keys_->read(), "");
  EXPECT_FALSE(has(vk::fs::read_file(config_path()), "vdk_"));
}

TEST_F(WindowTest, UnavailableCredentialStoreReadsEmptyAndIgnoresWrites) {
  // The test runs without a session bus, so the platform's store cannot be reached.
  StudioHooks h = hooks();
  h.key_store = std::shared_ptr<KeyStore>(make_system_key_store(3000));
  QElapsedTimer t;
  t.start();
  Studio& s = make(std::move(h));
  EXPECT_LT(t.elapsed(), 1000) << "the window is made without waiting for the store";
  s.show();
  // The field holds its final content only once key_ready() is true. Before that, the window is up
  // but the store has not yet answered.
  ASSERT_TRUE(wait_until([&] { return s.key_ready(); }, 5000));
  EXPECT_EQ(peek(s).apikey->text().toStdString(), "");
  // The window says why the field is empty.
  EXPECT_TRUE(has(pane(s), "The credential store did not give the Dovra key (")) << pane(s);
  peek(s).apikey->setText("vdk_nowhere");
  peek(s)._save_key();
  // The timer has run since before the window was made, so the limit covers the failed read and
  // the failed save together.
  EXPECT_LT(t.elapsed(), 6500);
  // A key that the store does not take is not written to the settings file instead.
  EXPECT_EQ(vk::fs::read_file(config_path()), "{}");
}

TEST_F(WindowTest, FirstRunDialogSaveAndContinue) {
  Studio& s = make();
  s.show();
  // The call returns while the dialog is still open, which the checks below depend on. A dialog
  // run with exec() would hold the test here in its own event loop.
  peek(s)._maybe_first_run();
  QDialog* d = peek(s).key_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle().toStdString(), "Veldmoran Kestrabel \u2014 your Dovra key");
  EXPECT_EQ(d->size(), QSize(540, 330));
  // Equal minimum and maximum sizes are what makes the dialog's size fixed.
  EXPECT_EQ(d->minimumSize(), d->maximumSize());
  EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(d->parentWidget(), &s);
  EXPECT_EQ(d->findChild<QLabel*>("dialog_heading")->text().toStdString(), "\u2B21  Welcome to Veldmoran Kestrabel");
  EXPECT_EQ(d->findChild<QLabel*>("dialog_text")->text().toStdString(), DIALOG_TEXT);
  EXPECT_EQ(d->findChild<QLabel*>("dialog_hint")->text().toStdString(), dialog_hint());
  auto* entry = d->findChild<QLineEdit*>("dialog_key");
  EXPECT_EQ(entry->width(), 470);
  EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
  EXPECT_EQ(entry->placeholderText().toStdString(), dialog_key_placeholder());
  EXPECT_EQ(QApplication::activeModalWidget(), d);
  entry->setText("  vdk_from_dialog ");
  d->findChild<QPushButton*>("dialog_save")->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(peek(s).apikey->text().toStdString(), "vdk_from_dialog");
  EXPECT_EQ(keys_->read(), "vdk_from_dialog");
  // The settings record only that the welcome was seen. The key itself goes to the store, trimmed,
  // and does not appear in this file.
  EXPECT_EQ(vk::fs::read_file(config_path()), R"({"seen_welcome": true})");
  // A closed dialog may be gone or merely hidden, and either counts.
  EXPECT_FALSE(peek(s).key_dialog() && peek(s).key_dialog()->isVisible());
  // Seen and keyed: no dialog at the next start.
  Studio& next = make();
  peek(next)._maybe_first_run();
  EXPECT_EQ(peek(next).key_dialog(), nullptr);
}

// Three blocks share one store and one settings file, each with its own window. What one block
// leaves behind is the starting point of the next.
TEST_F(WindowTest, FirstRunDialogEmptySaveSkipGetKeyAndClose) {
  keys_->write("vdk_old");
  {
    Studio& s = make();
    peek(s).apikey->setText("");
    // The dialog is opened directly, so this block does not depend on the first-run test, which a
    // stored key would turn down.
    peek(s)._show_key_dialog();
    peek(s).key_dialog()->findChild<QPushButton*>("dialog_save")->click();
    EXPECT_EQ(keys_->read(), "");  // an empty entry deletes the stored key
    EXPECT_EQ(vk::fs::read_file(config_path()), R"({"seen_welcome": true})");
  }
  // The member x has nothing to do with the dialog. It shows that marking the welcome as seen adds
  // to the file and keeps what was there.
  vk::fs::write_file(config_path(), R"({"x": 1})");
  {
    Studio& s = make();
    peek(s)._maybe_first_run();
    QDialog* d = peek(s).key_dialog();
    ASSERT_NE(d, nullptr);
    d->findChild<QPushButton*>("dialog_get_key")->click();
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], QUrl(MAKER_WEBSITE));
    EXPECT_TRUE(d->isVisible());  // stays open
    d->close();                   // the close control: nothing saved, not marked
    QCoreApplication::processEvents();
    EXPECT_EQ(vk::fs::read_file(config_path()), R"({"x": 1})");
  }
  {
    Studio& s = make();
    peek(s)._maybe_first_run();
    ASSERT_NE(peek(s).key_dialog(), nullptr);  // shown again after a close
    // Skip differs from the close control in that it marks the welcome as seen, so the dialog does
    // not come back. It stores no key.
    peek(s).key_dialog()->findChild<QPushButton*>("dialog_skip")->click();
    EXPECT_EQ(vk::fs::read_file(config_path()), R"({"x": 1, "seen_welcome": true})");
    EXPECT_EQ(keys_->read(), "");
  }
}

// The dialog needs two conditions: no key, and a seen value that counts as false. Here false, 0,
// the empty string and null count as false, while true and "yes" count as seen. Settings that are
// not a JSON object are treated as empty.
TEST_F(WindowTest, FirstRunDependsOnKeyAndSeenValue) {
  struct Case {
    const char* settings;
    const char* key;
    bool shown;
  } cases[] = {
      {"{}", "", true},
      {R"({"seen_welcome": false})", "", true},
      {R"({"seen_welcome": 0})", "", true},
      {R"({"seen_welcome": ""})", "", true},
      {R"({"seen_welcome": null})", "", true},
      {R"({"seen_welcome": true})", "", false},
      {R"({"seen_welcome": "yes"})", "", false},
      {"{}", "vdk_key", false},
      {"not json at all", "", true},
      {"[1, 2]", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    vk::fs::write_file(config_path(), c.settings);
    keys_->write(c.key);
    // Each row gets a window of its own, so a dialog found below was opened by this row and is not
    // left over from an earlier one.
    Studio& s = make();
    peek(s)._maybe_first_run();
    EXPECT_EQ(peek(s).key_dialog() != nullptr, c.shown);
    // The dialog is application modal. Left open, it would block input to the windows of the
    // following rows.
    if (peek(s).key_dialog()) peek(s).key_dialog()->close();
  }
  // An invalid file is rewritten as an object holding only what was set since.
  vk::fs::write_file(config_path(), "{broken");
  keys_->write("");
  Studio& s = make();
  peek(s)._maybe_first_run();
  peek(s).key_dialog()->findChild<QPushButton*>("dialog_skip")->click();
  EXPECT_EQ(vk::fs::read_file(config_path()), R"({"seen_welcome": true})");
}

TEST_F(WindowTest, FirstRunDialogComesHalfASecondAfterStart) {
  StudioHooks h = hooks();
  h.schedule_first_run = true;
  QElapsedTimer t;
  t.start();
  Studio& s = make(std::move(h));
  ASSERT_TRUE(wait_until([&] { return peek(s).key_dialog() != nullptr; }, 5000));
  // The bound is below 500 because Qt's default coarse timers may fire up to 5% early, which for
  // 500 ms means 475 ms.
  EXPECT_GE(t.elapsed(), 450);
  peek(s).key_dialog()->close();
}

// A plain file stands where the settings directory belongs, so the directory cannot be made and
// settings cannot be written. The key store does not depend on it and must still work.
TEST_F(WindowTest, UnusableSettingsDirectoryLeavesTheWindowWorking) {
  vk::fs::write_file(home_->path() / ".veldmoran", "a file in the way");
  Studio& s = make();
  peek(s).apikey->setText("vdk_k");
  peek(s)._save_key();
  EXPECT_EQ(keys_->read(), "vdk_k");
  peek(s).apikey->setText("");
  peek(s)._maybe_first_run();
  ASSERT_NE(peek(s).key_dialog(), nullptr);
  // Skip tries to record the welcome, which cannot succeed here. The failure must neither stop the
  // window nor replace the file that is in the way.
  peek(s).key_dialog()->findChild<QPushButton*>("dialog_skip")->click();
  EXPECT_EQ(vk::fs::read_file(home_->path() / ".veldmoran"), "a file in the way");
  // Opening a pack as the last step shows that the failed settings writes left the window usable.
  open_pack(s, pack_);
}

// ---- Pack workflow ----------------------------------------------------------------------------------

TEST_F(WindowTest, ChoosingAPackShowsItsSummaryAndCancelChangesNothing) {
  Studio& s = make();
  const std::string before = pane(s);
  // An empty choice stands for a file dialog that was cancelled.
  next_choice_ = std::nullopt;
  peek(s).pack_btn->click();
  EXPECT_EQ(pane(s), before);
  EXPECT_EQ(peek(s).vkn_lbl->text().toStdString(), "none");
  EXPECT_FALSE(peek(s).vkn);

  s.show();
  next_choice_ = pack_.string();
  peek(s).pack_btn->click();
  // The label changes in the click handler itself, so it is checked before settle(). The summary
  // line comes later, from the worker.
  EXPECT_EQ(peek(s).vkn_lbl->text().toStdString(), "kernel-docs.vkn");
  EXPECT_EQ(text_colour(peek(s).vkn_lbl), QColor(TEXT.dark));
  settle(s);  // the manifest is read on a worker
  // The count of 1,234 comes from the manifest. Opening the same pack reports 5 docs, so the
  // summary and the opening line rest on different data and need not agree.
  EXPECT_EQ(pane(s), before + "pack: Kernel test pack \u00B7 1,234 docs \u00B7 3 shards\n");
  EXPECT_EQ(peek(s).status->text().toStdString(), "not loaded");
}

// Two kinds of broken pack are tried: a file that is no archive, and an archive without its shards
// member. Choosing either one still sets the label. The failure is reported first when the
// manifest is read and again when the pack is opened.
TEST_F(WindowTest, UnreadableManifestsAreReportedAndOpenThenFails) {
  Studio& s = make();
  const stdfs::path junk = home_->path() / "junk.vkn";
  vk::fs::write_file(junk, "this is not a zip archive");
  s.choose_pack(junk.string());
  EXPECT_EQ(peek(s).vkn_lbl->text().toStdString(), "junk.vkn");
  settle(s);
  EXPECT_TRUE(has(pane(s), "\nmanifest read failed: ")) << pane(s);
  peek(s).open_btn->click();
  settle(s);
  EXPECT_TRUE(has(pane(s), "Opening the pack\u2026\nERROR:\n")) << pane(s);
  EXPECT_EQ(peek(s).status->text().toStdString(), "not loaded");

  const stdfs::path no_shards = home_->path() / "no-shards.vkn";
  write_pack(no_shards, {.figures = false, .with_shards_member = false});
  s.choose_pack(no_shards.string());
  settle(s);
  // The pane keeps its earlier lines, so the count is two: one from the junk file and one from
  // this pack.
  EXPECT_EQ(count_of(pane(s), "manifest read failed: "), 2);
  peek(s).open_btn->click();
  settle(s);
  EXPECT_EQ(count_of(pane(s), "ERROR:\n"), 2);
  EXPECT_EQ(peek(s).status->text().toStdString(), "not loaded");
}

// The order of the checks differs between the buttons. Ask looks at the question first and stays
// silent when it is blank, while Recall looks for a realm first, so the same three spaces still
// bring up its hint.
TEST_F(WindowTest, OpenAskAndRecallBeforeAPackGiveHints) {
  Studio& s = make();
  peek(s).open_btn->click();
  EXPECT_TRUE(has(pane(s), std::string(CHOOSE_PACK_FIRST) + "\n"));
  peek(s).q->setText("   ");
  peek(s).ask_btn->click();
  EXPECT_FALSE(has(pane(s), ASK_NEEDS_PACK));  // an empty question does nothing
  peek(s).recall_btn->click();
  EXPECT_TRUE(has(pane(s), std::string(RECALL_NEEDS_PACK) + "\n"));  // the realm test comes first
  peek(s).q->setText("memory barrier");
  peek(s).ask_btn->click();
  EXPECT_TRUE(has(pane(s), std::string(ASK_NEEDS_PACK) + "\n"));
  // The hints are written in the click handlers without starting a worker, which is why this test
  // has no settle().
  EXPECT_EQ(s.workers_running(), 0);
}

TEST_F(WindowTest, OpeningMakesTheRealmCurrentAndReportsItsStatistics) {
  Studio& s = make();
  s.show();
  open_pack(s, pack_);
  const std::string text = pane(s);
  // The two parts of the line are matched separately, leaving the token count between them open.
  EXPECT_TRUE(has(text, "Opening the pack\u2026\nKernel test pack: 5 docs / ")) << text;
  EXPECT_TRUE(has(text, " tokens (offline).\n"));
  EXPECT_EQ(peek(s).status->text().toStdString(), "loaded");
  EXPECT_EQ(text_colour(peek(s).status), QColor(GREEN.dark));
  EXPECT_NE(s.shared()->realm(), nullptr);
}

TEST_F(WindowTest, AskAnswersFromTheRealmThroughTheHttpReader) {
  // The reply is padded with spaces and a newline to show that the pane prints it trimmed.
  ModelServer server("  Barriers order loads and stores (Memory barriers).  \n");
  reader_base_ = server.base();
  Studio& s = make();
  open_pack(s, pack_);
  const std::string before = pane(s);
  ask(s, "  How does a memory barrier order loads?  ");
  // The pane only grows at its end, so cutting off the earlier length leaves exactly what this
  // question added. The tests below use the same method.
  const std::string added = pane(s).substr(before.size());
  EXPECT_TRUE(
      has(added,
          "\n\u25B8 How does a memory barrier order loads?\n\nBarriers order loads and stores (Memory barriers).\n"
          "\u2014 sources: Memory barriers"))
      << added;
  EXPECT_EQ(server.chats.load(), 1);
  // The first source has figures: the button is armed.
  EXPECT_TRUE(peek(s).fig_btn->isEnabled());
  EXPECT_TRUE(has(
      added, "  \U0001F4F7 15 figure(s) for \u201CMemory barriers\u201D \u2014 click \U0001F4F7 Figures to view.\n"));
  // The reader chosen first stays cached.
  auto cached = s.shared()->cached_reader();
  ASSERT_NE(cached, nullptr);
  ask(s, "spinlock busy waits");
  // The same reader object serves the second question, and the server's count of two shows that
  // each question made one chat request.
  EXPECT_EQ(s.shared()->cached_reader(), cached);
  EXPECT_EQ(server.chats.load(), 2);
}

// No model server is started here, so the reader fails and the answer falls back to the passages.
// The question takes words from several documents so that enough of them match to fill the limit
// of three.
TEST_F(WindowTest, AskWithoutAReaderShowsTheNoteAndThreePassages) {
  Studio& s = make();
  open_pack(s, pack_);
  const std::string before = pane(s);
  ask(s, "barriers barrier memory spinlock locks work readers document");
  const std::string added = pane(s).substr(before.size());
  // The reason in the parentheses depends on the failure, so the note is matched in two parts
  // around it.
  EXPECT_TRUE(has(added, "[Reader unavailable (")) << added;
  EXPECT_TRUE(has(added, "). The retrieved passages are still exact \u2014 read them directly.]\n"));
  EXPECT_EQ(count_of(added, "\n  \u00B7 "), 3) << added;
  EXPECT_FALSE(has(added, "sources:"));
}

TEST_F(WindowTest, QuestionWithoutMatchesShowsTheNoteAndLeavesFiguresAlone) {
  // The server is there to show that it is not used. With no matching document there is nothing to
  // ground an answer on, and the reader must not be asked.
  ModelServer server("unused");
  reader_base_ = server.base();
  Studio& s = make();
  open_pack(s, pack_);
  const std::string before = pane(s);
  ask(s, "zebra giraffe");
  const std::string added = pane(s).substr(before.size());
  EXPECT_EQ(added, "\n\u25B8 zebra giraffe\n[No matching documents in this realm for that question.]\n");
  EXPECT_FALSE(peek(s).fig_btn->isEnabled());
  EXPECT_EQ(server.chats.load(), 0);
}

// A hit is printed as the title, then the match in brackets within its context. In both snippets
// of this test 20 characters follow the match, even if that cuts a word: " orders loads and st"
// and " waits until the loc".
TEST_F(WindowTest, RecallPrintsHitsAndArmsFigures) {
  Studio& s = make();
  open_pack(s, pack_);
  std::string before = pane(s);
  recall(s, "  memory barrier  ");
  std::string added = pane(s).substr(before.size());
  EXPECT_TRUE(has(added,
                  "\n\u25B8 recall: memory barrier\n  \u00B7 [Memory barriers] \u2026A [memory barrier] orders loads "
                  "and st\u2026\n"))
      << added;
  EXPECT_TRUE(peek(s).fig_btn->isEnabled());
  EXPECT_EQ(s.shared()->fig_doc()->label, kBarriers);

  before = pane(s);
  recall(s, "not in any document");
  EXPECT_EQ(pane(s).substr(before.size()), "\n\u25B8 recall: not in any document\n  no verbatim match.\n");
  // A recall without a match leaves the armed document as it was.
  EXPECT_EQ(s.shared()->fig_doc()->label, kBarriers);

  // Recall in Online mode still works on the realm.
  peek(s).mode->set(MODE_ONLINE);
  before = pane(s);
  recall(s, "spinlock busy");
  EXPECT_TRUE(has(pane(s).substr(before.size()), "[Spinlocks] \u2026A [spinlock busy] waits until the loc\u2026"));
}

// Choosing a pack and opening it are separate steps. Until Open has finished, the status, Recall
// and the figures all keep working on the realm opened before.
TEST_F(WindowTest, ChoosingAnotherPackKeepsTheOpenRealm) {
  Studio& s = make();
  open_pack(s, pack_);
  auto first = s.shared()->realm();
  const stdfs::path plain = home_->path() / "peek(plain).vkn";
  write_pack(plain, {.figures = false, .name = "Plain pack", .papers = 5});
  s.choose_pack(plain.string());
  EXPECT_EQ(s.shared()->realm(), first);
  EXPECT_EQ(peek(s).status->text().toStdString(), "loaded");
  recall(s, "memory barrier");
  EXPECT_TRUE(peek(s).fig_btn->isEnabled());  // still the first pack, which has figures
  peek(s).open_btn->click();
  settle(s);
  EXPECT_NE(s.shared()->realm(), first);
  EXPECT_TRUE(has(pane(s), "Plain pack: 5 docs / "));
}

// ---- Figures --------------------------------------------------------------------------------------

TEST_F(WindowTest, RealmWithoutFiguresNeverArms) {
  const stdfs::path plain = home_->path() / "peek(plain).vkn";
  write_pack(plain, {.figures = false});
  Studio& s = make();
  open_pack(s, plain);
  recall(s, "memory barrier");
  // This finds the second document that carries a figure in the full test pack, so both of those
  // documents are tried here without one.
  recall(s, "odd characters");
  EXPECT_FALSE(peek(s).fig_btn->isEnabled());
  EXPECT_EQ(s.shared()->fig_doc(), nullptr);
  EXPECT_FALSE(has(pane(s), "\U0001F4F7 "));
}

TEST_F(WindowTest, ViewingDecodesAtMostTwelveWritesAndOpensThem) {
  Studio& s = make();
  open_pack(s, pack_);
  peek(s).fig_btn->click();  // nothing armed yet: nothing happens
  // The button is still disabled, so click() does nothing and no worker starts.
  EXPECT_EQ(s.workers_running(), 0);
  recall(s, "memory barrier");
  std::string before = pane(s);
  peek(s).fig_btn->click();
  settle(s);
  // 15 armed; the first 12 asked for; f05 is not in the pack.
  EXPECT_EQ(pane(s).substr(before.size()),
            "decoding 15 figure(s)\u2026\n  opened 11 figure(s) in your image viewer.\n");
  ASSERT_EQ(opened_.size(), 11u);
  std::set<std::string> dirs;
  for (size_t i = 0; i < opened_.size(); ++i) {
    const stdfs::path file = opened_[i].toLocalFile().toStdString();
    // The missing f05 shifts the numbering: the file at position 4 is f04, the one at position 5
    // is f06, and the last, at position 10, is f11.
    const int n = static_cast<int>(i < 5 ? i : i + 1);
    char expected[32];
    std::snprintf(expected, sizeof expected, "Memory barriers_f%02d.png", n);
    EXPECT_EQ(file.filename().string(), expected);
    // The red value is ten times the figure number, so f06 has 60. Comparing the bytes ties each
    // file to its own figure and not just to a valid image.
    EXPECT_EQ(vk::fs::read_file(file), png_bytes(QColor(10 * n, 80, 120)));
    dirs.insert(file.parent_path().string());
    // Masking with others_all leaves the bits for other users, and they have to be zero: the
    // decoded figures are not open to them.
    EXPECT_EQ(stdfs::status(file.parent_path()).permissions() & stdfs::perms::others_all, stdfs::perms::none);
  }
  EXPECT_EQ(dirs.size(), 11u);  // one fresh directory per figure

  // A name with a slash, a colon and a backslash stays one component in a fresh directory.
  opened_.clear();
  recall(s, "odd characters");
  EXPECT_TRUE(has(pane(s), "  \U0001F4F7 1 figure(s) for \u201CFigure/with:slash\\doc\u201D"));
  peek(s).fig_btn->click();
  settle(s);
  ASSERT_EQ(opened_.size(), 1u);
  const stdfs::path file = opened_[0].toLocalFile().toStdString();
  EXPECT_EQ(file.filename().string(), "Figure_with_slash_doc_g1.png");
  EXPECT_EQ(vk::fs::read_file(file), png_bytes(Qt::red));
  for (const auto& url : opened_) stdfs::remove_all(stdfs::path(url.toLocalFile().toStdString()).parent_path());
}

// Arming changes only when a hit with figures replaces it. Neither a hit without figures nor
// opening another pack clears the button.
TEST_F(WindowTest, ArmedFiguresSurviveAnswersWithoutFiguresAndANewPack) {
  Studio& s = make();
  open_pack(s, pack_);
  recall(s, "memory barrier");
  recall(s, "spinlock busy");  // a document without figures
  EXPECT_EQ(s.shared()->fig_doc()->label, kBarriers);
  const stdfs::path plain = home_->path() / "peek(plain).vkn";
  write_pack(plain, {.figures = false});
  open_pack(s, plain);
  EXPECT_TRUE(peek(s).fig_btn->isEnabled());
  // The new realm does not know the old ids: nothing decodes.
  const std::string before = pane(s);
  peek(s).fig_btn->click();
  settle(s);
  // The first number counts the armed figures, the second those that were really written. An
  // unknown id is passed over and is not an error, so the line still appears with 0.
  EXPECT_EQ(pane(s).substr(before.size()), "decoding 15 figure(s)\u2026\n  opened 0 figure(s) in your image viewer.\n");
  EXPECT_TRUE(opened_.empty());
}

// ---- Reader controls -----------------------------------------------------------------------------

TEST_F(WindowTest, CheckShowsReadyWithTheServersModel) {
  ModelServer server("x");
  reader_base_ = server.base();
  Studio& s = make();
  s.show();
  peek(s).check_btn->click();
  // The worker's result reaches the label through the event loop, and no events have been
  // processed since the click.
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "\u2014");  // unchanged while the worker runs
  settle(s);
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "ready \u00B7 granite-test-8b");
  EXPECT_EQ(text_colour(peek(s).llm_lbl), QColor(GREEN.dark));
  const std::string before = pane(s);
  peek(s).check_btn->click();
  settle(s);
  EXPECT_EQ(pane(s), before);  // nothing in the pane
}

TEST_F(WindowTest, CheckWithoutModelOrServerAndWithAnUnusableModel) {
  Studio& s = make();
  s.show();
  peek(s).check_btn->click();
  settle(s);
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "reader not installed \u2014 click Get reader");
  EXPECT_EQ(text_colour(peek(s).llm_lbl), QColor(GOLD.dark));

  // A model file of the full size that is no model (sparse zeros): installed, not usable.
  {
    const stdfs::path model = vk::reader_download::model_path();
    // The file is created empty and then grown to full size, so on file systems with sparse files
    // it takes almost no space.
    std::FILE* f = std::fopen(model.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    stdfs::resize_file(model, vk::reader_download::MODEL_BYTES);
  }
  // The first window keeps the reader that its own check chose. A new window starts without one
  // and so meets the model file.
  Studio& t = make();
  t.show();
  peek(t).check_btn->click();
  settle(t);
  EXPECT_EQ(peek(t).llm_lbl->text().toStdString(), "not reachable");
  EXPECT_EQ(text_colour(peek(t).llm_lbl), QColor(RED.dark));
  // Get reader then says it is in place, without a pane line.
  const std::string before = pane(t);
  // The window holds no key at this point, so the check for an installed model has to come before
  // the one for a key. That check accepts this file of zeros, which is why a reader can be
  // installed and still not be reachable.
  peek(t).get_reader_btn->click();
  settle(t);
  EXPECT_EQ(peek(t).llm_lbl->text().toStdString(), "reader already installed");
  EXPECT_EQ(text_colour(peek(t).llm_lbl), QColor(GREEN.dark));
  EXPECT_EQ(pane(t), before);
}

TEST_F(WindowTest, EmbeddedReaderWithTheTinyModelAnswers) {
  // The embedded reader needs the llama.cpp library at run time. Where it was not built, the test
  // is skipped and does not fail.
  if (!stdfs::exists(stdfs::path(VK_BIN_DIR) / "libllama.v0.4.0.so")) GTEST_SKIP() << "llama.cpp runtime not built";
  const stdfs::path gguf = home_->path() / "tiny-kestrabel.gguf";
  vk::gguf_gen::TinyModelOptions options;
  // In SentencePiece vocabularies U+2581 marks the space before a word. Favouring this token makes
  // the tiny model's output known in advance, and it shows in the pane as "ok".
  options.favoured_token = "\u2581ok";
  vk::gguf_gen::write_tiny_llama_gguf(gguf, options);
  StudioHooks h = hooks();
  h.load_reader = [gguf] { return vk::llm::load_reader(gguf, std::string(kNoServer), test_runtime()); };
  Studio& s = make(std::move(h));
  peek(s).check_btn->click();
  settle(s);
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "ready \u00B7 Veldmoran Kestrabel");
  open_pack(s, pack_);
  const std::string before = pane(s);
  ask(s, "memory barrier");
  const std::string added = pane(s).substr(before.size());
  EXPECT_TRUE(has(added, "\nok")) << added;
  EXPECT_TRUE(has(added, "\u2014 sources: Memory barriers")) << added;
}

TEST_F(WindowTest, GetReaderNeedsAKey) {
  Studio& s = make();
  s.show();
  const std::string before = pane(s);
  // A key of spaces alone counts as no key, because the field is trimmed before the test.
  peek(s).apikey->setText("  ");
  peek(s).get_reader_btn->click();
  settle(s);
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "Dovra key required");
  EXPECT_EQ(text_colour(peek(s).llm_lbl), QColor(GOLD.dark));
  EXPECT_EQ(pane(s).substr(before.size()), std::string(DOWNLOAD_NEEDS_KEY) + "\n");
}

// The reader model served by the stand-in service at a signed URL.
struct ReaderService {
  explicit ReaderService(const stdfs::path& dir, size_t bytes) {
    std::string data(bytes, '\0');
    // The content is a fixed pattern, the same on each run. For i = 8 it is 63352 >> 3 = 7919, of
    // which the low byte, 239, is kept.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    file = dir / "served-model.gguf";
    vk::fs::write_file(file, data);
    // The tests pass this digest to the download, so the small file is checked against its own
    // hash and not the real model's.
    sha256 = vk::reader_download::sha256_of(file);
    vk::orvane_local::Config config;
    config.keys = {"vdk_good"};
    config.reader_file = file;
    config.record_requests = true;
    server = std::make_unique<vk::orvane_local::Server>(config);
    server->start();
  }
  stdfs::path file;
  std::string sha256;
  std::unique_ptr<vk::orvane_local::Server> server;
};

TEST_F(WindowTest, GetReaderDownloadsWithThinnedProgressAndDropsTheReader) {
  // The extra 123 bytes keep the size from being a whole number of blocks, so the end of the file
  // is tested as well.
  const size_t size = 3 * 1024 * 1024 + 123;
  ReaderService service(home_->path(), size);
  StudioHooks h = hooks();
  const std::string base = service.server->base_url();
  const std::string sha = service.sha256;
  // The installed check and the download have to use the same size. With the real model's size the
  // small file would not count as installed.
  h.reader_installed = [size] { return vk::reader_download::is_installed(static_cast<int64_t>(size)); };
  h.download_reader = [base, size, sha](const std::string& key, const std::function<void(int64_t, int64_t)>& p) {
    return vk::reader_download::download(std::nullopt, key, base, p, 65536, static_cast<int64_t>(size), sha).string();
  };
  Studio& s = make(std::move(h));
  s.show();
  peek(s).check_btn->click();  // caches an unavailable reader
  settle(s);
  ASSERT_NE(s.shared()->cached_reader(), nullptr);

  peek(s).apikey->setText(" vdk_good ");
  const std::string before = pane(s);
  peek(s).get_reader_btn->click();
  settle(s);
  const std::string added = pane(s).substr(before.size());
  const std::string model = vk::reader_download::model_path().string();
  // The text with 4.6 GB is fixed and does not follow the size of the file that the test serves.
  EXPECT_EQ(added,
            "\nDownloading the Veldmoran Kestrabel reader (4.6 GB) \u2014 one time; every pack reuses it. "
            "Resumable if the connection drops.\nReader ready (verified): " +
                model + "\n");
  EXPECT_EQ(vk::fs::read_file(model), vk::fs::read_file(service.file));
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "reader installed");
  EXPECT_EQ(text_colour(peek(s).llm_lbl), QColor(GREEN.dark));
  EXPECT_EQ(s.shared()->cached_reader(), nullptr);  // the next Check or Ask chooses afresh

  // Progress: from the first half point on, each at least half a point more, ending at 100.0%.
  std::vector<LabelChange> changes = changes_of(peek(s).llm_lbl);
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes.back().text, "reader installed");
  changes.erase(changes.begin());  // Check's label
  changes.pop_back();
  // Once every byte is in, the label says the file is being checked.
  ASSERT_EQ(changes.back().text, READER_VERIFYING);
  EXPECT_EQ(changes.back().tone, "GOLD");
  changes.pop_back();
  // Starting from zero holds the first report to the same rule: it must show at least about half a
  // point.
  double last = 0.0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    ASSERT_EQ(c.text.rfind("downloading ", 0), 0u) << c.text;
    EXPECT_EQ(c.tone, "GOLD");
    // The prefix "downloading " is 12 characters long, and stod stops at the percent sign.
    const double pct = std::stod(c.text.substr(12));
    // Each step gains half a point (the shown text rounds), except a call at the full size.
    if (c.text != "downloading 100.0%") {
      // Rounding to one decimal can move a shown value by 0.05, hence the slack. After 10.0 the
      // next text must be at least 10.45, which with one decimal means 10.5.
      EXPECT_GE(pct, last + 0.5 - 0.05) << c.text;
    }
    last = pct;
  }
  EXPECT_EQ(changes.back().text, "downloading 100.0%");
  // Steps of half a point from 0.5 to 100 make at most 200 labels, and the report at the full size
  // may add one more.
  EXPECT_LE(changes.size(), 201u);
  // The key went to the signing request only.
  for (const auto& r : service.server->requests()) {
    if (r.path == "/v1/ask") {
      ASSERT_NE(r.header("X-Veldmoran-Key"), nullptr);
      EXPECT_EQ(*r.header("X-Veldmoran-Key"), "vdk_good");
    } else {
      EXPECT_EQ(r.header("X-Veldmoran-Key"), nullptr) << r.path;
    }
  }
  // Now installed.
  peek(s).get_reader_btn->click();
  settle(s);
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "reader already installed");
}

TEST_F(WindowTest, GetReaderFailureShowsTheMessage) {
  ReaderService service(home_->path(), 4096);
  StudioHooks h = hooks();
  const std::string base = service.server->base_url();
  h.reader_installed = [] { return vk::reader_download::is_installed(4096); };
  h.download_reader = [base](const std::string& key, const std::function<void(int64_t, int64_t)>& p) {
    return vk::reader_download::download(std::nullopt, key, base, p, 65536, 4096).string();
  };
  Studio& s = make(std::move(h));
  s.show();
  // The service accepts only vdk_good, so the request is refused and no model may end up in place.
  peek(s).apikey->setText("vdk_wrong");
  peek(s).get_reader_btn->click();
  settle(s);
  EXPECT_EQ(peek(s).llm_lbl->text().toStdString(), "download failed");
  EXPECT_EQ(text_colour(peek(s).llm_lbl), QColor(RED.dark));
  EXPECT_TRUE(has(pane(s), "\n[reader download failed: ")) << pane(s);
  EXPECT_FALSE(vk::reader_download::is_installed(4096));
}

// The fake download is held open until the flag is set, so the second click is sure to come while
// the first is still running.
TEST_F(WindowTest, SecondGetReaderWhileDownloadingSaysItRuns) {
  StudioHooks h = hooks();
  auto release = std::make_shared<std::atomic<bool>>(false);
  h.reader_installed = [] { return false; };
  h.download_reader = [release](const std::string&, const std::function<void(int64_t, int64_t)>& p) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p(10, 10);
    return std::string("/m/model.gguf");
  };
  Studio& s = make(std::move(h));
  peek(s).apikey->setText("vdk_k");
  peek(s).get_reader_btn->click();
  peek(s).get_reader_btn->click();
  // The hint is written during the second click itself, so it is there before any worker has
  // finished.
  EXPECT_TRUE(has(pane(s), std::string(DOWNLOAD_ALREADY_RUNNING) + "\n"));
  *release = true;
  settle(s);
  // Only one result appears, so the second click did not queue another download.
  EXPECT_EQ(count_of(pane(s), "Reader ready (verified): /m/model.gguf"), 1);
  peek(s).get_reader_btn->click();  // a finished download lets the next one start
  settle(s);
  EXPECT_EQ(count_of(pane(s), "Reader ready (verified): /m/model.gguf"), 2);
}

// ---- Online mode ---------------------------------------------------------------------------------------

class OnlineTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    vk::orvane_local::Config config;
    config.keys = {"vdk_online"};
    config.record_requests = true;
    service_ = std::make_unique<vk::orvane_local::Server>(config);
    service_->start();
    // The online client finds the service through this variable. It is set before a test makes its
    // window.
    setenv("VELDMORAN_BASE_URL", service_->base_url().c_str(), 1);
  }
  // The parts go in the reverse order of SetUp, with the service last.
  void TearDown() override {
    WindowTest::TearDown();
    unsetenv("VELDMORAN_BASE_URL");
    service_.reset();
  }
  std::unique_ptr<vk::orvane_local::Server> service_;
};

TEST_F(OnlineTest, ModeChangesOnlyTheHint) {
  Studio& s = make();
  s.show();
  peek(s).mode->set(MODE_ONLINE);
  EXPECT_EQ(peek(s).mode_hint->text().toStdString(),
            "answers from the live 4.3M-paper orvane \u2014 no pack or model needed");
  EXPECT_EQ(text_colour(peek(s).mode_hint), QColor(DIM.dark));
  EXPECT_EQ(peek(s).status->text().toStdString(), "not loaded");
  EXPECT_FALSE(peek(s).fig_btn->isEnabled());
  // The mode is changed once through set() and once by a click on the segment, and both have to
  // update the hint.
  peek(s).mode->segment(0)->click();
  EXPECT_EQ(peek(s).mode->value(), MODE_OFFLINE);
  EXPECT_EQ(peek(s).mode_hint->text().toStdString(), OFFLINE_HINT);
}

TEST_F(OnlineTest, AskOnlineShowsTheFormattedReplyWithoutAnyPack) {
  Studio& s = make();
  peek(s).mode->set(MODE_ONLINE);
  peek(s).apikey->setText("  vdk_online ");
  const std::string before = pane(s);
  // Both ends of the question are trimmed, but the comma and the space inside belong to it and are
  // sent on.
  ask(s, "  migraine, headache ");
  // The same request made directly gives the reply the pane must show.
  vk::tools::VeldmoranToolClient direct(service_->base_url(), std::nullopt, std::string("vdk_online"));
  // _say trims the end and adds a newline, so strip_end here and the "\n" in the comparison
  // reproduce what it does to the reply.
  const std::string expected =
      strip_end("\n\u25B8 migraine, headache   [online \u00B7 orvane]\n\n" +
                format_online(direct.dispatch("discover", {{"anchor", "migraine, headache"}})));
  EXPECT_EQ(pane(s).substr(before.size()), expected + "\n");
  EXPECT_TRUE(has(expected, "\n\n\u2014 bridges:\n  \u00B7 "));
  const auto requests = service_->requests();
  // The window asked before the direct client did, so the first recorded request is the window's
  // own.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/ask");
  ASSERT_NE(requests[0].header("X-Veldmoran-Key"), nullptr);
  EXPECT_EQ(*requests[0].header("X-Veldmoran-Key"), "vdk_online");
  EXPECT_TRUE(has(requests[0].query, "anchor=migraine"));
}

TEST_F(OnlineTest, EmptyKeyFieldSendsNothingEvenWithTheEnvironmentKey) {
  // The variable is set before the window is made and so fills the field at first. Once the field
  // is emptied, that decides: the environment is not consulted again when asking.
  setenv("VELDMORAN_API_KEY", "vdk_online", 1);
  Studio& s = make();
  peek(s).apikey->setText("");
  peek(s).mode->set(MODE_ONLINE);
  ask(s, "   ");
  EXPECT_EQ(pane(s), std::string(STARTUP_HINT) + "\n");  // an empty question does nothing
  ask(s, "migraine");
  EXPECT_EQ(pane(s), std::string(STARTUP_HINT) + "\n" + ONLINE_NEEDS_KEY + "\n");
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(OnlineTest, FailuresAreBracketed) {
  Studio& s = make();
  peek(s).mode->set(MODE_ONLINE);
  peek(s).apikey->setText("vdk_refused");  // the service answers 401
  ask(s, "migraine");
  EXPECT_TRUE(has(pane(s), "\n[online query failed: ")) << pane(s);
  // The window stays the same while the address changes, so the address has to be read anew for
  // each question. The new one is a local port on which the test expects nobody to listen.
  setenv("VELDMORAN_BASE_URL", "http://127.0.0.1:9", 1);
  ask(s, "migraine");
  EXPECT_EQ(count_of(pane(s), "\n[online query failed: "), 2) << pane(s);
  // The online path handles its own failures. The general worker report, which starts with ERROR,
  // must not appear.
  EXPECT_FALSE(has(pane(s), "ERROR:"));
}

TEST_F(OnlineTest, AKeyTheServiceEchoesNeverReachesThePaneOrAnyFile) {
  const std::string key = "vdk_live_SECRET123";
  // The counter is atomic because the handlers run on the server's threads.
  std::atomic<int> keyed_requests{0};
  httplib::Server echo;
  // The two handlers cover both request methods and two kinds of error body, one JSON and one
  // plain text. Each puts the received key into its reply.
  echo.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Veldmoran-Key") == key) ++keyed_requests;
    res.status = 500;
    res.set_content("{\"error\": \"key " + req.get_header_value("X-Veldmoran-Key") + " is not allowed\"}",
                    "application/json");
  });
  echo.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Veldmoran-Key") == key) ++keyed_requests;
    res.status = 500;
    res.set_content("not json: " + req.get_header_value("X-Veldmoran-Key"), "text/plain");
  });
  // Binding comes before the serving thread starts, so the port is already known when the address
  // is set.
  const int port = echo.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { echo.listen_after_bind(); });
  setenv("VELDMORAN_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  Studio& s = make();
  peek(s).mode->set(MODE_ONLINE);
  peek(s).apikey->setText(QString::fromStdString(key));
  ask(s, "migraine");
  // The server is stopped and its thread joined before the checks. Destroying a std::thread that
  // has not been joined would end the test program.
  echo.stop();
  serving.join();
  // This count gives the next checks their meaning: the key really went out and came back. Without
  // it, they would also pass if nothing had been sent.
  EXPECT_EQ(keyed_requests.load(), 1) << "the service got the key, and echoed it back";
  EXPECT_TRUE(has(pane(s), "\n[online query failed: ")) << pane(s);
  // Only the distinctive end of the key is searched for, which also catches a text that shows the
  // key in part.
  EXPECT_FALSE(has(pane(s), "SECRET123")) << pane(s);
  for (const auto& e : stdfs::recursive_directory_iterator(home_->path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(vk::fs::read_file(e.path()).find("SECRET123"), std::string::npos) << e.path();
    }
  }
}

// ---- Responsiveness ----------------------------------------------------------------------------------

// Processor time used by the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

TEST_F(WindowTest, UiThreadStaysResponsiveWhileWorkersRun) {
  ModelServer server("Barriers order memory (Memory barriers).", 300);
  reader_base_ = server.base();
  const stdfs::path big = home_->path() / "big.vkn";
  write_big_pack(big);
  Studio& s = make();
  s.show();
  open_pack(s, pack_);
  recall(s, "memory barrier");  // arms the figures

  // The event loop's latency: the longest gap between ticks of a 5 ms timer, and the UI
  // thread's own processor time within each gap. Work done on the UI thread shows in both;
  // a loaded machine (or a sanitizer) that merely keeps the thread waiting for a core
  // shows only in the first, so the judgement is on the processor time, and the gap is
  // measured first with nothing running for the message.
  QElapsedTimer clock;
  qint64 last = 0, worst = 0;
  double last_cpu = 0, worst_cpu = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  // The lambda runs on the UI thread, as the timer lives there. It therefore measures that
  // thread's processor time and can write the local variables without a lock.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    const double cpu = thread_cpu_ms();
    worst = std::max(worst, now - last);
    worst_cpu = std::max(worst_cpu, cpu - last_cpu);
    last = now;
    last_cpu = cpu;
  });
  clock.start();
  last_cpu = thread_cpu_ms();
  ticker.start(5);
  // The condition is false throughout, so the event loop runs for the full 500 ms and the ticks
  // give the idle figure.
  wait_until([] { return false; }, 500);
  const qint64 idle_worst = worst;
  worst = 0;
  worst_cpu = 0;
  // The marks are reset together with the maxima, so the idle phase is not charged to the first
  // busy gap.
  last = clock.elapsed();
  last_cpu = thread_cpu_ms();
  QElapsedTimer busy;
  busy.start();
  // Nothing waits between these calls, so reading the manifest, opening, asking and decoding
  // figures overlap. Asking and figures can start because another pack is already open and its
  // figures are armed.
  s.choose_pack(big.string());
  peek(s).open_btn->click();
  peek(s).q->setText("memory barrier order");
  peek(s).ask_btn->click();
  peek(s).fig_btn->click();
  ASSERT_TRUE(wait_until([&] { return s.workers_running() == 0; }, 60000));
  const qint64 took = busy.elapsed();
  ticker.stop();
  EXPECT_GE(took, 300);  // the work really ran while we measured
  EXPECT_LT(worst_cpu, 50) << "the UI thread worked for " << static_cast<int>(worst_cpu)
                           << " ms between two ticks (the longest gap " << worst << " ms; " << idle_worst
                           << " ms with nothing running)";
  // The workers are done; what they posted may still be on its way to the pane.
  for (const char* line : {"Big pack: 1,200 docs / ", "opened 11 figure(s)", "\u2014 sources: "}) {
    EXPECT_TRUE(wait_until([&] { return has(pane(s), line); }, 10000)) << line << "\n" << pane(s);
  }
}

// ---- The program itself ----------------------------------------------------------------------------------

// The program run without any display, in `home`: its exit status (-1 when it did not
// exit) and what it wrote to both streams.
std::pair<int, std::string> run_without_display(const TempHome& home, const std::string& args) {
  // HOME and the program path are quoted and may contain spaces. The arguments are left bare so
  // that the shell splits them: "some.vkn --help" arrives as two.
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME='" + home.path().string() +
                          "' '" VK_BIN_DIR "/veldmoran-kestrabel' " + args + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // pclose returns a wait status and not the exit code. On Linux an exit code of 1 comes back as
  // 256, which WEXITSTATUS turns into 1 again.
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Program, NoDisplayWritesTheCrashLogAndFails) {
  TempHome home;
  const auto [status, output] = run_without_display(home, "");
  // A result of -1 would mean that the program did not exit by itself, and that must not pass for
  // the orderly failure expected on the next line.
  ASSERT_NE(status, -1) << output;
  EXPECT_NE(status, 0);
  EXPECT_TRUE(has(output, "no display available")) << output;
  const stdfs::path log = home.path() / ".veldmoran" / "kestrabel-crash.log";
  ASSERT_TRUE(stdfs::exists(log));
  // The log names the error's type in front of the message, while the check of the output asks
  // only for the message.
  EXPECT_TRUE(has(vk::fs::read_file(log), "vk::Error: no display available"));
}

// Help and version have to be answered before a display is needed. The last case puts the option
// after a pack name, where it must still be recognised.
TEST(Program, HelpAndVersionWorkWithoutADisplay) {
  struct Case {
    const char* args;
    const char* says;
  };
  for (const Case& c : {Case{"--help", "Usage: veldmoran-kestrabel [OPTIONS] [PACK...]"}, Case{"-h", "Usage: "},
                        Case{"--version", "veldmoran-kestrabel "}, Case{"some.vkn --help", "Usage: "}}) {
    SCOPED_TRACE(c.args);
    TempHome home;
    const auto [status, output] = run_without_display(home, c.args);
    EXPECT_EQ(status, 0) << output;
    // Finding the text at position 0 means that the output starts with it, so no warning may be
    // printed first on either stream.
    EXPECT_EQ(output.rfind(c.says, 0), 0u) << output;
    EXPECT_FALSE(stdfs::exists(home.path() / ".veldmoran" / "kestrabel-crash.log"));
  }
}

}  // namespace
}  // namespace vk::studio
