// The window's work: choosing and opening packs, Ask and Recall, the reader controls,
// the figure viewer and Online mode. Handlers start on the UI thread and hand long work
// to workers, which hold the shared state, never the window.
#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "studio.h"
#include "vk/fs.h"
#include "vk/hosted/service.h"
#include "vk/llm/embedded_llm.h"
#include "vk/llm/load_reader.h"
#include "vk/llm/local_llm.h"
#include "vk/llm/model_files.h"
#include "vk/llm/reader.h"
#include "vk/reader_download/download.h"
#include "vk/realm/lines.h"
#include "vk/realm/local_library.h"
#include "vk/realm/local_realm.h"
#include "vk/realm/pack.h"
#include "vk/text.h"
#include "vk/tools/client.h"

namespace vk::studio {

namespace {
// A limit on one click of _view_figures, applied from the front of the armed list: with 20 armed
// figures the first 12 are written and opened, and another click starts again at the first.
constexpr size_t MAX_FIGURES_PER_CLICK = 12;

// The folder of the pack opened last, where the file dialogs start.
QString last_pack_folder() {
  // The recent list comes from the saved settings, so the folder outlives the session. With no
  // recent pack the empty string leaves the dialog to Qt's own starting folder.
  const auto recent = recent_packs(load_config());
  return recent.empty() ? QString() : qt(std::filesystem::path(recent.front()).parent_path().string());
}

QPushButton* make_chooser_button(const std::string& text, QWidget* parent, const char* name) {
  auto* b = new QPushButton(qt(text), parent);
  b->setObjectName(name);
  b->setProperty("fill", "ACCENT");
  return b;
}
}  // namespace

// The reader the settings choose: their model file and server, in the order of reader
// selection (a model file that loads first).
std::unique_ptr<vk::llm::Reader> load_reader_from_settings() {
  // The settings are read again on each call, so a choice saved by the model dialog counts at the
  // next loading without a restart. A missing model file leaves choice.gguf at its default, and a
  // missing server stays an empty optional.
  const Json settings = load_config();
  vk::llm::ReaderChoice choice;
  if (auto gguf = string_setting(settings, READER_GGUF_KEY)) choice.gguf = *gguf;
  choice.server = string_setting(settings, READER_SERVER_KEY);
  return vk::llm::load_chosen_reader(choice);
}

// Gathers what the window needs from outside itself: dialogs, the desktop, the reader and its
// download. Studio goes through these functions instead of calling Qt or the reader code directly,
// so each can be replaced. A cancelled dialog yields an empty list or nullopt, which the callers
// treat as "do nothing".
StudioHooks default_hooks() {
  StudioHooks h;
  h.choose_pack_files = [](QWidget* parent) {
    // The dialog starts in the last pack's folder; several packs may be chosen at once.
    std::vector<std::string> chosen;
    for (const QString& path : QFileDialog::getOpenFileNames(parent, QString(), last_pack_folder(), "Vossikin (*.vkn)"))
      chosen.push_back(path.toStdString());
    return chosen;
  };
  h.choose_pack_folder = [](QWidget* parent) -> std::optional<std::string> {
    const QString path = QFileDialog::getExistingDirectory(parent, "A folder of packs", last_pack_folder());
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  h.choose_model_file = [](QWidget* parent) -> std::optional<std::string> {
    const QString path = QFileDialog::getOpenFileName(parent, "Reader model", QString(), "GGUF model (*.gguf)");
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  h.models_home = [] { return vk::fs::home_dir(); };
  h.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  h.load_reader = [] { return load_reader_from_settings(); };
  h.reader_installed = [] { return vk::reader_download::is_installed(); };
  h.reader_size_text = [] { return vk::reader_download::human(vk::reader_download::MODEL_BYTES); };
  // The finished path is returned as plain text, which the download worker puts into its closing
  // line. The progress callback is handed through untouched, so it is called by whichever code
  // runs the transfer, not by the UI thread.
  h.download_reader = [](const std::string& api_key, const std::function<void(int64_t, int64_t)>& progress) {
    return vk::reader_download::download(std::nullopt, api_key, std::nullopt, progress).string();
  };
  return h;
}

// ---- Pack workflow ------------------------------------------------------------------------

void Studio::_pick_vkn() {
  const auto chosen = shared_->hooks.choose_pack_files(this);
  if (chosen.empty()) return;
  choose_packs(chosen);
}

void Studio::_pick_and_open() {
  const auto chosen = shared_->hooks.choose_pack_files(this);
  if (!chosen.empty()) open_pack_files(chosen);
}

void Studio::open_pack_file(const std::string& path) { open_pack_files({path}); }

// The choice must be stored first, because _open_pack takes its paths from vkns and not from an
// argument. An empty list makes choose_packs return at once, and _open_pack then opens the earlier
// choice again; _pick_and_open therefore drops a cancelled dialog before coming here.
void Studio::open_pack_files(const std::vector<std::string>& paths) {
  choose_packs(paths);
  _open_pack();
}

void Studio::choose_pack(const std::string& path) { choose_packs({path}); }

void Studio::choose_packs(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // vkn and vkns change together: _open_pack tests vkn to see whether anything was chosen, but
  // opens the paths in vkns. Choosing does not open anything, so the library in use stays as it is
  // until _open_pack runs.
  vkn = paths.front();
  vkns = paths;
  for (const auto& path : paths) remember_pack(path);
  if (paths.size() == 1) {
    set_label(vkn_lbl, std::filesystem::path(paths.front()).filename().string(), "TEXT");
    vkn_lbl->setToolTip(QString());
  } else {
    set_label(vkn_lbl, packs_chosen_label(paths.size()), "TEXT");
    QStringList names;
    for (const auto& path : paths) names << qt(std::filesystem::path(path).filename().string());
    vkn_lbl->setToolTip(names.join('\n'));
  }
  // A pack is outside data: its manifest may be slow to read, so never on the UI thread.
  _bg([shared = shared_, paths] {
    for (const auto& path : paths) {
      try {
        shared->say(vk::realm::pack_summary_line(vk::realm::read_manifest(path)));
      } catch (const std::exception& e) {
        shared->say(std::string("manifest read failed: ") + e.what());
      }
    }
  });
}

namespace {

using OpenedPacks = std::vector<std::pair<OpenPack, std::shared_ptr<const vk::realm::LocalRealm>>>;

// Opens each pack (in place when it can be; a failed opening leaves no work folder
// behind), in order; a failure closes the ones opened before and propagates.
OpenedPacks open_packs(const std::vector<std::string>& paths) {
  // All or nothing: the realms are held by this vector alone until it is returned, so an exception
  // from a later pack releases the earlier ones. With three paths and a failure on the third, the
  // caller gets no packs, not two.
  OpenedPacks opened;
  for (const auto& path : paths) {
    auto realm = vk::realm::shared_realm(vk::realm::open_pack(path));
    std::string summary;
    try {
      summary = vk::realm::pack_summary_line(vk::realm::read_manifest(path));
    } catch (const std::exception&) {
      summary = vk::realm::stats_line(realm->stats());  // a manifest the realm opens but the line refuses
    }
    // The absolute path becomes the pack's identity: add_pack_files compares it to find duplicates
    // and _remove_pack looks a pack up by it. The realm is moved last, since the fallback summary
    // above still reads from it.
    opened.emplace_back(OpenPack{absolute_pack_path(path), summary}, std::move(realm));
  }
  return opened;
}

// The statistics line of each pack, in order.
void say_stats(StudioShared& shared, const OpenedPacks& packs) {
  for (const auto& [file, realm] : packs) shared.say(vk::realm::stats_line(realm->stats()));
}

}  // namespace

void Studio::_open_pack() {
  if (!vkn) {
    _say(CHOOSE_PACK_FIRST);
    return;
  }
  _say(OPENING_PACK);
  _bg([shared = shared_, paths = vkns] {
    // Everything is opened before set_library is called, so a pack that fails to open ends the
    // worker here and the library in use before stays in place. On success the new library
    // replaces the old one; add_pack_files is the way to extend it.
    const OpenedPacks packs = open_packs(paths);
    shared->set_library(make_open_library(packs));
    // The statistics are taken before the status changes, as for one pack.
    std::vector<vk::realm::RealmStats> stats;
    for (const auto& [file, realm] : packs) stats.push_back(realm->stats());
    shared->post([](Studio& s) {
      s.set_label(s.status, STATUS_LOADED, "GREEN");
      s.refresh_pack_list();
    });
    for (const auto& st : stats) shared->say(vk::realm::stats_line(st));
  });
}

void Studio::add_pack_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  for (const auto& path : paths) remember_pack(path);
  _say(OPENING_PACK);
  _bg([shared = shared_, paths] {
    // Packs already open are not opened a second time.
    std::set<std::string> open;
    if (auto current = shared->library())
      for (const auto& file : current->files) open.insert(file.path);
    std::vector<std::string> fresh;
    for (const auto& path : paths) {
      // The insert both tests and records, so a path given twice in one request is caught as well
      // as one already open. With A open and the request A, B, B, the first B goes into fresh,
      // while A and the second B each get the "already open" line.
      if (open.insert(absolute_pack_path(path)).second)
        fresh.push_back(path);
      else
        shared->say(pack_already_open_line(absolute_pack_path(path)));
    }
    // With nothing new there is no library to build, and the status and the list need no refresh.
    if (fresh.empty()) return;
    const OpenedPacks packs = open_packs(fresh);
    shared->add_to_library(*make_open_library(packs));
    shared->post([](Studio& s) {
      s.set_label(s.status, STATUS_LOADED, "GREEN");
      s.refresh_pack_list();
    });
    say_stats(*shared, packs);
  });
}

void Studio::_add_packs() { add_pack_files(shared_->hooks.choose_pack_files(this)); }

// The hook may be unset, in which case the button does nothing. The folder is turned into plain
// pack paths, so duplicates and opening follow the same course as for files picked one by one.
void Studio::_add_folder() {
  if (!shared_->hooks.choose_pack_folder) return;
  const auto folder = shared_->hooks.choose_pack_folder(this);
  if (!folder) return;
  std::vector<std::string> paths;
  try {
    for (const auto& path : vk::realm::packs_in_folder(*folder)) paths.push_back(path.string());
  } catch (const std::exception& e) {
    _say(e.what());  // a folder without packs, or one that cannot be read
    return;
  }
  add_pack_files(paths);
}

void Studio::_remove_pack(const std::string& path) {
  // On a worker: the last holder of a closed pack removes its work folder.
  _bg([shared = shared_, path] {
    // This snapshot also keeps the removed pack alive until the worker's function ends, so its
    // release falls on the worker and not on the UI thread, unless another worker, such as a
    // running answer, holds it longer.
    const auto before = shared->library();
    // The last open pack is not removed this way, which agrees with refresh_pack_list: it shows
    // remove buttons only while several packs are open.
    if (!before || before->size() < 2) return;
    std::string name;
    for (size_t i = 0; i < before->size(); ++i)
      if (before->files[i].path == path) name = before->library.pack_name(i);
    // No name means that the path is no longer in the library, for instance after a second click
    // on the same button. The name has to be found before the removal, because the closing line
    // needs it afterwards.
    if (name.empty()) return;
    shared->remove_from_library(path);
    shared->post([](Studio& s) { s.refresh_pack_list(); });
    shared->say(pack_removed_line(name));
  });
}

// Rebuilds the rows from the library as it is now instead of patching them, so it can be called
// after any change of the open packs. With one pack or none the band is hidden and the list left
// empty.
void Studio::refresh_pack_list() {
  const auto open = shared_->library();
  packs_list->clear();
  const bool several = open && open->size() > 1;
  packs_band->setVisible(several);
  if (!several) return;
  constexpr int kRowHeight = 30, kRowsShown = 4;  // more scroll
  // The height follows the number of packs up to four rows, plus 6 pixels: two packs give 2 * 30 +
  // 6 = 66, and four or more give 126, beyond which the list scrolls.
  packs_list->setFixedHeight(static_cast<int>(std::min<size_t>(open->size(), kRowsShown)) * kRowHeight + 6);
  for (size_t i = 0; i < open->size(); ++i) {
    auto* item = new QListWidgetItem(packs_list);
    auto* row = new QWidget(packs_list);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 1, 6, 1);
    auto* text = new QLabel(qt(pack_list_entry(open->library.pack_name(i), open->files[i].summary)), row);
    text->setProperty("tone", "TEXT");
    text->setToolTip(qt(open->files[i].path));
    layout->addWidget(text, 1);
    auto* remove = new QPushButton(qt(REMOVE_BUTTON), row);
    remove->setObjectName("remove_pack");
    remove->setProperty("fill", "PANEL");
    remove->setProperty("ink", "RED");
    remove->setCursor(Qt::PointingHandCursor);
    // The button keeps the path, not the row number: row numbers shift when another pack is
    // removed, while the path still names the same pack.
    const std::string path = open->files[i].path;
    connect(remove, &QPushButton::clicked, this, [this, path] { guarded_call([this, &path] { _remove_pack(path); }); });
    layout->addWidget(remove);
    item->setSizeHint(QSize(0, kRowHeight));
    packs_list->setItemWidget(item, row);
  }
}

void Studio::_ask() {
  const std::string question = question_text();
  if (question.empty()) return;
  // A question asked twice in a row is stored once. The position is then set one past the newest
  // entry, so stepping back through the history begins with the question just asked. This happens
  // before the mode and library checks, so a refused question is remembered too.
  if (history_.empty() || history_.back() != question) history_.push_back(question);
  history_pos_ = history_.size();
  if (is_online(mode->value())) {
    _ask_online(question);
    return;
  }
  if (!shared_->library()) {
    _say(ASK_NEEDS_PACK);
    return;
  }
  _say(ask_echo(question));
  // The live line goes in after the echo, so it stands below its question. It must also exist
  // before set_busy, and its id is what later ties the worker's posted pieces to this answer when
  // several run at once.
  const int live = begin_live();
  // Ownership is shared: _stop reaches the signal through stop_, while the worker holds its own
  // reference. The raw pointer in options.stop therefore stays valid even after stop_ is reset or
  // replaced by the next question's signal.
  auto stop = std::make_shared<vk::StopSignal>();
  stop_ = stop;
  set_busy(true);
  const vk::realm::Ranking ranking = ranking_of_choice(passages->value());
  _bg([shared = shared_, question, live, stop, ranking] {
    // However the worker ends, the live line goes and the busy state ends.
    struct Done {
      StudioShared& s;
      int live;
      // The order matters: set_busy looks at live_ to decide whether other answers are still
      // running, so this answer's line must be gone first. After a normal answer the line was
      // already removed, and end_live ignores the unknown id.
      ~Done() {
        s.post([live = live](Studio& w) {
          w.end_live(live);
          w.set_busy(false);
        });
      }
    } done{*shared, live};
    // The reader comes first because loading it can take long. The library is taken after that, so
    // packs opened or removed during the loading count, while changes made later do not affect
    // this answer.
    auto reader = shared->get_reader();
    auto open = shared->library();  // the packs open at this moment
    vk::llm::AnswerOptions options;
    options.k = 5;
    options.stop = stop.get();
    options.ranking = ranking;
    // The piece is a view into the reader's buffer and is copied before it is posted, since the UI
    // thread handles it after this call has returned. Holding shared by reference is enough here,
    // because the callback is used only while the worker is inside reader->use.
    options.on_text = [&shared, live](std::string_view piece) {
      shared->post([live, piece = std::string(piece)](Studio& s) { s.live_append(live, piece); });
    };
    // With several packs, the reader answers from the library's passages and the pack of
    // each is kept beside them; one pack answers exactly as its realm.
    std::vector<std::string> packs;
    const vk::realm::LocalLibrary& library = open->library;
    const vk::llm::SearchFn search_library = [&](const std::string& q, int n) {
      std::vector<vk::llm::Passage> passages;
      // The names always describe the latest search: should the reader search again, those of the
      // earlier passages are dropped, so that packs[i] belongs to passages[i].
      packs.clear();
      for (auto& p : library.search(q, n, ranking)) {
        packs.push_back(library.pack_name(p.pack));
        passages.push_back(std::move(p.passage));
      }
      return passages;
    };
    // The answer and the display name are taken in one use of the reader, so the name shown
    // belongs to the reader that answered. With a single pack search_library is never called and
    // packs stays empty, which the display code reads as "do not name the pack".
    const auto [record, name] = reader->use([&](vk::llm::Reader& r) {
      auto answer = library.size() == 1 ? r.answer(question, library.realm(0), options)
                                        : r.answer(question, search_library, options);
      return std::make_pair(std::move(answer), r.display_name());
    });
    packs.resize(std::min(packs.size(), record.passages.size()));  // one pack name per passage of the record
    // The live text is replaced, not completed: the streamed line is removed first and show_answer
    // then writes the final record at the end of the pane, where its source links can be placed.
    shared->post([live, record = record, name = name, packs](Studio& s) {
      s.end_live(live);
      s.set_reader_name(name);
      s.show_answer(record, packs);
    });
    if (!record.sources.empty())
      shared->note_figures(record.sources.front(), packs.empty() ? library.pack_name(0) : packs.front());
  });
}

// Shows one finished record in one of three ways: an answer with its linked sources, a bare
// "stopped" line, or, when there is no answer, the note followed by at most three passages found.
// A stopped answer that has text is shown with the stopped line, and its note is left out.
void Studio::show_answer(const vk::llm::AnswerRecord& record, const std::vector<std::string>& packs) {
  if (record.answer && !record.answer->empty()) {
    // The id is the record's index in answered_passages_, and the links carry it as a number.
    // Entries must therefore not be removed singly or reordered while their links stand in the
    // pane; _clear empties both together.
    const int id = static_cast<int>(answered_passages_.size());
    answered_passages_.push_back({record.passages, packs});
    _say(answer_message(*record.answer, record.sources, packs));
    // This must directly follow the answer message, since append_linked_sources finds its line by
    // position from the end of the pane. A note or stopped line written earlier would be marked
    // instead.
    append_linked_sources(id, record.sources, packs);
    if (!record.note.empty() && !record.stopped) _say(note_line(record.note));
    if (record.stopped) _say(STOPPED_LINE);
    return;
  }
  if (record.stopped) {
    _say(STOPPED_LINE);
    return;
  }
  _say(note_line(record.note));
  for (size_t i = 0; i < record.passages.size() && i < 3; ++i) {
    const std::string line = vk::realm::passage_line(record.passages[i]);
    _say(one_line(i < packs.size() ? vk::realm::with_pack_name(line, packs[i]) : line));
  }
}

// The sources line's labels become links to their passages; the pane's text stays the
// specified "— sources: A, B". The line is the last one of the pane.
void Studio::append_linked_sources(int answer_id, const std::vector<std::string>& sources,
                                   const std::vector<std::string>& packs) {
  // Labels are found by counting, not by searching, so this arithmetic must match the text of
  // answer_message exactly. For the sources "Alpha" and "Beta" in one pack, the prefix is 11
  // characters: the first link covers 11 to 16 of the line, two are skipped for the comma and
  // space, and the second covers 18 to 22.
  QTextCursor cursor(out->document());
  cursor.movePosition(QTextCursor::End);
  cursor.movePosition(QTextCursor::PreviousBlock);
  int at = cursor.block().position() + static_cast<int>(QString("\u2014 sources: ").size());
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i) at += 2;  // ", "
    // Cursor positions count UTF-16 units, so the label is cut by code points first and measured
    // after conversion to QString. A character outside the basic plane counts as one towards the
    // 40 but moves the cursor by two.
    const int length = static_cast<int>(qt(vk::text::first_code_points(sources[i], 40)).size());
    cursor.setPosition(at);
    cursor.setPosition(at + length, QTextCursor::KeepAnchor);
    QTextCharFormat link;
    link.setAnchor(true);
    link.setAnchorHref(QString("source:%1:%2").arg(answer_id).arg(i));
    link.setFontUnderline(true);
    link.setForeground(QColor(ACCENT.pick(dark())));
    cursor.mergeCharFormat(link);
    at += length;
    // The pack suffix stands after its label and is stepped over without being linked. Leaving it
    // out of the count would shift the links that follow.
    if (i < packs.size()) at += static_cast<int>(qt(source_pack_suffix(packs[i])).size());
  }
}

