// The window's answers as people expect them: streamed into the pane, stopped, fitted to
// the reader's context; opening from the command line and by dropping a file; source
// links; question history; the model chooser.
#include <QAction>
#include <QDialog>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTextBlock>
#include <QTextBrowser>
#include <set>

#include "gguf_gen.h"
#include "vk/llm/embedded_llm.h"
#include "vk/llm/local_llm.h"
#include "vk/testing/studio/window_fixture.h"

namespace vk::studio::window_test {
namespace {

using Clock = std::chrono::steady_clock;

// An OpenAI-compatible server that streams its reply as server-sent events, one word
// every `pause_ms`, and counts the answers it ended.
class StreamingServer {
 public:
  // The port is bound before the thread starts, so base() has a real port number by the time the
  // object exists. The constructor then waits until the server runs, which lets a test ask at once
  // and gives stop() a running server to end. The handlers and the thread capture this, so the
  // object must stay where it was built.
  StreamingServer(std::vector<std::string> words, int pause_ms) : words_(std::move(words)), pause_ms_(pause_ms) {
    server_.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": [{"id": "streaming-test"}]})", "application/json");
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      // The exact text with one blank after the colon decides between the two kinds of reply. A
      // request that writes its JSON without that blank gets the whole answer in one piece.
      const bool stream = req.body.find("\"stream\": true") != std::string::npos;
      if (!stream) {
        std::string all;
        for (auto& w : words_) all += w;
        vk::json::Json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", all}}}}}}};
        res.set_content(body.dump(), "application/json");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        // The pause comes before each word, so even the first one is late and the waiting state
        // can be seen. When a write fails, as after the client has hung up, returning false drops
        // the response and the remaining words are not waited for.
        for (const auto& w : words_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
          vk::json::Json chunk = {{"choices", {{{"delta", {{"content", w}}}}}}};
          const std::string event = "data: " + chunk.dump() + "\n\n";
          if (!sink.write(event.data(), event.size())) return false;
        }
        // The [DONE] event tells the client that the answer is complete, while sink.done() closes
        // the chunked body. The first is part of the event format, the second of HTTP.
        const std::string done = "data: [DONE]\n\n";
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamingServer() {
    // The thread sits in listen_after_bind() until the server is stopped, so joining first would
    // wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  // The words and the pause are set before the thread starts and do not change afterwards, so the
  // handlers read them without a lock.
  httplib::Server server_;
  std::vector<std::string> words_;
  int pause_ms_;
  int port_ = 0;
  std::thread thread_;
};

class AnswersTest : public WindowTest {
 protected:
  // One exact library file name is looked for, so a runtime under another version's name counts as
  // absent and the model test is skipped.
  bool runtime_present() const { return stdfs::exists(stdfs::path(VK_BIN_DIR) / "libllama.v0.4.0.so"); }
  // Writes a small model file into the test's home and returns its path. The options are taken by
  // value, so the caller's copy keeps its own favoured token.
  stdfs::path tiny(const std::string& name, vk::gguf_gen::TinyModelOptions o = {}) {
    // U+2581 marks the start of a word in SentencePiece vocabularies. Favouring this token makes
    // the model answer with a run of "ok ok", which the tests look for in the pane.
    o.favoured_token = "\u2581ok";
    const stdfs::path p = home_->path() / name;
    vk::gguf_gen::write_tiny_llama_gguf(p, o);
    return p;
  }
  // Starts an answer and returns at once, without waiting for it.
  void start_ask(Studio& s, const std::string& question) {
    // A click runs its handlers before it returns, so a test can check answering() and the buttons
    // straight after this call.
    peek(s).q->setText(QString::fromStdString(question));
    peek(s).ask_btn->click();
  }
  // Lists link targets in document order, which lets a test take the first or second source by
  // index. A link whose text is split into several fragments is listed once for each fragment.
  static std::vector<QString> links(const Studio& s) {
    std::vector<QString> out;
    for (QTextBlock b = peek(s).out->document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor()) out.push_back(it.fragment().charFormat().anchorHref());
    return out;
  }
};

TEST_F(AnswersTest, StreamedTextGrowsInThePaneAndEndsAsTheWholeAnswer) {
  // The blanks around the words check the trimming of the finished answer. With 60 ms a word,
  // "order" arrives after about 120 ms and "stores." after about 300 ms, which leaves some 180 ms
  // in which partial text can be seen.
  StreamingServer server({"  Barriers ", "order ", "loads ", "and ", "stores."}, 60);
  reader_base_ = server.base();
  Studio& s = make();
  open_pack(s, pack_);
  // The pane's text so far is kept so that its length can cut it off later. What remains is the
  // text this one question added.
  const std::string before = pane(s);
  start_ask(s, "How does a memory barrier order loads?");
  EXPECT_TRUE(s.answering());
  EXPECT_EQ(peek(s).ask_btn->text().toStdString(), ASK_BUSY);
  EXPECT_TRUE(peek(s).stop_btn->isEnabled());
  EXPECT_TRUE(has(pane(s), THINKING));
  // Pieces arrive: the pane shows part of the answer while it is still being written.
  std::set<std::string> seen;
  // The condition also collects samples: each poll records the pane if it holds the start of the
  // answer but not yet its end. It turns true once the answer is over, whether or not a sample was
  // caught, and the check below deals with that case.
  ASSERT_TRUE(wait_until([&] {
    const std::string now = pane(s).substr(before.size());
    if (has(now, "Barriers order") && !has(now, "stores.")) seen.insert(now);
    return !s.answering();
  }));
  settle(s);
  EXPECT_FALSE(seen.empty()) << "no partial text was seen";
  for (const auto& partial : seen) EXPECT_FALSE(has(partial, THINKING)) << partial;  // replaced by the stream
  const std::string streamed = pane(s).substr(before.size());
  EXPECT_FALSE(has(streamed, THINKING));
  EXPECT_EQ(peek(s).ask_btn->text().toStdString(), ASK_BUTTON);
  EXPECT_FALSE(peek(s).stop_btn->isEnabled());

  // The same question through a reader that does not stream shows the very same lines.
  StudioHooks h = hooks();
  h.load_reader = [base = server.base()]() -> std::unique_ptr<vk::llm::Reader> {
    // The window passes options that ask for streaming, and this reader replaces them with fresh
    // ones that keep just the passage count. The request then goes out without streaming, and the
    // server takes its other branch.
    struct Whole : vk::llm::LocalLLM {
      using LocalLLM::LocalLLM;
      vk::llm::AnswerRecord do_answer_with(const std::string& q, const vk::llm::SearchFn& f,
                                           const vk::llm::AnswerOptions& o) override {
        vk::llm::AnswerOptions whole;  // no text sink: one reply, not streamed
        whole.k = o.k;
        return LocalLLM::do_answer_with(q, f, whole);
      }
    };
    return std::make_unique<Whole>(base);
  };
  Studio& plain = make(std::move(h));
  open_pack(plain, pack_);
  const std::string plain_before = pane(plain);
  ask(plain, "How does a memory barrier order loads?");
  // Comparing the added text as a whole catches any trace that streaming leaves behind, such as a
  // doubled word, a lost line break or the waiting line.
  EXPECT_EQ(pane(plain).substr(plain_before.size()), streamed);
  EXPECT_TRUE(has(streamed, "\nBarriers order loads and stores.\n\u2014 sources: Memory barriers")) << streamed;
  // The name in the row is the model id that the server gives under /v1/models, followed by its
  // address.
  EXPECT_EQ(peek(s).reader_name_lbl->text().toStdString(), reader_row_text("streaming-test at " + server.base()));
}

TEST_F(AnswersTest, StopEndsAnAnswerWithinAFifthOfASecond) {
  // 200 words at 50 ms each take about ten seconds, so an answer that ends within the limit below
  // was stopped and did not run out by itself.
  StreamingServer server(std::vector<std::string>(200, "word "), 50);
  reader_base_ = server.base();
  Studio& s = make();
  open_pack(s, pack_);
  start_ask(s, "memory barrier");
  ASSERT_TRUE(wait_until([&] { return has(pane(s), "word word"); }));
  const auto stopped_at = Clock::now();
  // sendEvent delivers the key before it returns, but the answer may still be winding down then.
  // In that case the button is clicked as well, so a second request to stop has to be harmless.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(peek(s).q, &escape);  // Escape, as the Stop button
  if (s.answering()) peek(s).stop_btn->click();
  ASSERT_TRUE(wait_until([&] { return !s.answering(); }));
  // The time includes the polling of wait_until, so the limit covers what a user would notice and
  // not just the reader's own reaction.
  EXPECT_LT(Clock::now() - stopped_at, std::chrono::milliseconds(200));
  settle(s);
  // The stop notice stands on a line of its own after the partial text, and the sources are still
  // listed, since the passages were found before the reader began.
  EXPECT_TRUE(has(pane(s), std::string("\n") + STOPPED_LINE + "\n")) << pane(s);
  EXPECT_TRUE(has(pane(s), "\u2014 sources: Memory barriers"));
  // The reader stays usable: the next answer streams and stops the same way.
  const std::string before = pane(s);
  start_ask(s, "spinlock");
  ASSERT_TRUE(wait_until([&] { return has(pane(s).substr(before.size()), "word word"); }));
  peek(s)._stop();
  settle(s);
  EXPECT_TRUE(has(pane(s).substr(before.size()), STOPPED_LINE));
  EXPECT_EQ(peek(s).ask_btn->text().toStdString(), ASK_BUTTON);
}

TEST_F(AnswersTest, TheTinyModelStreamsStopsAndFitsItsContext) {
  if (!runtime_present()) GTEST_SKIP() << "llama.cpp runtime not built";
  vk::gguf_gen::TinyModelOptions slow;  // large enough that an answer takes a while
  // These sizes make each token costly enough that the stop further down arrives while the model
  // is still writing. A smaller model could finish first.
  slow.n_embd = 256;
  slow.n_ff = 512;
  slow.n_layer = 4;
  const stdfs::path gguf = tiny("slow.gguf", slow);
  StudioHooks h = hooks();
  h.load_reader = [gguf]() -> std::unique_ptr<vk::llm::Reader> {
    // 768 is the context size in tokens, the same number that the note about shortened passages
    // has to show.
    return std::make_unique<vk::llm::EmbeddedLLM>(gguf, 768, 0, vk::llm::READER_NAME, test_runtime());
  };
  Studio& s = make(std::move(h));
  open_pack(s, pack_);
  // Five passages and the system prompt are more than 768 tokens of this vocabulary.
  std::string before = pane(s);
  // The question names words from several documents so that many passages are found and the prompt
  // outgrows the context.
  ask(s, "barriers barrier memory spinlock locks work readers document");
  std::string added = pane(s).substr(before.size());
  EXPECT_TRUE(has(added, "\nok ok")) << added;
  // The note is checked in two parts because which passages are left out depends on how the
  // vocabulary splits them into tokens.
  EXPECT_TRUE(has(added, "[The passages were shortened to fit the reader's context of 768 tokens: passage")) << added;
  EXPECT_TRUE(has(added, " left out.]")) << added;
  EXPECT_EQ(peek(s).reader_name_lbl->text().toStdString(), reader_row_text("slow.gguf, on-device"));

  before = pane(s);
  // Stopping is tested again with the model in this process, where no connection can be closed and
  // the reader has to break off its own work.
  start_ask(s, "memory barrier");
  ASSERT_TRUE(wait_until([&] { return has(pane(s).substr(before.size()), "ok ok"); }));
  const auto stopped_at = Clock::now();
  peek(s)._stop();
  ASSERT_TRUE(wait_until([&] { return !s.answering(); }));
  EXPECT_LT(Clock::now() - stopped_at, std::chrono::milliseconds(200));
  settle(s);
  EXPECT_TRUE(has(pane(s).substr(before.size()), STOPPED_LINE));
}

TEST_F(AnswersTest, SourcesAreLinksToTheirWholePassageAndRecallHitsStayOnOneLine) {
  ModelServer server("Barriers order loads.");
  reader_base_ = server.base();
  Studio& s = make();
  open_pack(s, pack_);
  ask(s, "memory barrier spinlock");
  const auto hrefs = links(s);
  // A failed ASSERT leaves the test here, so hrefs[1] below is not read from a list that is too
  // short.
  ASSERT_GE(hrefs.size(), 2u);
  EXPECT_EQ(hrefs[0].toStdString(), "source:0:0");
  // The signal is emitted directly, which spares the test from finding the link's place on screen.
  // The second link must show the passage numbered [2], so the numbers in the pane count from one.
  emit peek(s).out->anchorClicked(QUrl(hrefs[1]));
  settle(s);
  const std::string shown = pane(s);
  EXPECT_TRUE(has(shown, "\u2500\u2500 [2] Spinlocks\nA spinlock busy waits until the lock holder releases it."))
      << shown;
  EXPECT_TRUE(has(shown, "figure(s) for \u201CMemory barriers\u201D"));

  const std::string before = pane(s);
  recall(s, "full memory barrier");
  // Cutting off the earlier text matters here, because the answer above has already put the same
  // passages into the pane.
  const std::string hit = pane(s).substr(before.size());
  EXPECT_TRUE(has(hit, "[full memory barrier]")) << hit;
  EXPECT_EQ(count_of(hit, "\n  \u00B7 ["), 1) << hit;  // one line for the hit, its breaks made spaces
  peek(s).clear_btn->click();
  EXPECT_EQ(pane(s), "");
}

TEST_F(AnswersTest, PassagesControlChoosesTheRankingAndIsRemembered) {
  ModelServer server("Barriers order loads.");
  reader_base_ = server.base();
  Studio& s = make();
  EXPECT_EQ(peek(s).passages->value(), PASSAGES_KEYWORD);  // the keyword count stays the default
  // Showing the default must not write it to the settings. A missing key is read as the keyword
  // count.
  EXPECT_FALSE(load_config().contains(PASSAGES_KEY));
  open_pack(s, pack_);
  // The keyword count matches words as typed: «BARRIERS» is in no document.
  std::string before = pane(s);
  ask(s, "BARRIERS");
  EXPECT_FALSE(has(pane(s).substr(before.size()), "sources: Memory barriers")) << pane(s);

  peek(s).passages->set(PASSAGES_BEST);
  // The choice is saved as soon as it is made, without closing the window or asking a question.
  // The stored word is "best", not the label on the control.
  EXPECT_EQ(load_config().value(PASSAGES_KEY, ""), "best");
  before = pane(s);
  ask(s, "BARRIERS");
  EXPECT_TRUE(has(pane(s).substr(before.size()), "sources: Memory barriers")) << pane(s);

  // A second window shares the settings file but no other state with the first, so its value can
  // come from the file alone. Going back to the default stores "keyword" and does not remove the
  // key.
  Studio& again = make();
  EXPECT_EQ(peek(again).passages->value(), PASSAGES_BEST);
  peek(again).passages->set(PASSAGES_KEYWORD);
  EXPECT_EQ(load_config().value(PASSAGES_KEY, ""), "keyword");
}

TEST_F(AnswersTest, CommandLineDropAndRecentPacksOpenThePack) {
  Studio& s = make();
  s.open_pack_file(pack_.string());  // what veldmoran-kestrabel PACK does at start
  settle(s);
  EXPECT_EQ(peek(s).status->text().toStdString(), STATUS_LOADED);
  EXPECT_TRUE(has(pane(s), "tokens (offline)."));
  // The status text could be right without a usable pack behind it, so the opened realm is checked
  // too.
  EXPECT_NE(s.shared()->realm(), nullptr);

  const stdfs::path second = home_->path() / "second.vkn";
  write_pack(second, {.name = "Second pack"});
  Studio& t = make();
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(second.string()))});
  // Drag events hold a plain pointer to the mime data, so data has to outlive both events. As in a
  // real drag, the enter event comes first and has to be accepted before the drop.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&t, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&t, &drop);
  settle(t);
  EXPECT_EQ(peek(t).vkn, second.string());
  EXPECT_EQ(peek(t).status->text().toStdString(), STATUS_LOADED);
  QMimeData text_only;
  // This data carries a file link just like the accepted drag, so a window that accepts whatever
  // has a link would fail here.
  text_only.setUrls({QUrl::fromLocalFile("/tmp/notes.txt")});
  QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, &text_only, Qt::LeftButton, Qt::NoModifier);
  // The event starts out refused, so it could be accepted only by the window itself.
  refused.setAccepted(false);
  QCoreApplication::sendEvent(&t, &refused);
  EXPECT_FALSE(refused.isAccepted());

