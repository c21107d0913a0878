// The desktop window: one main window from which the user chooses and opens a pack,
// asks grounded questions, recalls phrases verbatim, views figures, checks and fetches
// the reader, and asks the hosted service in Online mode.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "key_store.h"
#include "studio_core.h"
#include "studio_shared.h"
#include "vk/stop.h"

class QButtonGroup;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QShowEvent;
class QMenu;
class QPushButton;
class QTextBrowser;
class QVBoxLayout;

namespace vk::studio {

// Text between the libraries' UTF-8 strings and the widgets' QString.
inline QString qt(const std::string& s) { return QString::fromStdString(s); }
inline std::string qs(const QString& s) { return s.toStdString(); }

class Studio;

// A segmented control of two or more segments, one always selected.
class SegmentedControl : public QFrame {
 public:
  SegmentedControl(const std::vector<std::string>& values, QWidget* parent = nullptr);
  std::string value() const;
  // Selects the segment with this value, as a click would (the change callback runs).
  void set(const std::string& value);
  QPushButton* segment(size_t index) const { return buttons_.at(index); }
  std::function<void(const std::string&)> on_change;

 private:
  std::vector<QPushButton*> buttons_;
  QButtonGroup* group_;
};

// What the window reaches outside itself, replaceable for tests.
struct StudioHooks {
  // The file-open dialog, in which several packs may be chosen; nothing when cancelled.
  std::function<std::vector<std::string>(QWidget* parent)> choose_pack_files;
  // The folder dialog of "Add" → a folder of packs; nothing when cancelled.
  std::function<std::optional<std::string>(QWidget* parent)> choose_pack_folder;
  // The desktop's "open with the registered application" / default web browser; false
  // when the desktop did not take it.
  std::function<bool(const QUrl&)> open_url;
  // The model chooser's file dialog for any .gguf; nothing when cancelled.
  std::function<std::optional<std::string>(QWidget* parent)> choose_model_file;
  // The home directory whose model-application folders the chooser lists.
  std::function<std::filesystem::path()> models_home;
  // Reader selection (the first action that needs a reader calls it).
  std::function<std::unique_ptr<vk::llm::Reader>()> load_reader;
  // The reader model download.
  std::function<bool()> reader_installed;
  std::function<std::string()> reader_size_text;
  std::function<std::string(const std::string& api_key, const std::function<void(int64_t, int64_t)>& progress)>
      download_reader;
  // The credential store; the platform's when null.
  std::shared_ptr<KeyStore> key_store;
  // Told of every label change (text and palette name), for tests; may be empty.
  std::function<void(const QLabel*, const std::string& text, const std::string& tone)> label_changed;
  // The first-run dialog is scheduled 500 ms after start unless this is false.
  bool schedule_first_run = true;
};

// Runs `call`; an error escaping it is printed to standard error.
void guarded_call(const std::function<void()>& call);

// The hooks that reach the real desktop, libraries and credential store.
StudioHooks default_hooks();

// The shared fields with the window's hooks, and the way workers post to the UI thread.
// Workers hold this object, never the window, so a worker outliving the window is safe.
class StudioShared : public StudioState, public std::enable_shared_from_this<StudioShared> {
 public:
  explicit StudioShared(StudioHooks hooks) : hooks(std::move(hooks)) {}

  using StudioState::get_reader;
  // The cached reader, made by the hooks' reader selection (`_get_reader`).
  std::shared_ptr<SharedReader> get_reader() { return get_reader(hooks.load_reader); }

  // Runs `call` on the UI thread at the event loop's next turn, in posting order;
  // dropped when the window is gone.
  void post(std::function<void(Studio&)> call);
  void say(std::string text);
  // Arms the Figures button for a document found by Ask or Recall in the pack named
  // `pack` (runs on the worker).
  void note_figures(const std::string& label, const std::string& pack = {});

  StudioHooks hooks;
  QPointer<Studio> window;  // read on the UI thread only
  std::atomic<int> workers{0};
  std::atomic<bool> downloading{false};
};

class Studio : public QMainWindow {
 public:
  explicit Studio(StudioHooks hooks = default_hooks(), QWidget* parent = nullptr);
  ~Studio() override;

  // Chooses a pack as a successful file dialog would.
  void choose_pack(const std::string& path);
  // Chooses several packs, opened together by Open as one library (one: choose_pack).
  void choose_packs(const std::vector<std::string>& paths);
  // Chooses and opens a pack (the command line's PACK, a dropped file, a recent pack).
  void open_pack_file(const std::string& path);
  void open_pack_files(const std::vector<std::string>& paths);
  // Opens packs beside the open ones ("Add"); a pack already open is not opened again.
  void add_pack_files(const std::vector<std::string>& paths);