// Follows a link of the form "source:answer:index", as written by append_linked_sources:
// "source:2:0" is the first passage of the third stored answer. Links of another form, or with
// numbers outside the stored answers, are ignored. The source index is used directly as the
// passage index, so the two lists of a record must run in parallel.
void Studio::_show_source(const QUrl& link) {
  const QStringList parts = link.toString().split(':');
  if (parts.size() != 3 || parts[0] != "source") return;
  const size_t answer = parts[1].toULong(), index = parts[2].toULong();
  if (answer >= answered_passages_.size() || index >= answered_passages_[answer].passages.size()) return;
  const vk::llm::Passage& p = answered_passages_[answer].passages[index];
  const auto& packs = answered_passages_[answer].packs;
  const std::string pack = index < packs.size() ? packs[index] : std::string();
  QTextCursor start(out->document());
  start.movePosition(QTextCursor::End);
  _say("\n\u2500\u2500 [" + std::to_string(index + 1) + "] " + p.doc + (pack.empty() ? "" : source_pack_suffix(pack)));
  _say(p.snippet);
  // The passage is read from its start: its heading goes to the top of the pane.
  start.movePosition(QTextCursor::NextBlock);  // past the empty line
  // Once the pane has laid the new text out.
  QTimer::singleShot(0, out, [view = out, at = start.position()] {
    QTextCursor heading(view->document());
    heading.setPosition(at);
    const QRectF box = view->document()->documentLayout()->blockBoundingRect(heading.block());
    view->verticalScrollBar()->setValue(static_cast<int>(box.top()));
  });
  // The document's figures become the armed set, as for the first source of an answer.
  _bg([shared = shared_, doc = p.doc, pack] { shared->note_figures(doc, pack); });
}