  // Both packs are remembered, newest first, and a new window lists them.
  Studio& u = make();
  const auto actions = peek(u).recent_menu()->actions();
  // The windows s and t opened one pack each. The size is asserted because both entries are used
  // by index below.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text().toStdString(), second.string());
  actions[1]->trigger();
  settle(u);
  EXPECT_EQ(peek(u).vkn, pack_.string());
  EXPECT_EQ(peek(u).status->text().toStdString(), STATUS_LOADED);
}

TEST_F(AnswersTest, UpAndDownRecallTheSessionsQuestions) {
  Studio& s = make();
  open_pack(s, pack_);
  // Each ask waits for its answer, so the questions enter the history in this order.
  for (const char* question : {"first question", "second question"}) ask(s, question);
  peek(s).q->clear();
  // Sends one key to the question field and returns the text that is there afterwards.
  auto key = [&](int k) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
    QCoreApplication::sendEvent(peek(s).q, &e);
    return peek(s).q->text().toStdString();
  };
  EXPECT_EQ(key(Qt::Key_Up), "second question");
  EXPECT_EQ(key(Qt::Key_Up), "first question");
  // Up at the oldest question stays there and does not wrap round, while Down past the newest one
  // empties the field.
  EXPECT_EQ(key(Qt::Key_Up), "first question");
  EXPECT_EQ(key(Qt::Key_Down), "second question");
  EXPECT_EQ(key(Qt::Key_Down), "");
  // Walking through the questions must neither reorder nor repeat them in the history.
  EXPECT_EQ(s.history(), (std::vector<std::string>{"first question", "second question"}));
}

