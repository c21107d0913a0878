// studio_shots OUTPUT_DIR PACK QUESTION PHRASE [LIBRARY_PACK...]: drives the real window on a display (the
// X server that scripts/screenshot starts), chooses and opens PACK, asks QUESTION,
// recalls PHRASE, and saves what the screen shows: kestrabel-dark.png,
// kestrabel-light.png and kestrabel-first-run.png. With VK_SHOTS_READER_URL it then asks
// again through that server and saves kestrabel-streaming.png while the answer streams
// and kestrabel-source.png with the answer's first source opened. With LIBRARY_PACKs it
// opens them together, asks and recalls over them (kestrabel-library.png), and shows the
// file dialog in the light appearance (kestrabel-light-dialog.png).
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "studio.h"
#include "vk/llm/load_reader.h"
#include "vk/testing/studio/studio_test_access.h"

namespace {

using vk::studio::Studio;

bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void pause(int ms) {
  wait_until([] { return false; }, ms);
}

bool settle(Studio& s) {
  const bool done = wait_until([&] { return s.workers_running() == 0; }, 600000);
  pause(300);
  return done;
}

// What the X server shows in the window's frame.
bool save_window(const QWidget& w, const QString& path) {
  const QRect frame = w.frameGeometry();
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  if (!shot.save(path, "PNG")) {
    std::fprintf(stderr, "studio_shots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: studio_shots OUTPUT_DIR PACK QUESTION PHRASE [LIBRARY_PACK...]\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("veldmoran-kestrabel");
  vk::studio::apply_app_appearance(true);
  const QString out = QString::fromLocal8Bit(argv[1]);

  vk::studio::StudioHooks hooks = vk::studio::default_hooks();
  hooks.schedule_first_run = false;
  hooks.key_store = std::make_shared<vk::studio::MemoryKeyStore>();
  hooks.open_url = [](const QUrl&) { return false; };  // no viewer or browser on the test display
  // The model runtime lies beside the programs in bin/, not beside this tool.
  const std::filesystem::path bin =
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "bin";
  hooks.load_reader = [bin] {
    vk::llm::RuntimeSettings runtime;
    runtime.dir = bin;
    vk::llm::ReaderChoice choice;
    choice.runtime = runtime;
    choice.server = vk::studio::string_setting(vk::studio::load_config(), vk::studio::READER_SERVER_KEY);
    return vk::llm::load_chosen_reader(choice);
  };
  Studio window(hooks);
  window.move(20, 20);
  window.show();
  pause(500);

  window.choose_pack(argv[2]);
  peek(window).open_btn->click();
  if (!settle(window)) return 1;
  peek(window).q->setText(QString::fromLocal8Bit(argv[3]));
  peek(window).ask_btn->click();
  if (!settle(window)) return 1;
  peek(window).q->setText(QString::fromLocal8Bit(argv[4]));
  peek(window).recall_btn->click();
  if (!settle(window)) return 1;
  peek(window).check_btn->click();
  if (!settle(window)) return 1;

  bool ok = save_window(window, out + "/kestrabel-dark.png");
  peek(window).theme_btn->click();
  pause(400);
  ok = save_window(window, out + "/kestrabel-light.png") && ok;
  peek(window).theme_btn->click();
  pause(400);

  peek(window)._show_key_dialog();
  pause(600);
  ok = save_window(window, out + "/kestrabel-first-run.png") && ok;
  if (QDialog* d = peek(window).key_dialog()) d->close();
  pause(300);

  const char* server = std::getenv("VK_SHOTS_READER_URL");
  if (!server || !*server) return ok ? 0 : 1;
  vk::studio::update_config(vk::studio::READER_SERVER_KEY, vk::json::Json(server));
  window.shared()->drop_reader();
  peek(window)._clear();
  peek(window).q->setText(QString::fromLocal8Bit(argv[3]));
  peek(window).ask_btn->click();
  // Mid-answer: the live text has replaced "thinking…" and is still growing.
  wait_until([&] { return peek(window).out->toPlainText().count(' ') > 40; }, 30000);
  ok = save_window(window, out + "/kestrabel-streaming.png") && ok;
  if (!settle(window)) return 1;
  peek(window).out->anchorClicked(QUrl("source:0:0"));
  if (!settle(window)) return 1;
  pause(300);
  ok = save_window(window, out + "/kestrabel-source.png") && ok;
  if (argc == 5) return ok ? 0 : 1;

  std::vector<std::string> library(argv + 5, argv + argc);
  peek(window)._clear();
  window.open_pack_files(library);
  if (!settle(window)) return 1;
  peek(window).q->setText("How does a spinlock interact with the scheduler?");
  peek(window).ask_btn->click();
  if (!settle(window)) return 1;
  peek(window).q->setText("spinlock");
  peek(window).recall_btn->click();
  if (!settle(window)) return 1;
  ok = save_window(window, out + "/kestrabel-library.png") && ok;

  // The toolkit's own file dialog (as on a desktop without a portal) in the light appearance.
  peek(window).theme_btn->click();
  pause(300);
  QFileDialog dialog(&window, "Open a pack",
                     QString::fromStdString(std::filesystem::path(library.front()).parent_path().string()),
                     "Vossikin (*.vkn)");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.show();
  dialog.move(window.pos() + QPoint(120, 120));
  pause(600);
  ok = save_window(dialog, out + "/kestrabel-light-dialog.png") && ok;
  dialog.close();
  return ok ? 0 : 1;
}