// Reserves a line at the end of the pane for text still to come and returns the id it is known by.
// The stored range covers the placeholder without its line break, so later pieces go in before the
// break, and messages added meanwhile stay below it.
int Studio::begin_live() {
  QTextCursor cursor(out->document());
  cursor.movePosition(QTextCursor::End);
  LiveAnswer live;
  live.start = cursor.position();
  cursor.insertText(qt(std::string(THINKING) + "\n"));
  live.end = live.start + static_cast<int>(QString(THINKING).size());
  const int id = next_live_++;
  live_[id] = live;
  return id;
}

void Studio::live_append(int id, const std::string& piece) {
  auto it = live_.find(id);
  // Pieces are posted and may arrive after their line was removed; they are dropped here.
  if (it == live_.end()) return;
  LiveAnswer& live = it->second;
  QString text = qt(piece);
  QTextCursor cursor(out->document());
  const int before = live.end;
  if (!live.got_text) {
    // The answer is shown stripped: white space before its first character waits.
    while (!text.isEmpty() && text.front().isSpace()) text.remove(0, 1);
    if (text.isEmpty()) return;
    // The first visible text replaces the placeholder, so the line can become shorter. If the
    // placeholder held ten characters at 100 to 110, a first piece "  Yes" is reduced to "Yes" and
    // the range becomes 100 to 103. White space inside later pieces is kept.
    cursor.setPosition(live.start);
    cursor.setPosition(live.end, QTextCursor::KeepAnchor);
    cursor.insertText(text);
    live.end = live.start + static_cast<int>(text.size());
    live.got_text = true;
  } else {
    cursor.setPosition(live.end);
    cursor.insertText(text);
    live.end += static_cast<int>(text.size());
  }
  // The other live answers are known by absolute positions, so those further down must move with
  // the text. In that example the shift is 103 - 110 = -7, and an answer starting at 111 now
  // starts at 104; one that stands above is untouched.
  const int shift = live.end - before;
  for (auto& [other, o] : live_) {
    if (other != id && o.start >= before) o.start += shift, o.end += shift;
  }
  out->verticalScrollBar()->setValue(out->verticalScrollBar()->maximum());
}

