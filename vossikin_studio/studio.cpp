// The window's shell: layout, palette and theme, settings and key keeping, the
// first-run dialog, the output pane, workers and posting to the UI thread.
#include "studio.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleFactory>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vk/environment.h"
#include "vk/fs.h"
#include "vk/llm/embedded_llm.h"
#include "vk/llm/reader.h"
#include "vk/text.h"

namespace vk::studio {

// ---- Mode control -------------------------------------------------------------------------

SegmentedControl::SegmentedControl(const std::vector<std::string>& values, QWidget* parent)
    : QFrame(parent), group_(new QButtonGroup(this)) {
  setObjectName("mode");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  group_->setExclusive(true);
  for (const auto& value : values) {
    auto* b = new QPushButton(QString::fromStdString(value), this);
    b->setCheckable(true);
    b->setProperty("segment", true);
    b->setCursor(Qt::PointingHandCursor);
    group_->addButton(b);
    row->addWidget(b);
    buttons_.push_back(b);
  }
  // Checking a button from code does not emit buttonClicked, so the starting choice is not
  // reported to on_change.
  if (!buttons_.empty()) buttons_.front()->setChecked(true);
  QObject::connect(group_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* b) {
    if (on_change) on_change(b->text().toStdString());
  });
}

std::string SegmentedControl::value() const {
  // The exclusive group keeps one button checked once there is one, so "" comes back only from a
  // control built with no values.
  auto* b = group_->checkedButton();
  return b ? b->text().toStdString() : std::string();
}

void SegmentedControl::set(const std::string& value) {
  for (auto* b : buttons_) {
    if (b->text().toStdString() == value) {
      // click() takes the same path as the user's own click, so on_change runs, even when this
      // segment was already checked. A value that matches no button changes nothing.
      b->click();
      return;
    }
  }
}

// ---- Shared fields --------------------------------------------------------------------------

void StudioShared::post(std::function<void(Studio&)> call) {
  QCoreApplication* app = QCoreApplication::instance();
  // With no application object there is no event loop to run the call, so it is dropped.
  if (!app) return;
  // The queued call runs on the application object's thread, which lets workers call this, and in
  // a later turn of the loop even when the caller is already there. `self` keeps the shared fields
  // alive until then.
  QMetaObject::invokeMethod(
      app,
      [self = shared_from_this(), call = std::move(call)]() {
        // The window is looked up when the call runs, not when it is posted, so a call that
        // arrives after the window has gone does nothing.
        Studio* w = self->window.data();
        if (!w) return;
        // Qt does not support exceptions passing through its event loop, so a failing call is
        // reported and ends here.
        try {
          call(*w);
        } catch (...) {
          std::fprintf(stderr, "%s\n", error_report(std::current_exception()).c_str());
        }
      },
      Qt::QueuedConnection);
}

void StudioShared::say(std::string text) {
  post([text = std::move(text)](Studio& s) { s._say(text); });
}

// ---- Window ---------------------------------------------------------------------------------

