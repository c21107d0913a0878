// The window's work: choosing and opening packs, Ask and Recall, the reader controls,
// the figure viewer and Online mode. Handlers start on the UI thread and hand long work
// to workers, which hold the shared state, never the window.
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>

#include "studio.h"
#include "vk/hosted/service.h"
#include "vk/llm/load_reader.h"
#include "vk/llm/reader.h"
#include "vk/realm/lines.h"
#include "vk/realm/local_realm.h"
#include "vk/realm/pack.h"
#include "vk/reader_download/download.h"
#include "vk/text.h"
#include "vk/tools/client.h"

namespace vk::studio {

namespace {
constexpr size_t MAX_FIGURES_PER_CLICK = 12;
}  // namespace

StudioHooks default_hooks() {
  StudioHooks h;
  h.choose_pack_file = [](QWidget* parent) -> std::optional<std::string> {
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), "Vossikin (*.vkn)");
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  h.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  h.load_reader = [] { return vk::llm::load_reader(); };
  h.reader_installed = [] { return vk::reader_download::is_installed(); };
  h.reader_size_text = [] { return vk::reader_download::human(vk::reader_download::MODEL_BYTES); };
  h.download_reader = [](const std::string& api_key, const std::function<void(int64_t, int64_t)>& progress) {
    return vk::reader_download::download(std::nullopt, api_key, std::nullopt, progress).string();
  };
  return h;
}

// ---- Pack workflow ------------------------------------------------------------------------

void Studio::_pick_vkn() {
  const auto chosen = shared_->hooks.choose_pack_file(this);
  if (!chosen) return;
  choose_pack(*chosen);
}

void Studio::choose_pack(const std::string& path) {
  vkn = path;
  set_label(vkn_lbl, std::filesystem::path(path).filename().string(), "TEXT");
  try {
    _say(vk::realm::pack_summary_line(vk::realm::read_manifest(path)));
  } catch (const std::exception& e) {
    _say(std::string("manifest read failed: ") + e.what());
  }
}

void Studio::_open_pack() {
  if (!vkn) {
    _say(CHOOSE_PACK_FIRST);
    return;
  }
  _say(OPENING_PACK);
  _bg([shared = shared_, path = *vkn] {
    auto realm = share_realm(vk::realm::open_pack(path));
    shared->set_realm(realm);
    const vk::realm::RealmStats stats = realm->stats();
    shared->post([](Studio& s) { s.set_label(s.status, STATUS_LOADED, "GREEN"); });
    shared->say(vk::realm::stats_line(stats));
  });
}

void Studio::_ask() {
  const std::string question = question_text();
  if (question.empty()) return;
  if (is_online(mode->value())) {
    _ask_online(question);
    return;
  }
  if (!shared_->realm()) {
    _say(ASK_NEEDS_PACK);
    return;
  }
  _say(ask_echo(question));
  _bg([shared = shared_, question] {
    auto reader = shared->get_reader();
    auto realm = shared->realm();
    const vk::llm::AnswerRecord record =
        reader->use([&](vk::llm::Reader& r) { return r.answer(question, *realm, 5); });
    if (record.answer && !record.answer->empty()) {
      shared->say(answer_message(*record.answer, record.sources));
    } else {
      shared->say(note_line(record.note));
      for (size_t i = 0; i < record.passages.size() && i < 3; ++i)
        shared->say(vk::realm::passage_line(record.passages[i]));
    }
    if (!record.sources.empty()) shared->note_figures(record.sources.front());
  });
}

void Studio::_recall() {
  if (!shared_->realm()) {
    _say(RECALL_NEEDS_PACK);
    return;
  }
  const std::string phrase = question_text();
  if (phrase.empty()) return;
  _say(recall_echo(phrase));
  _bg([shared = shared_, phrase] {
    auto realm = shared->realm();
    const auto hits = realm->recall(phrase);
    if (hits.empty()) {
      shared->say(NO_VERBATIM_MATCH);
      return;
    }
    for (const auto& hit : hits) shared->say(vk::realm::recall_hit_line(hit));
    shared->note_figures(hits.front().doc);
  });
}

// ---- Reader controls ------------------------------------------------------------------------

void Studio::_check_llm() {
  _bg([shared = shared_] {
    auto reader = shared->get_reader();
    const auto [available, model] = reader->use([](vk::llm::Reader& r) {
      const bool ok = r.available();
      return std::make_pair(ok, r.model());
    });
    const bool installed = available || shared->hooks.reader_installed();
    const auto [text, tone] = check_label(available, model, installed);
    // Named copies: clang 14 (the sanitizer build) cannot capture structured bindings.
    shared->post([text = text, tone = tone](Studio& s) { s.set_label(s.llm_lbl, text, tone.c_str()); });
  });
}

void Studio::_download_reader() {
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
  try {
    _say(download_announcement(shared_->hooks.reader_size_text()));
  } catch (...) {
    shared_->downloading = false;
    throw;
  }
  _bg([shared = shared_, key] {
    struct Done {
      StudioShared& s;
      ~Done() { s.downloading = false; }
    } done{*shared};
    ProgressThinner thinner;
    std::string path;
    try {
      path = shared->hooks.download_reader(key, [&](int64_t got, int64_t total) {
        if (auto label = thinner.step(got, total))
          shared->post([text = *label](Studio& s) { s.set_label(s.llm_lbl, text, "GOLD"); });
      });
    } catch (const std::exception& e) {
      shared->post([](Studio& s) { s.set_label(s.llm_lbl, READER_DOWNLOAD_FAILED, "RED"); });
      shared->say(download_failed_line(e.what()));
      return;
    }
    shared->drop_reader();
    shared->post([](Studio& s) { s.set_label(s.llm_lbl, READER_INSTALLED, "GREEN"); });
    shared->say(reader_ready_line(path));
  });
}

// ---- Figures ---------------------------------------------------------------------------------

void StudioShared::note_figures(const std::string& label) {
  const auto armed = arm_figures(label);
  if (!armed) return;
  post([](Studio& s) { s.fig_btn->setEnabled(true); });
  say(figures_armed_line(armed->ids.size(), armed->label));
}

void Studio::_view_figures() {
  const auto armed = shared_->fig_doc();
  if (!armed) return;
  _say(decoding_line(armed->ids.size()));
  _bg([shared = shared_, armed] {
    size_t opened = 0;
    for (size_t i = 0; i < armed->ids.size() && i < MAX_FIGURES_PER_CLICK; ++i) {
      const std::string& id = armed->ids[i];
      auto realm = shared->realm();
      if (!realm) continue;
      const auto file = write_figure_file(*realm, armed->label, id);
      if (!file) continue;
      // The desktop is asked from the UI thread; a failure there is ignored.
      shared->post([url = QUrl::fromLocalFile(QString::fromStdString(file->string()))](Studio& s) {
        if (s.shared()->hooks.open_url) s.shared()->hooks.open_url(url);
      });
      ++opened;
    }
    shared->say(opened_line(opened));
  });
}

// ---- Online mode -------------------------------------------------------------------------------

void Studio::_mode_changed() {
  mode_hint->setText(is_online(mode->value()) ? ONLINE_HINT : OFFLINE_HINT);
}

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
      const char* env = std::getenv(std::string(vk::hosted::BASE_URL_ENV).c_str());
      const std::string base = env ? std::string(env) : std::string(vk::hosted::DEFAULT_BASE_URL);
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