void Studio::end_live(int id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  const LiveAnswer live = it->second;
  live_.erase(it);
  QTextCursor cursor(out->document());
  cursor.setPosition(live.start);
  // One more character is taken so that the line break goes as well and no empty line remains. The
  // limit is the last position a cursor may have, since characterCount includes the document's
  // closing paragraph mark.
  cursor.setPosition(std::min(live.end + 1, out->document()->characterCount() - 1), QTextCursor::KeepAnchor);
  const int removed = cursor.selectionEnd() - cursor.selectionStart();
  cursor.removeSelectedText();
  // Answers below move up by what was really removed, which can be less than asked for at the end
  // of the document. Without this their next pieces would land in the wrong place.
  for (auto& [other, o] : live_) {
    if (o.start > live.start) o.start -= removed, o.end -= removed;
  }
}

void Studio::set_busy(bool busy) {
  // A worker that ends passes false, but the button stays in its busy state while another live
  // line remains. The stop signal is likewise let go only when no answer is running.
  const bool any = busy || !live_.empty();
  ask_btn->setText(any ? ASK_BUSY : ASK_BUTTON);
  ask_btn->setProperty("busy", any);
  stop_btn->setEnabled(any);
  if (!any) stop_.reset();
}

// Only raises the signal; the worker notices it and ends by itself, and the live line and busy
// state go the usual way. stop_ holds the signal of the question asked last.
void Studio::_stop() {
  if (stop_) stop_->stop();
}