namespace {

QLabel* make_label(const std::string& text, const char* tone, QWidget* parent) {
  auto* l = new QLabel(qt(text), parent);
  l->setProperty("tone", tone);
  return l;
}

QPushButton* make_button(const std::string& text, int width, const char* fill, const char* ink, QWidget* parent) {
  // Qt reads a single ampersand in a button's text as a shortcut marker, so "Q&A" is passed on as
  // "Q&&A" and shows as "Q&A".
  auto* b = new QPushButton(QString::fromStdString(text).replace('&', "&&"), parent);  // no mnemonics
  b->setFixedWidth(width);
  b->setProperty("fill", fill);
  if (ink) b->setProperty("ink", ink);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

void add(QBoxLayout* row, QWidget* w, int left, int right) {
  if (left) row->addSpacing(left);
  row->addWidget(w, 0, Qt::AlignVCenter);
  if (right) row->addSpacing(right);
}

// A band of the window: `band` placed with its outer margins.
void add_band(QVBoxLayout* root, QWidget* band, int x_left, int top, int x_right, int bottom, int stretch = 0) {
  auto* wrap = new QHBoxLayout();
  wrap->setContentsMargins(x_left, top, x_right, bottom);
  wrap->addWidget(band);
  root->addLayout(wrap, stretch);
}

std::optional<std::vector<std::string>> installed_families() {
  const QStringList families = QFontDatabase::families();
  // An empty font database gives nullopt, not an empty list, so brand_font can tell that nothing
  // is known from a list that lacks its font.
  if (families.isEmpty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(families.size());
  for (const auto& f : families) out.push_back(qs(f));
  return out;
}

// Sizes are taken as pixels: at the stated sizes in points the texts overflow the fixed
// 540-pixel dialog and the 1040-pixel rows on a 96 dpi screen.
QFont font_of(const std::string& family, int size, bool bold = false, QFont::StyleHint hint = QFont::SansSerif) {
  QFont f(qt(family));
  // The hint guides Qt's choice of a substitute when the family is not installed.
  f.setStyleHint(hint);
  f.setPixelSize(size);
  f.setBold(bold);
  return f;
}

// What the reader row names before any reader is chosen: the model file that would load,
// else the chosen server.
std::string initial_reader_name() {
  const Json settings = load_config();
  std::optional<std::filesystem::path> chosen;
  if (auto gguf = string_setting(settings, READER_GGUF_KEY)) chosen = *gguf;
  // The resolver is asked even when the settings name no file, and a model it finds wins over a
  // configured server. A path ending in small.gguf is shown as "small.gguf, on-device".
  if (auto path = vk::llm::_resolve_gguf(chosen)) return path->filename().string() + ", on-device";
  if (auto server = string_setting(settings, READER_SERVER_KEY)) return "server at " + *server;
  return NO_MODEL_CHOSEN;
}

}  // namespace

Studio::Studio(StudioHooks hooks, QWidget* parent)
    : QMainWindow(parent), shared_(std::make_shared<StudioShared>(std::move(hooks))) {
  // Set before the rest of the window is built, because StudioShared::post drops its call while
  // there is no window.
  shared_->window = this;
  // A store given through the hooks replaces the platform's.
  keys_ = shared_->hooks.key_store ? shared_->hooks.key_store : std::shared_ptr<KeyStore>(make_system_key_store());

  setWindowTitle(APP_TITLE);
  resize(1060, 800);
  setMinimumSize(1040, 640);
  // The icon is optional, so a missing file or an error leaves the window without one. A QIcon
  // made from a file that does not exist may still be non-null, hence the second test on its
  // sizes.
  try {
    QIcon icon(qt(icon_path()));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) setWindowIcon(icon);
  } catch (...) {
  }

  // The families must be settled before build_layout, which sets fonts by these names, and before
  // apply_theme, which passes them to the style sheet.
  const auto families = installed_families();
  f_serif = brand_font("Crimson Pro", "Georgia", families);
  f_sans = brand_font("Inter", "Segoe UI", families);
  f_mono = brand_font("JetBrains Mono", "Consolas", families);

  setFont(font_of(f_sans, 13));  // every widget without a font of its own
  build_layout();
  apply_theme();
  // The hint needs the output pane, which exists only after build_layout.
  _say(STARTUP_HINT);
  // A credential store that may keep the window waiting (a locked keyring asks its user)
  // is asked once the window shows; one that answers at once fills the field now.
  if (!keys_->slow()) start_key_fill();
  // If the store has not answered after this half second, _maybe_first_run only marks itself as
  // due and fill_key_field calls it again.
  if (shared_->hooks.schedule_first_run) QTimer::singleShot(500, this, guarded(&Studio::_maybe_first_run));
}

Studio::~Studio() {
  // With the filter off, a focus change during teardown can no longer run _save_key.
  if (apikey) apikey->removeEventFilter(this);
  // The dialog's handlers capture this window, so the dialog goes while the window's members still
  // exist and is not left to the base class's clean-up of children.
  if (key_dialog_) delete key_dialog_.data();
  shared_->remove_figure_dirs();
}

// A window can be shown more than once, and the flag keeps the key to a single reading. With a
// store that answers at once, the constructor has already set it.
void Studio::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // After this turn of the event loop, so that the window is drawn first.
  if (!key_fill_started_) QTimer::singleShot(0, this, [this] { start_key_fill(); });
}

void guarded_call(const std::function<void()>& call) {
  // For handlers that are not plain methods without arguments, which guarded() cannot wrap. An
  // exception is written to standard error and the action ends there, so it does not enter Qt's
  // event loop.
  try {
    call();
  } catch (...) {
    std::fprintf(stderr, "%s\n", error_report(std::current_exception()).c_str());
  }
}

std::function<void()> Studio::guarded(void (Studio::*handler)()) {
  // The closure holds a bare `this`, so it may be called only while the window lives. Connections
  // made with the window as context object keep to that, since they end with it.
  return [this, handler] {
    try {
      (this->*handler)();
    } catch (...) {
      std::fprintf(stderr, "%s\n", error_report(std::current_exception()).c_str());
    }
  };
}

void Studio::build_layout() {
  auto* root_widget = new QWidget(this);
  root_widget->setObjectName("root");
  setCentralWidget(root_widget);
  auto* root = new QVBoxLayout(root_widget);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The order of these calls is the order of the bands from top to bottom.
  build_header(root_widget, root);
  build_pack_row(root_widget, root);
  build_packs_band(root_widget, root);
  build_reader_row(root_widget, root);
  build_mode_row(root_widget, root);
  build_question_row(root_widget, root);
  build_passages_row(root_widget, root);
  build_output_pane(root_widget, root);
  // Comes last because it uses the widgets that the calls above create.
  connect_handlers();
}