  bool answering() const { return !live_.empty(); }
  // The questions of this session, oldest first.
  const std::vector<std::string>& history() const { return history_; }
  // Whether the key field holds what the credential store answered (until then the field
  // is read-only and nothing is saved from it).
  bool key_ready() const { return key_ready_; }
  bool dark() const { return dark_; }
  int workers_running() const { return shared_->workers.load(); }
  const std::shared_ptr<StudioShared>& shared() const { return shared_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class StudioShared;      // its posts run on the window
  friend class StudioTestAccess;  // the tests' and the screenshot driver's way in

  // Handlers wired by the layout.
  void _pick_vkn();
  void _open_pack();
  void _ask();
  void _recall();
  void _download_reader();
  void _check_llm();
  void _view_figures();
  void _mode_changed();
  void _toggle_theme();
  void _maybe_first_run();
  void _show_key_dialog();
  void _save_key();
  void _ask_online(const std::string& question);
  // "Add" → packs…: the file dialog; "Add" → a folder of packs…: every .vkn in a folder.
  void _add_packs();
  void _add_folder();
  // Closes one pack of several open ones (its Remove button in the list).
  void _remove_pack(const std::string& path);
  // Stops the answer being written (Stop, Escape); nothing when none is.
  void _stop();
  // Ctrl+O: the file dialog, then Open on the chosen pack.
  void _pick_and_open();
  void _clear();
  void _help();
  // Shows the whole passage behind a source link ("source:ANSWER:INDEX").
  void _show_source(const QUrl& link);
  // The model chooser: list of GGUF files found, a file dialog, the server presets.
  void _choose_model();
  void _check_server(const std::string& base);

  // The list of open packs shown again from the current library (shown with two or more).
  void refresh_pack_list();
  QMenu* recent_menu() const { return recent_menu_; }
  QDialog* model_dialog() const { return model_dialog_; }
  QDialog* key_dialog() const { return key_dialog_; }

  // The pane's live answers: "thinking…" replaced by the text as it streams.
  int begin_live();
  void live_append(int id, const std::string& piece);
  void end_live(int id);
  // `packs`: the pack of each passage, for an answer from several packs (else empty).
  void show_answer(const vk::llm::AnswerRecord& record, const std::vector<std::string>& packs = {});
  void set_busy(bool busy);
  void set_reader_name(const std::string& name);
  void append_linked_sources(int answer_id, const std::vector<std::string>& sources,
                             const std::vector<std::string>& packs = {});
  // `pack`: the hit's pack, named in the line when several packs are open.
  void append_recall_line(const vk::shard::RecallHit& hit, const std::string& pack = {});

  void _say(const std::string& text);
  void _bg(std::function<void()> work);
  void ui(std::function<void()> call);
  // A label's text and palette colour, set together.
  void set_label(QLabel* label, const std::string& text, const char* tone);

  // The layout, one band of the window at a time, top to bottom.
  void build_layout();
  void build_header(QWidget* root_widget, QVBoxLayout* root);
  void build_pack_row(QWidget* root_widget, QVBoxLayout* root);
  void build_packs_band(QWidget* root_widget, QVBoxLayout* root);
  void build_reader_row(QWidget* root_widget, QVBoxLayout* root);
  void build_mode_row(QWidget* root_widget, QVBoxLayout* root);
  void build_question_row(QWidget* root_widget, QVBoxLayout* root);
  void build_passages_row(QWidget* root_widget, QVBoxLayout* root);
  void build_output_pane(QWidget* root_widget, QVBoxLayout* root);
  void connect_handlers();
  void apply_theme();
  // Asks the credential store for the key (at once when it answers at once, else after
  // the window shows) and fills the key field from its answer.
  void start_key_fill();
  void fill_key_field(const KeyReading& reading);
  void mark_welcome_seen();
  std::string key_text() const;
  std::string question_text() const;
  // Wraps a handler so that an error escaping it is printed to standard error.
  std::function<void()> guarded(void (Studio::*handler)());

  void add_shortcuts();
  void fill_recent_menu();
  void remember_pack(const std::string& path);
  void history_step(int direction);

  // Fields and widgets.
  std::optional<std::string> vkn;  // the chosen pack (the first, when several were chosen)
  std::vector<std::string> vkns;   // every chosen pack
  std::string f_serif, f_sans, f_mono;
  QPushButton* theme_btn = nullptr;
  QPushButton* pack_btn = nullptr;
  QLabel* vkn_lbl = nullptr;
  QPushButton* open_btn = nullptr;
  QLabel* status = nullptr;
  QPushButton* get_reader_btn = nullptr;
  QPushButton* check_btn = nullptr;
  QPushButton* model_btn = nullptr;
  QLabel* reader_name_lbl = nullptr;
  QLabel* llm_lbl = nullptr;
  QPushButton* recent_btn = nullptr;
  QPushButton* add_btn = nullptr;
  QMenu* add_menu = nullptr;
  QWidget* packs_band = nullptr;  // the open packs, shown when there are two or more
  QListWidget* packs_list = nullptr;
  SegmentedControl* mode = nullptr;
  QLineEdit* apikey = nullptr;
  QLabel* mode_hint = nullptr;
  QLineEdit* q = nullptr;
  QPushButton* ask_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  SegmentedControl* passages = nullptr;  // the ranking Ask uses, remembered in the settings
  QPushButton* recall_btn = nullptr;
  QPushButton* fig_btn = nullptr;
  QPushButton* clear_btn = nullptr;
  QTextBrowser* out = nullptr;

  struct LiveAnswer {
    int start = 0, end = 0;  // document positions of the live text (end before its line break)
    bool got_text = false;
  };
  std::map<int, LiveAnswer> live_;
  int next_live_ = 1;
  std::shared_ptr<vk::StopSignal> stop_;
  struct AnsweredPassages {
    std::vector<vk::llm::Passage> passages;
    std::vector<std::string> packs;  // the pack of each, when several packs answered
  };
  std::vector<AnsweredPassages> answered_passages_;  // behind the source links
  bool key_ready_ = false;
  bool key_fill_started_ = false;
  bool first_run_due_ = false;  // its time came before the key store answered
  std::vector<std::string> history_;
  size_t history_pos_ = 0;
  QMenu* recent_menu_ = nullptr;
  QPointer<QDialog> model_dialog_;

  std::shared_ptr<StudioShared> shared_;
  std::shared_ptr<KeyStore> keys_;
  bool dark_ = true;
  QPointer<QDialog> key_dialog_;
};

// The application-wide appearance: style and palette of the colour theme, dark or light.
void apply_app_appearance(bool dark);

// The window's icon file, looked up beside the program.
std::string icon_path();

}  // namespace vk::studio