void Studio::_clear() {
  if (answering()) return;  // the live answer has its place in the pane
  out->clear();
  // The stored passages go together with the links that point to them, so the ids can start again
  // at 0 without an old link reaching a new answer.
  answered_passages_.clear();
}

void Studio::_help() { _say(HELP_TEXT); }

void Studio::set_reader_name(const std::string& name) {
  if (name.empty()) return;
  set_label(reader_name_lbl, reader_row_text(name), "TEXT");
  reader_name_lbl->setToolTip(qt(name));
}

void Studio::_recall() {
  if (!shared_->library()) {
    _say(RECALL_NEEDS_PACK);
    return;
  }
  const std::string phrase = question_text();
  if (phrase.empty()) return;
  _say(recall_echo(phrase));
  _bg([shared = shared_, phrase] {
    auto open = shared->library();
    const vk::realm::LocalLibrary& library = open->library;
    // In library order (with one pack, exactly its realm's hits); with several, each hit named.
    const std::vector<vk::realm::LibraryHit> hits = library.recall(phrase);
    if (hits.empty()) {
      shared->say(NO_VERBATIM_MATCH);
      return;
    }
    // The pack is named only when several are open; an empty name tells append_recall_line to
    // leave the line as it is. Figures are armed from the first hit, there always with its pack
    // name.
    for (const auto& h : hits) {
      const std::string pack = library.size() > 1 ? library.pack_name(h.pack) : std::string();
      shared->post([hit = h.hit, pack](Studio& s) { s.append_recall_line(hit, pack); });
    }
    shared->note_figures(hits.front().hit.doc, library.pack_name(hits.front().pack));
  });
}