// The header: the title and subtitle at the left, the theme button at the top right.
void Studio::build_header(QWidget* root_widget, QVBoxLayout* root) {
  auto* header = new QWidget(root_widget);
  header->setObjectName("header");
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(0, 0, 0, 0);
  auto* left = new QVBoxLayout();
  left->setSpacing(0);
  auto* title = make_label(HEADER_TITLE, "ACCENT", header);
  title->setObjectName("title");
  title->setFont(font_of(f_serif, 25, true, QFont::Serif));
  auto* subtitle = make_label(HEADER_SUBTITLE, "DIM", header);
  subtitle->setObjectName("subtitle");
  subtitle->setFont(font_of(f_sans, 12));
  left->addWidget(title, 0, Qt::AlignLeft);
  left->addSpacing(2);
  left->addWidget(subtitle, 0, Qt::AlignLeft);
  header_row->addLayout(left);
  header_row->setAlignment(left, Qt::AlignVCenter);
  header_row->addStretch(1);
  theme_btn = make_button(THEME_TO_LIGHT, 92, "PANEL", "TEXT", header);
  theme_btn->setObjectName("theme_btn");
  header_row->addWidget(theme_btn, 0, Qt::AlignTop | Qt::AlignRight);
  add_band(root, header, 18, 14, 18, 2);
}

// The pack row: choosing and opening packs, the status, Add and Recent.
void Studio::build_pack_row(QWidget* root_widget, QVBoxLayout* root) {
  auto* pack_row = new QFrame(root_widget);
  pack_row->setObjectName("pack_row");
  auto* pr = new QHBoxLayout(pack_row);
  pr->setContentsMargins(0, 8, 0, 8);
  pr->setSpacing(0);
  pack_btn = make_button(PACK_BUTTON, 110, "ACCENT", nullptr, pack_row);
  add(pr, pack_btn, 6, 6);
  vkn_lbl = make_label(NO_PACK, "DIM", pack_row);
  vkn_lbl->setFixedWidth(200);
  vkn_lbl->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  add(pr, vkn_lbl, 0, 0);
  open_btn = make_button(OPEN_BUTTON, 90, "GREEN", "ON_GREEN", pack_row);
  add(pr, open_btn, 6, 6);
  status = make_label(STATUS_NOT_LOADED, "GOLD", pack_row);
  status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  add(pr, status, 0, 0);
  pr->addStretch(1);
  add_btn = make_button(ADD_BUTTON, 70, "ACCENT", nullptr, pack_row);
  add_btn->setObjectName("add_btn");
  add_menu = new QMenu(add_btn);
  add_btn->setMenu(add_menu);
  // The two actions are kept in no member, so they are connected here and not in connect_handlers.
  connect(add_menu->addAction(qt(ADD_PACKS_ITEM)), &QAction::triggered, this, guarded(&Studio::_add_packs));
  connect(add_menu->addAction(qt(ADD_FOLDER_ITEM)), &QAction::triggered, this, guarded(&Studio::_add_folder));
  add(pr, add_btn, 6, 0);
  recent_btn = make_button(RECENT_BUTTON, 90, "PANEL", "TEXT", pack_row);
  recent_btn->setObjectName("recent_btn");
  // Left empty here; fill_recent_menu adds the entries from the settings and enables or disables
  // the button.
  recent_menu_ = new QMenu(recent_btn);
  recent_btn->setMenu(recent_menu_);
  add(pr, recent_btn, 6, 6);
  add_band(root, pack_row, 14, 10, 14, 10);
}

// The open packs, when several are searched together (hidden with one).
void Studio::build_packs_band(QWidget* root_widget, QVBoxLayout* root) {
  packs_band = new QFrame(root_widget);
  packs_band->setObjectName("packs_band");
  auto* lr = new QHBoxLayout(packs_band);
  lr->setContentsMargins(0, 0, 0, 0);
  lr->setSpacing(0);
  add(lr, make_label(PACKS_CAPTION, "DIM", packs_band), 8, 8);
  packs_list = new QListWidget(packs_band);
  packs_list->setObjectName("packs_list");
  packs_list->setSelectionMode(QAbstractItemView::NoSelection);
  lr->addWidget(packs_list, 1);
  // While the frame is hidden its wrapping layout counts as empty, so the band takes no room, its
  // 8-pixel bottom margin included.
  packs_band->hide();
  add_band(root, packs_band, 14, 0, 14, 8);
}