TEST_F(AnswersTest, KeyboardShortcutsReachTheirActions) {
  Studio& s = make();
  // Emits the signal of the first shortcut with these keys, so the test needs neither an active
  // window nor real key presses. The result is false if the window has no such shortcut, which the
  // callers assert on.
  auto press = [&](const QKeySequence& keys) {
    for (QShortcut* sc : s.findChildren<QShortcut*>()) {
      if (sc->key() == keys) {
        emit sc->activated();
        return true;
      }
    }
    return false;
  };
  // The choice is set before the shortcut is triggered, because the path is asked for while the
  // shortcut's action runs.
  next_choice_ = pack_.string();
  ASSERT_TRUE(press(QKeySequence(Qt::CTRL | Qt::Key_O)));  // choose and open
  settle(s);
  EXPECT_EQ(peek(s).status->text().toStdString(), STATUS_LOADED);
  // The window is shown here so that the check for a hidden window after Ctrl+Q means something.
  s.show();
  ASSERT_TRUE(press(QKeySequence(Qt::CTRL | Qt::Key_L)));
  // Without a window manager the window may never become active, and hasFocus() is then false.
  // s.focusWidget() still names the child that was last given the focus.
  EXPECT_TRUE(peek(s).q->hasFocus() || QApplication::focusWidget() == peek(s).q || s.focusWidget() == peek(s).q);
  peek(s).q->setText("spinlock busy");
  ASSERT_TRUE(press(QKeySequence(Qt::CTRL | Qt::Key_F)));
  settle(s);
  EXPECT_TRUE(has(pane(s), "\u25B8 recall: spinlock busy"));
  ASSERT_TRUE(press(QKeySequence(Qt::Key_F1)));
  EXPECT_TRUE(has(pane(s), HELP_TEXT));
  ASSERT_TRUE(press(QKeySequence(Qt::Key_Escape)));  // nothing to stop: nothing happens
  ASSERT_TRUE(press(QKeySequence(Qt::CTRL | Qt::Key_Q)));
  EXPECT_FALSE(s.isVisible());
}