void Studio::append_recall_line(const vk::shard::RecallHit& hit, const std::string& pack) {
  // One line each, the match marked in bold: the line ends with "[match]", at most 20
  // characters of the text after it and "…".
  const std::string line = vk::realm::recall_hit_line(hit);
  const std::string text = one_line(pack.empty() ? line : vk::realm::with_pack_name(line, pack));
  _say(text);
  // The match is located from the end, because what stands in front of it varies. These are byte
  // counts in UTF-8, where the ellipsis takes three. With a line of 60 bytes, a match "tide" and "
  // rose fast" after it, suffix is 13, end is 47 and start is 41, which spans "[tide]". It relies
  // on the tail keeping its length through one_line.
  const size_t suffix = vk::text::first_code_points(hit.after, 20).size() + std::string("\u2026").size();
  const size_t end = text.size() - suffix;          // after "]"
  const size_t start = end - hit.match.size() - 2;  // at "["
  QTextCursor cursor(out->document());
  cursor.movePosition(QTextCursor::End);
  cursor.movePosition(QTextCursor::PreviousBlock);
  const int base = cursor.block().position();
  // The byte offsets cannot be used as cursor positions when the text holds accented or other
  // non-ASCII characters, so the part before each offset is converted and its QString length
  // taken.
  cursor.setPosition(base + static_cast<int>(qt(text.substr(0, start)).size()));
  cursor.setPosition(base + static_cast<int>(qt(text.substr(0, end)).size()), QTextCursor::KeepAnchor);
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  cursor.mergeCharFormat(bold);
}

// ---- Model chooser ----------------------------------------------------------------------------