// The reader row: the reader's name, Model…, Get reader, Check and the reader label.
void Studio::build_reader_row(QWidget* root_widget, QVBoxLayout* root) {
  auto* reader_row = new QFrame(root_widget);
  reader_row->setObjectName("reader_row");
  auto* rr = new QHBoxLayout(reader_row);
  rr->setContentsMargins(0, 6, 0, 6);
  rr->setSpacing(0);
  add(rr, make_label(READER_CAPTION, "DIM", reader_row), 8, 8);
  reader_name_lbl = make_label(reader_row_text(initial_reader_name()), "TEXT", reader_row);
  reader_name_lbl->setObjectName("reader_name");
  reader_name_lbl->setMaximumWidth(380);  // a long server URL must not push the controls away
  add(rr, reader_name_lbl, 4, 4);
  model_btn = make_button(MODEL_BUTTON, 80, "ACCENT", nullptr, reader_row);
  model_btn->setObjectName("model_btn");
  add(rr, model_btn, 8, 2);
  get_reader_btn = make_button(GET_READER_BUTTON, 95, "ACCENT", nullptr, reader_row);
  add(rr, get_reader_btn, 12, 2);
  check_btn = make_button(CHECK_BUTTON, 70, "ACCENT", nullptr, reader_row);
  add(rr, check_btn, 4, 4);
  llm_lbl = make_label(READER_IDLE, "DIM", reader_row);
  add(rr, llm_lbl, 8, 8);
  rr->addStretch(1);
  add_band(root, reader_row, 14, 0, 14, 8);
}

// The mode row: Offline or Online, the key field and the mode hint.
void Studio::build_mode_row(QWidget* root_widget, QVBoxLayout* root) {
  auto* mode_row = new QFrame(root_widget);
  mode_row->setObjectName("mode_row");
  auto* mr = new QHBoxLayout(mode_row);
  mr->setContentsMargins(0, 6, 0, 6);
  mr->setSpacing(0);
  add(mr, make_label(MODE_CAPTION, "DIM", mode_row), 8, 8);
  // SegmentedControl checks its first value, so the window starts offline, in agreement with
  // OFFLINE_HINT below.
  mode = new SegmentedControl({MODE_OFFLINE, MODE_ONLINE}, mode_row);
  add(mr, mode, 4, 4);
  add(mr, make_label(KEY_CAPTION, "DIM", mode_row), 16, 4);
  apikey = new QLineEdit(mode_row);
  apikey->setObjectName("apikey");
  apikey->setFixedWidth(270);
  apikey->setEchoMode(QLineEdit::Password);
  apikey->setPlaceholderText(qt(key_field_placeholder()));
  add(mr, apikey, 4, 4);
  mode_hint = make_label(OFFLINE_HINT, "DIM", mode_row);
  mode_hint->setObjectName("mode_hint");
  mode_hint->setWordWrap(true);  // the online hint is longer than the room left in the row
  mode_hint->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  add(mr, mode_hint, 12, 12);
  add_band(root, mode_row, 14, 0, 14, 8);
}

// The question row: the question field, Ask, Stop, Recall, Figures and Clear.
void Studio::build_question_row(QWidget* root_widget, QVBoxLayout* root) {
  auto* question_row = new QWidget(root_widget);
  question_row->setObjectName("question_row");
  auto* qr = new QHBoxLayout(question_row);
  qr->setContentsMargins(0, 0, 0, 0);
  qr->setSpacing(0);
  // The field takes the room the row's controls leave (620 pixels when it has them), so
  // that a control more still fits the window's width.
  q = new QLineEdit(question_row);
  q->setObjectName("q");
  q->setMinimumWidth(320);
  q->setMaximumWidth(620);
  q->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  q->setPlaceholderText(QUESTION_PLACEHOLDER);
  qr->addSpacing(4);
  // The stretch of 10 against 1 for the row's end gives nearly all the spare width to the field
  // until it reaches its maximum of 620; the rest then goes to the end.
  qr->addWidget(q, 10, Qt::AlignVCenter);
  qr->addSpacing(4);
  ask_btn = make_button(ASK_BUTTON, 130, "GREEN", "ON_GREEN", question_row);
  add(qr, ask_btn, 4, 4);
  stop_btn = make_button(STOP_BUTTON, 70, "RED", "ON_GREEN", question_row);
  stop_btn->setObjectName("stop_btn");
  stop_btn->setEnabled(false);
  add(qr, stop_btn, 4, 4);
  recall_btn = make_button(RECALL_BUTTON, 140, "ACCENT", nullptr, question_row);
  add(qr, recall_btn, 4, 4);
  fig_btn = make_button(FIGURES_BUTTON, 90, "GOLD", "ON_GOLD", question_row);
  fig_btn->setEnabled(false);
  add(qr, fig_btn, 4, 4);
  qr->addStretch(1);
  clear_btn = make_button(CLEAR_BUTTON, 64, "PANEL", "TEXT", question_row);
  clear_btn->setObjectName("clear_btn");
  add(qr, clear_btn, 4, 4);
  add_band(root, question_row, 14, 0, 14, 0);
}

