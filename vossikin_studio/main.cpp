// veldmoran-kestrabel [PACK...]: the desktop window. With PACK, that pack is chosen and
// opened at start: a pack given on the command line is the one the user wants open.
// Several packs, or a folder of packs, open together and are searched as one.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "studio.h"
#include "vk/errors.h"
#include "vk/realm/local_library.h"
#include "vk/version.h"

namespace {

using namespace vk::studio;

// The toolkit ends the process itself when it finds no display, so look first.
void require_display() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string chosen = platform ? platform : "";
  const bool needs_x_or_wayland = chosen.empty() || chosen.rfind("xcb", 0) == 0 || chosen.rfind("wayland", 0) == 0;
  if (!needs_x_or_wayland) return;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) return;
  throw vk::Error("no display available: neither DISPLAY nor WAYLAND_DISPLAY is set");
}

constexpr const char* DESCRIPTION = "Veldmoran Kestrabel: read knowledge packs offline.";
constexpr const char* PACK_ARGUMENT =
    "A pack file (.vkn) to open at start; several, or a folder (every .vkn in it), are searched together.";

// --help and --version are answered before the toolkit starts, so that they work without
// a display (as when manual pages are made from them).
std::optional<int> answer_without_display(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;  // what follows is a pack's name
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: veldmoran-kestrabel [OPTIONS] [PACK...]\n%s\n\nArguments:\n  PACK           %s\n\n"
          "Options:\n  -h, --help     print this help and exit\n"
          "  --version      print the version and exit\n",
          DESCRIPTION, PACK_ARGUMENT);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", vk::version_line("veldmoran-kestrabel").c_str());
      return 0;
    }
  }
  return std::nullopt;
}

int run(int& argc, char** argv, std::unique_ptr<QApplication>& app) {
  if (std::optional<int> status = answer_without_display(argc, argv)) return *status;
  require_display();
  app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName("veldmoran-kestrabel");
  QApplication::setApplicationVersion(
      QString::fromUtf8(vk::VERSION.data(), static_cast<qsizetype>(vk::VERSION.size())));
  QApplication::setApplicationDisplayName(APP_TITLE);
  QApplication::setDesktopFileName("veldmoran-kestrabel");
  apply_app_appearance(true);  // before any widget: dark, in the blue colour theme

  QCommandLineParser parser;
  parser.setApplicationDescription(DESCRIPTION);
  parser.addHelpOption();
  parser.addPositionalArgument("pack", PACK_ARGUMENT, "[PACK...]");
  parser.process(*app);
  std::vector<std::string> packs;
  for (const QString& arg : parser.positionalArguments()) {
    const std::string path = arg.toStdString();
    if (!std::filesystem::is_directory(path)) {
      packs.push_back(path);
      continue;
    }
    try {
      for (const auto& pack : vk::realm::packs_in_folder(path)) packs.push_back(pack.string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "veldmoran-kestrabel: %s\n", e.what());
      return 2;
    }
  }

  Studio window;
  if (!packs.empty()) window.open_pack_files(packs);
  window.show();
  return app->exec();
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<QApplication> app;
  int status = EXIT_FAILURE;
  try {
    status = run(argc, argv, app);
  } catch (...) {
    const std::string report = error_report(std::current_exception());
    write_crash_log(report + "\n");
    try {
      if (app) QMessageBox::critical(nullptr, APP_TITLE, QString::fromStdString(crash_message(crash_log_path())));
    } catch (...) {
    }
    std::fprintf(stderr, "veldmoran-kestrabel: %s\n", report.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  // Workers still running are abandoned where they are: the process ends now.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