void Studio::_choose_model() {
  // One dialog at a time: it is shown without blocking the window, so the button can be pressed
  // again, and that brings the open dialog forward. It deletes itself on closing, and unsaved
  // changes go with it.
  if (model_dialog_) {
    model_dialog_->raise();
    return;
  }
  auto* dlg = new QDialog(this);
  model_dialog_ = dlg;
  dlg->setObjectName("model_dialog");
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("Reader model and server");
  dlg->resize(640, 420);
  auto* col = new QVBoxLayout(dlg);
  col->addWidget(
      new QLabel("Model files on this machine (the folders of LM Studio, Ollama, llama.cpp, GPT4All, Jan, "
                 "Hugging Face and ours):",
                 dlg));
  auto* list = new QListWidget(dlg);
  list->setObjectName("model_list");
  const Json settings = load_config();
  const auto chosen_gguf = string_setting(settings, READER_GGUF_KEY);
  const std::filesystem::path home = shared_->hooks.models_home ? shared_->hooks.models_home() : vk::fs::home_dir();
  for (const auto& file : vk::llm::find_model_files(vk::llm::local_model_folders(home))) {
    auto* item = new QListWidgetItem(qt(vk::llm::describe(file)), list);
    // The visible text is a description; the path kept in the item's data is what "Use" saves. The
    // browse handler must fill the same role for files it adds.
    item->setData(Qt::UserRole, qt(file.path.string()));
    item->setToolTip(qt(file.path.string()));
    if (chosen_gguf && *chosen_gguf == file.path.string()) list->setCurrentItem(item);
  }
  col->addWidget(list, 1);
  auto* browse = make_chooser_button("Any .gguf file\u2026", dlg, "model_browse");
  col->addWidget(browse, 0, Qt::AlignLeft);

  auto* server_row = new QHBoxLayout();
  server_row->addWidget(new QLabel("Server", dlg));
  auto* presets = new QComboBox(dlg);
  presets->setObjectName("server_choice");
  for (const auto& [label, base] : server_presets()) presets->addItem(qt(label + "  \u00B7  " + base), qt(base));
  // The custom entry carries an empty address, which the change handler takes as "leave the field
  // alone", so what was typed survives choosing it.
  presets->addItem("Custom URL", QString());
  auto* url = new QLineEdit(dlg);
  url->setObjectName("server_url");
  url->setPlaceholderText("http://localhost:8080/v1");
  const std::string server = string_setting(settings, READER_SERVER_KEY).value_or(vk::llm::preset_base("lmstudio"));
  url->setText(qt(server));
  // The saved address selects its preset by exact text. One that matches none gives -1, and the
  // last entry, the custom one, is chosen instead while the address itself stays in the field.
  const int preset = presets->findData(qt(server));
  presets->setCurrentIndex(preset >= 0 ? preset : presets->count() - 1);
  connect(presets, &QComboBox::currentIndexChanged, dlg, [presets, url](int) {
    const QString base = presets->currentData().toString();
    if (!base.isEmpty()) url->setText(base);
  });
  server_row->addWidget(presets);
  server_row->addWidget(url, 1);
  auto* check = make_chooser_button(CHECK_BUTTON, dlg, "server_check");
  server_row->addWidget(check);
  col->addLayout(server_row);
  auto* server_state = new QLabel(dlg);
  server_state->setObjectName("server_state");
  col->addWidget(server_state);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = make_chooser_button("Cancel", dlg, "model_cancel");
  auto* use = make_chooser_button("Use", dlg, "model_use");
  buttons->addWidget(cancel);
  buttons->addWidget(use);
  col->addLayout(buttons);

  connect(browse, &QPushButton::clicked, dlg, [this, list] {
    if (!shared_->hooks.choose_model_file) return;
    const auto path = shared_->hooks.choose_model_file(this);
    if (!path) return;
    // The file is added to the list and selected but not yet saved; it takes effect through "Use",
    // like a listed model.
    auto* item = new QListWidgetItem(qt(std::filesystem::path(*path).filename().string()), list);
    item->setData(Qt::UserRole, qt(*path));
    list->setCurrentItem(item);
  });
  connect(check, &QPushButton::clicked, dlg, [this, url, server_state] {
    const std::string base = vk::text::strip(url->text().toStdString()).data();
    server_state->setText("checking " + qt(base) + "\u2026");
    // The dialog can be closed, and the label deleted, while the server is being asked. The
    // guarded pointer then turns null and the result is dropped. It is tested inside the posted
    // call, on the thread that deletes the label, so the label cannot vanish between test and use.
    QPointer<QLabel> state(server_state);
    _bg([shared = shared_, base, state] {
      vk::llm::LocalLLM server(base);
      const std::string text = server.available() ? "reachable at " + server.base() + " \u00B7 model " +
                                                        server.model().value_or("(none listed)")
                                                  : "not reachable at " + server.base();
      shared->post([state, text](Studio&) {
        if (state) state->setText(qt(text));
      });
    });
  });
  connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
  connect(use, &QPushButton::clicked, dlg, [this, dlg, list, url] {
    const std::string base = std::string(vk::text::strip(url->text().toStdString()));
    // Both settings are written before the reader is dropped, so the next loading finds the new
    // values. An emptied field is passed on as nullopt, not as an empty address. With no model
    // selected in the list, the saved model file is left unchanged.
    update_config(READER_SERVER_KEY, base.empty() ? std::nullopt : std::optional<Json>(Json(base)));
    if (auto* item = list->currentItem()) {
      const std::string path = item->data(Qt::UserRole).toString().toStdString();
      update_config(READER_GGUF_KEY, Json(path));
      set_reader_name(std::filesystem::path(path).filename().string() + ", on-device");
    }
    // The next question chooses its reader afresh, with the new choice.
    shared_->drop_reader();
    dlg->accept();
  });
  dlg->show();
}

// ---- Reader controls ------------------------------------------------------------------------

void Studio::_check_llm() {
  // Getting the reader may mean loading a model, and asking whether it is available may mean
  // waiting for a server, so both happen on a worker and only the labels are posted back.
  _bg([shared = shared_] {
    auto reader = shared->get_reader();
    const auto [available, model, name] = reader->use([](vk::llm::Reader& r) {
      const bool ok = r.available();
      return std::make_tuple(ok, r.model(), r.display_name());
    });
    shared->post([name = name](Studio& s) { s.set_reader_name(name); });
    // A reader that is available counts as installed whatever the hook would say, so the hook is
    // asked only when none answers. This lets check_label tell a missing reader from one that is
    // present but not ready.
    const bool installed = available || shared->hooks.reader_installed();
    const auto [text, tone] = check_label(available, model, installed);
    // Named copies: clang 14 (the sanitizer build) cannot capture structured bindings.
    shared->post([text = text, tone = tone](Studio& s) { s.set_label(s.llm_lbl, text, tone.c_str()); });
  });
}