// How Ask ranks its passages, right under Ask (the question row has no room left).
void Studio::build_passages_row(QWidget* root_widget, QVBoxLayout* root) {
  auto* passages_row = new QWidget(root_widget);
  passages_row->setObjectName("passages_row");
  auto* ranking_layout = new QHBoxLayout(passages_row);
  ranking_layout->setContentsMargins(0, 4, 0, 0);
  ranking_layout->setSpacing(0);
  add(ranking_layout, make_label(PASSAGES_CAPTION, "DIM", passages_row), 8, 4);
  passages = new SegmentedControl({PASSAGES_KEYWORD, PASSAGES_BEST}, passages_row);
  passages->setObjectName("passages");
  // set() clicks the button, and on_change is still empty at this point, so restoring the saved
  // choice does not write it back to the settings. connect_handlers must therefore come later.
  passages->set(passages_choice(passages_ranking(load_config())));
  add(ranking_layout, passages, 0, 4);
  ranking_layout->addStretch(1);
  add_band(root, passages_row, 14, 0, 14, 0);
}

// The output pane, taking the room that is left.
void Studio::build_output_pane(QWidget* root_widget, QVBoxLayout* root) {
  out = new QTextBrowser(root_widget);
  out->setObjectName("out");
  // With link opening off, a click only emits anchorClicked, which connect_handlers passes to
  // _show_source; otherwise the browser would load the link in place of the output.
  out->setOpenLinks(false);  // source links are ours to show
  out->setReadOnly(false);   // as before: the pane may be typed into
  // An undo history would grow with each text that is added.
  out->setUndoRedoEnabled(false);
  out->setFont(font_of(f_mono, 12, false, QFont::Monospace));
  out->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // This is the one band with a stretch, so all spare height goes to the pane.
  add_band(root, out, 14, 12, 14, 12, 1);
}

// The handlers of the widgets, shortcuts, drops and the recent packs.
void Studio::connect_handlers() {
  connect(theme_btn, &QPushButton::clicked, this, guarded(&Studio::_toggle_theme));
  connect(pack_btn, &QPushButton::clicked, this, guarded(&Studio::_pick_vkn));
  connect(open_btn, &QPushButton::clicked, this, guarded(&Studio::_open_pack));
  connect(get_reader_btn, &QPushButton::clicked, this, guarded(&Studio::_download_reader));
  connect(check_btn, &QPushButton::clicked, this, guarded(&Studio::_check_llm));
  connect(ask_btn, &QPushButton::clicked, this, guarded(&Studio::_ask));
  connect(recall_btn, &QPushButton::clicked, this, guarded(&Studio::_recall));
  connect(fig_btn, &QPushButton::clicked, this, guarded(&Studio::_view_figures));
  connect(stop_btn, &QPushButton::clicked, this, guarded(&Studio::_stop));
  // The settings keep the ranking's own name, not the button's label. build_passages_row turns it
  // back into a label through passages_ranking and passages_choice.
  passages->on_change = [](const std::string& choice) {
    update_config(PASSAGES_KEY, Json(std::string(vk::realm::ranking_name(ranking_of_choice(choice)))));
  };
  connect(clear_btn, &QPushButton::clicked, this, guarded(&Studio::_clear));
  connect(model_btn, &QPushButton::clicked, this, guarded(&Studio::_choose_model));
  // Caught by hand because guarded() takes only handlers without an argument, and this one needs
  // the link.
  connect(out, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    try {
      _show_source(link);
    } catch (...) {
      std::fprintf(stderr, "%s\n", error_report(std::current_exception()).c_str());
    }
  });
  // Sends the field's key presses through eventFilter, which uses Up and Down to step through
  // earlier questions.
  q->installEventFilter(this);
  setAcceptDrops(true);
  add_shortcuts();
  fill_recent_menu();
  connect(q, &QLineEdit::returnPressed, this, guarded(&Studio::_ask));
  connect(apikey, &QLineEdit::returnPressed, this, guarded(&Studio::_save_key));
  apikey->installEventFilter(this);
  // The guarded closure takes no argument while on_change passes the chosen value, so the lambda
  // below drops it; the handler can ask the control itself.
  auto mode_changed = guarded(&Studio::_mode_changed);
  mode->on_change = [mode_changed](const std::string&) { mode_changed(); };
}

bool Studio::eventFilter(QObject* watched, QEvent* event) {
  // Leaving the field saves the key. The event is not consumed: it goes on to the base class below
  // and then to the field, which needs it to update its own focus state.
  if (watched == apikey && event->type() == QEvent::FocusOut) guarded (&Studio::_save_key)();
  if (watched == q && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      history_step(key == Qt::Key_Up ? -1 : 1);
      // Returning true consumes the key press, so the field does not handle the arrow as well.
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void Studio::add_shortcuts() {
  auto bind = [this](const QKeySequence& keys, void (Studio::*handler)()) {
    auto* sc = new QShortcut(keys, this);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, guarded(handler));
  };
  bind(QKeySequence(Qt::CTRL | Qt::Key_O), &Studio::_pick_and_open);
  bind(QKeySequence(Qt::CTRL | Qt::Key_F), &Studio::_recall);
  // The shortcut does not go through stop_btn, so _stop can be called while that button is
  // disabled and nothing is running.
  bind(QKeySequence(Qt::Key_Escape), &Studio::_stop);
  bind(QKeySequence(Qt::Key_F1), &Studio::_help);
  auto* focus = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
  connect(focus, &QShortcut::activated, this, [this] {
    q->setFocus(Qt::ShortcutFocusReason);
    q->selectAll();
  });
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, &QWidget::close);
}