TEST_F(AnswersTest, ModelChooserListsModelFilesAndRemembersTheChoice) {
  // Both model folders are laid out below the test's home, so models installed on the machine do
  // not get into the list.
  const stdfs::path lms = home_->path() / ".lmstudio" / "models" / "ibm" / "granite";
  stdfs::create_directories(lms);
  vk::gguf_gen::TinyModelOptions o;
  o.name = "Granite tiny";
  vk::gguf_gen::write_tiny_llama_gguf(lms / "granite-tiny.gguf", o);
  stdfs::create_directories(home_->path() / ".ollama" / "models" / "blobs");
  // Ollama keeps its models as blobs without a .gguf ending, so the chooser cannot go by the file
  // extension here.
  vk::gguf_gen::write_tiny_llama_gguf(home_->path() / ".ollama" / "models" / "blobs" / "sha256-aa", o);

  Studio& s = make();
  peek(s).model_btn->click();
  QDialog* dlg = peek(s).model_dialog();
  ASSERT_NE(dlg, nullptr);
  auto* list = dlg->findChild<QListWidget*>("model_list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  // The entry shows the name stored inside the model, "Granite tiny", and not the file name
  // granite-tiny.gguf. The place it was found in comes last, which tells the two equal models
  // apart.
  EXPECT_EQ(list->item(0)->text().toStdString(), "Granite tiny \u00B7 F32 \u00B7 0.5 MB \u00B7 LM Studio");
  EXPECT_TRUE(has(list->item(1)->text().toStdString(), "Ollama"));
  list->setCurrentRow(0);
  auto* url = dlg->findChild<QLineEdit*>("server_url");
  // Nothing is expected to listen on this local port, so the check fails quickly and without a
  // network.
  url->setText("http://127.0.0.1:9/v1");
  dlg->findChild<QPushButton*>("server_check")->click();
  settle(s);
  EXPECT_EQ(dlg->findChild<QLabel*>("server_state")->text().toStdString(), "not reachable at http://127.0.0.1:9/v1");
  dlg->findChild<QPushButton*>("model_use")->click();
  const Json settings = load_config();
  // The model file and the server address are both saved by the one button. The row then names the
  // file, so a chosen file goes before a server.
  EXPECT_EQ(settings[READER_GGUF_KEY], (lms / "granite-tiny.gguf").string());
  EXPECT_EQ(settings[READER_SERVER_KEY], "http://127.0.0.1:9/v1");
  EXPECT_EQ(peek(s).reader_name_lbl->text().toStdString(), reader_row_text("granite-tiny.gguf, on-device"));
  // A new window names the chosen model before any question.
  EXPECT_EQ(peek(make()).reader_name_lbl->text().toStdString(), reader_row_text("granite-tiny.gguf, on-device"));
}

}  // namespace
}  // namespace vk::studio::window_test