void Studio::_download_reader() {
  // The cheap refusals come before the downloading flag is taken, so these early returns have
  // nothing to give back.
  if (shared_->hooks.reader_installed()) {
    ui([this] { set_label(llm_lbl, READER_ALREADY_INSTALLED, "GREEN"); });
    return;
  }
  const std::string key = key_text();
  if (key.empty()) {
    ui([this] { set_label(llm_lbl, READER_KEY_REQUIRED, "GOLD"); });
    _say(DOWNLOAD_NEEDS_KEY);
    return;
  }
  // The partial file admits one writer: a second click while this process downloads
  // says so instead of starting another transfer.
  if (shared_->downloading.exchange(true)) {
    _say(DOWNLOAD_ALREADY_RUNNING);
    return;
  }
  // The flag is already set, but the worker that clears it does not exist yet. An exception from
  // the announcement would otherwise leave it set and block downloads for the rest of the session.
  try {
    _say(download_announcement(shared_->hooks.reader_size_text()));
  } catch (...) {
    shared_->downloading = false;
    throw;
  }
  _bg([shared = shared_, key] {
    // From here the worker owns the flag and clears it on each way out: success, the failure
    // return, or an exception.
    struct Done {
      StudioShared& s;
      ~Done() { s.downloading = false; }
    } done{*shared};
    ProgressThinner thinner;
    bool verifying = false;
    std::string path;
    try {
      path = shared->hooks.download_reader(key, [&](int64_t got, int64_t total) {
        // Once the checking label is up, further progress calls are ignored, so a late percentage
        // cannot overwrite it. The same flag keeps that label from being posted twice. With an
        // unknown total of 0 this state is never entered.
        if (verifying) return;
        if (auto label = thinner.step(got, total))
          shared->post([text = *label](Studio& s) { s.set_label(s.llm_lbl, text, "GOLD"); });
        // Every byte is in: the download now hashes the whole file, which takes a while.
        if (total > 0 && got >= total && !verifying) {
          verifying = true;
          shared->post([](Studio& s) { s.set_label(s.llm_lbl, READER_VERIFYING, "GOLD"); });
        }
      });
    } catch (const std::exception& e) {
      shared->post([](Studio& s) { s.set_label(s.llm_lbl, READER_DOWNLOAD_FAILED, "RED"); });
      shared->say(download_failed_line(e.what()));
      return;
    }
    // Reached only after a complete download. The reader held so far was chosen without the new
    // file, so it is let go and the next question loads one afresh.
    shared->drop_reader();
    shared->post([](Studio& s) { s.set_label(s.llm_lbl, READER_INSTALLED, "GREEN"); });
    shared->say(reader_ready_line(path));
  });
}

// ---- Figures ---------------------------------------------------------------------------------

void StudioShared::note_figures(const std::string& label, const std::string& pack) {
  // Called from workers, so the button is enabled through post. When there is nothing to arm, the
  // button and the announcement are left alone.
  const auto armed = arm_figures(label, pack);
  if (!armed) return;
  post([](Studio& s) { s.fig_btn->setEnabled(true); });
  say(figures_armed_line(armed->ids.size(), armed->label));
}

void Studio::_view_figures() {
  // The armed set is read once and handed to the worker, so a new answer that arms other figures
  // meanwhile does not change what this click shows.
  const auto armed = shared_->fig_doc();
  if (!armed) return;
  _say(decoding_line(armed->ids.size()));
  _bg([shared = shared_, armed] {
    std::vector<std::filesystem::path> files;
    // The pack the set was armed in, as open now (with one pack open: that pack).
    const auto open = shared->library();
    // The pack may have been closed since the set was armed. The realm is then null, the loop does
    // not run, and the result is reported as zero images opened.
    const auto realm = open ? open->realm_named(armed->pack) : nullptr;
    for (size_t i = 0; realm && i < armed->ids.size() && i < MAX_FIGURES_PER_CLICK; ++i) {
      const std::string& id = armed->ids[i];
      if (auto file = write_figure_file(*realm, armed->label, id)) {
        // The folder is registered as soon as its file exists, before the viewer is asked, so it
        // is known even if opening fails. A figure that cannot be written is passed over and the
        // rest continue.
        shared->keep_figure_dir(file->parent_path());
        files.push_back(*file);
      }
    }
    // The desktop is asked from the UI thread; the count is of the images it accepted.
    shared->post([files](Studio& s) {
      size_t accepted = 0;
      for (const auto& file : files) {
        const auto& open = s.shared()->hooks.open_url;
        if (open && open(QUrl::fromLocalFile(qt(file.string())))) ++accepted;
      }
      // An empty list also takes this branch, as 0 equals 0, so files.front() below is reached
      // only when there is a file. With 5 files and 3 accepted, the failure line names the folder
      // two levels above the first file and adds "(3 opened)".
      if (accepted == files.size()) {
        s._say(opened_line(accepted));
      } else {
        s._say(VIEWER_FAILED_PREFIX + files.front().parent_path().parent_path().string() +
               (accepted ? " (" + std::to_string(accepted) + " opened)." : "."));
      }
    });
  });
}

// ---- Online mode -------------------------------------------------------------------------------

void Studio::_mode_changed() { mode_hint->setText(is_online(mode->value()) ? ONLINE_HINT : OFFLINE_HINT); }

// The online way needs a key but no open pack and no reader. It sends the question as a single
// request and shows the reply in one piece, so there is no live line, no busy state and nothing
// for _stop to end.
void Studio::_ask_online(const std::string& question) {
  const std::string key = key_text();
  if (key.empty()) {
    _say(ONLINE_NEEDS_KEY);
    return;
  }
  _say(online_echo(question));
  _bg([shared = shared_, question, key] {
    vk::json::Json reply;
    try {
      // Finding the address and building the client stand inside the try as well, so a bad setting
      // is reported in the pane in the same way as a failed request.
      const std::string base = vk::hosted::base_url_from_environment();
      vk::tools::VeldmoranToolClient client(base, std::nullopt, key);
      reply = client.dispatch("discover", vk::json::Json{{"anchor", question}});
    } catch (const std::exception& e) {
      shared->say(online_failed_line(e.what()));
      return;
    }
    shared->say("\n" + format_online(reply));
  });
}

}  // namespace vk::studio