void Studio::history_step(int direction) {
  if (history_.empty()) return;
  // The position runs from 0, the oldest question, to history_.size(), which stands for an empty
  // field after the newest. With three questions and the position at 3, Up shows number 2, two
  // more reach 0 and a further one stays there; Down from 2 returns to 3 and clears the field.
  // Text that was typed but not asked is overwritten.
  if (direction < 0 && history_pos_ > 0) --history_pos_;
  if (direction > 0 && history_pos_ < history_.size()) ++history_pos_;
  q->setText(history_pos_ < history_.size() ? qt(history_[history_pos_]) : QString());
}

// ---- Drag and drop, recent packs ----------------------------------------------------------------

namespace {
// The .vkn files among the dropped ones, in their order.
std::vector<std::string> dropped_packs(const QMimeData* data) {
  std::vector<std::string> packs;
  if (!data || !data->hasUrls()) return packs;
  for (const QUrl& url : data->urls()) {
    // Remote links and other file types are passed over, while the ending matches in either case,
    // so PACK.VKN counts too.
    if (url.isLocalFile() && url.toLocalFile().endsWith(".vkn", Qt::CaseInsensitive))
      packs.push_back(url.toLocalFile().toStdString());
  }
  return packs;
}
}  // namespace

void Studio::dragEnterEvent(QDragEnterEvent* event) {
  // One pack among the dragged files is enough to accept. Without this acceptance Qt sends no drop
  // event to the window.
  if (!dropped_packs(event->mimeData()).empty()) event->acceptProposedAction();
}

void Studio::dropEvent(QDropEvent* event) {
  // The list is made again from the drop's own data, so a mixed drop opens its packs and leaves
  // out the other files.
  const auto paths = dropped_packs(event->mimeData());
  if (paths.empty()) return;
  event->acceptProposedAction();
  guarded_call([this, &paths] { open_pack_files(paths); });
}

void Studio::fill_recent_menu() {
  // The menu is rebuilt whole from the settings, so it must be filled again after each change to
  // them, as remember_pack does.
  recent_menu_->clear();
  const auto packs = recent_packs(load_config());
  for (const auto& path : packs) {
    QAction* a = recent_menu_->addAction(qt(path));
    // The handler holds its own copy of the path, because the loop's variable is gone by the time
    // the entry is chosen.
    connect(a, &QAction::triggered, this, [this, path] { guarded_call([this, &path] { open_pack_file(path); }); });
  }
  // Disabled when there are no entries, so that the button cannot open an empty menu.
  recent_btn->setEnabled(!packs.empty());
}

void Studio::remember_pack(const std::string& path) {
  // An absolute path still leads to the pack when the program is next started from another
  // directory. The settings must be written before the menu is filled, since it is read back from
  // them.
  update_config(RECENT_PACKS_KEY, Json(with_recent_pack(load_config(), absolute_pack_path(path))));
  fill_recent_menu();
}

// ---- Appearance -------------------------------------------------------------------------------

void apply_app_appearance(bool dark) {
  // The colour theme: Fusion with a blue accent, in the appearance's warm ground colours.
  // The style is set once: setting it again re-polishes every widget and drops fonts.
  if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0)
    if (auto* style = QStyleFactory::create("Fusion")) QApplication::setStyle(style);
  auto col = [dark](const ColourPair& p) { return QColor(p.pick(dark)); };
  QPalette pal;
  pal.setColor(QPalette::Window, col(BG));
  pal.setColor(QPalette::WindowText, col(TEXT));
  pal.setColor(QPalette::Base, col(ELEV));
  pal.setColor(QPalette::AlternateBase, col(PANEL));
  pal.setColor(QPalette::Text, col(TEXT));
  pal.setColor(QPalette::PlaceholderText, col(DIM));
  // Buttons take the accent colour as their ground, so their text is near white in both
  // appearances and does not follow TEXT.
  pal.setColor(QPalette::Button, col(ACCENT));
  pal.setColor(QPalette::ButtonText, QColor(dark ? "#f1f3f5" : "#fbfaf7"));
  pal.setColor(QPalette::Highlight, QColor(dark ? "#1f6aa5" : "#3b8ed0"));
  pal.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  pal.setColor(QPalette::ToolTipBase, col(PANEL));
  pal.setColor(QPalette::ToolTipText, col(TEXT));
  pal.setColor(QPalette::Link, col(ACCENT));
  QApplication::setPalette(pal);
}

void Studio::apply_theme() {
  // The palette covers the whole application, while the sheet covers this window and its children.
  // Both depend on dark_, so they are set together whenever it changes.
  apply_app_appearance(dark_);
  setStyleSheet(qt(style_sheet(dark_, {f_serif, f_sans, f_mono})));
}

void Studio::set_label(QLabel* label, const std::string& text, const char* tone) {
  // Called before anything is changed, so that if it throws, the label keeps its old text and
  // tone.
  palette_colour(tone);  // refuses a name outside the palette
  label->setText(qt(text));
  label->setProperty("tone", tone);
  // Style sheet rules that select on a property are matched when a widget is polished, so a
  // changed tone alone would leave the old colour in place.
  label->style()->unpolish(label);
  label->style()->polish(label);
  label->update();
  if (shared_->hooks.label_changed) shared_->hooks.label_changed(label, text, tone);
}

void Studio::_toggle_theme() {
  dark_ = !dark_;
  // The button names the appearance that a click leads to, not the present one, so the text is
  // chosen after dark_ has been flipped.
  theme_btn->setText(dark_ ? THEME_TO_LIGHT : THEME_TO_DARK);
  apply_theme();
}

// ---- Output pane, workers, posting ------------------------------------------------------------

void Studio::_say(const std::string& text) {
  // A cursor of its own writes at the document's end, so text the user has selected in the pane is
  // not replaced. This touches widgets and belongs on the UI thread; workers use
  // StudioShared::say.
  QTextCursor cursor(out->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(qt(strip_end(text) + "\n"));
  // Scrolls to the end after each text, wherever the user had scrolled to.
  out->verticalScrollBar()->setValue(out->verticalScrollBar()->maximum());
}

void Studio::_bg(std::function<void()> work) {
  // The thread holds the shared fields through this copy and does not itself capture the window,
  // so the counter and say() stay usable after the window has closed. `work` runs off the UI
  // thread and has to reach widgets through ui() or post().
  auto shared = shared_;
  // Raised before the thread starts, so the count does not miss a worker that has been launched
  // but has not run yet.
  shared->workers.fetch_add(1);
  std::thread([shared, work = std::move(work)] {
    // An exception that left the thread's function would end the whole process through
    // std::terminate.
    try {
      work();
    } catch (...) {
      // The message a user can act on; the error's kind is for standard error.
      std::fprintf(stderr, "%s\n", error_report(std::current_exception()).c_str());
      shared->say("ERROR:\n" + error_message(std::current_exception()));
    }
    // Placed after the catch, so a worker that failed is counted out as well.
    shared->workers.fetch_sub(1);
  }).detach();
}

void Studio::ui(std::function<void()> call) {
  // As with every post, the call is dropped if the window has gone by the time its turn comes.
  shared_->post([call = std::move(call)](Studio&) { call(); });
}

// ---- Settings, key keeping, first run ---------------------------------------------------------

std::string Studio::key_text() const { return std::string(vk::text::strip(qs(apikey->text()))); }
std::string Studio::question_text() const { return std::string(vk::text::strip(qs(q->text()))); }

void Studio::start_key_fill() {
  // Both the constructor and showEvent can lead here, and several shows may have queued a call,
  // but the store is asked once.
  if (key_fill_started_) return;
  key_fill_started_ = true;
  // Must come before read_then: a store that answers at once runs fill_key_field inside that call,
  // which unlocks the field. In the other order the field would stay locked.
  apikey->setReadOnly(true);  // until the store has answered: nothing typed is lost or saved
  // Passing the window as context lets the platform's store drop an answer that comes after the
  // window has gone.
  keys_->read_then(this, [this](KeyReading reading) { guarded_call([this, &reading] { fill_key_field(reading); }); });
}

void Studio::fill_key_field(const KeyReading& reading) {
  // The store's key comes first, then api_key from the settings file, then the environment; a
  // later source is asked only while the key is still empty. Nothing is written here, so a key
  // from the settings file stays there until _save_key runs.
  std::string key = reading.key;
  if (!reading.problem.empty()) _say(keyring_problem_line(reading.problem));
  if (key.empty()) {
    const Json settings = load_config();
    if (auto it = settings.find("api_key"); it != settings.end()) key = value_text(*it);
  }
  if (key.empty()) {
    if (auto env = vk::env::value(vk::env::API_KEY)) key = *env;
  }
  apikey->setText(qt(key));
  apikey->setReadOnly(false);
  key_ready_ = true;
  // Comes after key_ready_ is set; before that, _maybe_first_run would only mark itself as due
  // again.
  if (first_run_due_) _maybe_first_run();
}

void Studio::_save_key() {
  // Without this test, leaving the field before the store has answered would find it empty and
  // delete the stored key.
  if (!key_ready_) return;  // the field does not hold the stored key yet
  // The text is stripped first, so a field holding only blanks counts as empty and removes the
  // entry.
  const std::string key = key_text();
  if (!key.empty())
    keys_->write(key);
  else
    keys_->remove();
  // The settings are loaded afresh, so the other values in the file are kept. Erasing an absent
  // api_key does nothing, and the file is saved either way.
  Json settings = load_config();
  settings.erase("api_key");
  save_config(settings);
}

void Studio::mark_welcome_seen() { update_config("seen_welcome", Json(true)); }

void Studio::_maybe_first_run() {
  if (!key_ready_) {
    first_run_due_ = true;  // asked again once the store has answered
    return;
  }
  first_run_due_ = false;
  // A key from any of the three sources makes the dialog needless. seen_welcome is not set here,
  // so the dialog can still appear at a later start without a key.
  if (!key_text().empty()) return;
  const Json settings = load_config();
  if (auto it = settings.find("seen_welcome"); it != settings.end() && !is_empty_value(*it)) return;
  _show_key_dialog();
}

void Studio::_show_key_dialog() {
  auto* dlg = new QDialog(this);
  // Kept so that the destructor can delete a dialog that is still open.
  key_dialog_ = dlg;
  dlg->setObjectName("first_run");
  // The dialog frees itself when it closes, which accept() also brings about.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(qt(DIALOG_TITLE));
  dlg->setFixedSize(540, 330);
  // Modal although show() below returns at once: the main window takes no input meanwhile, but its
  // event loop keeps running.
  dlg->setWindowModality(Qt::ApplicationModal);

  auto* col = new QVBoxLayout(dlg);
  col->setContentsMargins(24, 22, 24, 18);
  col->setSpacing(0);
  auto* heading = make_label(DIALOG_HEADING, "ACCENT", dlg);
  heading->setObjectName("dialog_heading");
  heading->setFont(font_of(f_serif, 20, true, QFont::Serif));
  col->addWidget(heading, 0, Qt::AlignLeft);
  col->addSpacing(4);
  auto* text = make_label(DIALOG_TEXT, "TEXT", dlg);
  text->setObjectName("dialog_text");
  text->setFont(font_of(f_sans, 12));
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  col->addWidget(text, 0, Qt::AlignLeft);
  col->addSpacing(16);
  auto* entry = new QLineEdit(dlg);
  entry->setObjectName("dialog_key");
  entry->setFixedWidth(470);
  entry->setEchoMode(QLineEdit::Password);
  entry->setPlaceholderText(qt(dialog_key_placeholder()));
  // Starts with whatever the window's key field holds.
  entry->setText(qt(key_text()));
  col->addWidget(entry, 0, Qt::AlignHCenter);
  col->addSpacing(4);
  auto* hint = make_label(dialog_hint(), "DIM", dlg);
  hint->setObjectName("dialog_hint");
  hint->setFont(font_of(f_sans, 11));
  col->addWidget(hint, 0, Qt::AlignLeft);
  col->addSpacing(10 + 10);

  auto* buttons = new QWidget(dlg);
  buttons->setObjectName("dialog_buttons");
  auto* br = new QHBoxLayout(buttons);
  br->setContentsMargins(0, 0, 0, 0);
  br->setSpacing(0);
  auto* save = make_button(DIALOG_SAVE, 140, "GREEN", "ON_GREEN", buttons);
  save->setObjectName("dialog_save");
  // As the default button, Save also answers Enter pressed in the entry.
  save->setDefault(true);
  add(br, save, 0, 8);
  auto* get_key = make_button(DIALOG_GET_KEY, 120, "ACCENT", nullptr, buttons);
  get_key->setObjectName("dialog_get_key");
  add(br, get_key, 8, 8);
  br->addStretch(1);
  auto* skip = make_button(DIALOG_SKIP, 120, "PANEL", "TEXT", buttons);
  skip->setObjectName("dialog_skip");
  br->addWidget(skip);
  col->addWidget(buttons);
  col->addStretch(1);

  // Closing the dialog by its frame or with Escape runs none of these handlers, so no key is
  // saved, seen_welcome stays unset and the question can come again at the next start.
  connect(save, &QPushButton::clicked, dlg, [this, dlg, entry] {
    // The key goes through the window's own field because _save_key reads it from there, so both
    // ways of entering a key share one path to the store.
    apikey->setText(qt(std::string(vk::text::strip(qs(entry->text())))));
    _save_key();
    mark_welcome_seen();
    dlg->accept();
  });
  // The dialog stays open, so the user can come back with a key and enter it.
  connect(get_key, &QPushButton::clicked, dlg, [this] {
    if (shared_->hooks.open_url) shared_->hooks.open_url(QUrl(MAKER_WEBSITE));
  });
  connect(skip, &QPushButton::clicked, dlg, [this, dlg] {
    // Skipping leaves the key field and the store untouched and only records that the question was
    // asked.
    mark_welcome_seen();
    dlg->accept();
  });

  dlg->show();
  entry->setFocus(Qt::OtherFocusReason);
}

// ---- Resources --------------------------------------------------------------------------------

std::string icon_path() {
  // applicationDirPath() needs an application object, so without one the directory comes from the
  // executable's own path.
  const std::string program_dir =
      QCoreApplication::instance() ? qs(QCoreApplication::applicationDirPath()) : vk::fs::executable_dir().string();
  return resource_path("kestrabel.ico", resource_bases(program_dir)).string();
}

}  // namespace vk::studio
