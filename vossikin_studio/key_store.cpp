/*
 * Reads, writes and deletes one entry of the credential store through QtKeychain jobs. The
 * blocking calls start a job and spin a nested event loop until it finishes or the time limit
 * passes; read_then returns at once and lets the answer and a timer race for a single callback.
 * The blocking calls fold a failure into an empty key or silence, so only read_then passes on a
 * reason. Each job turns the insecure fallback off, which keeps the key out of plain-text storage
 * when there is no backend.
 */
#include "key_store.h"

#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <utility>

#include <qt6keychain/keychain.h>

namespace vk::studio {
namespace {

// Runs one job to its end or to the time limit, whichever comes first. The job deletes
// itself when it finishes, so one abandoned at the limit cannot outlive its answer.
template <class JobT>
bool run_job(JobT* job, int timeout_ms, QString* text_out = nullptr) {
  struct Outcome {
    bool done = false;
    bool ok = false;
    QString text;
  };
  auto outcome = std::make_shared<Outcome>();
  QEventLoop loop;
  job->setAutoDelete(true);
  // The loop is also the connection's context object, so when the limit ends this function the
  // connection goes with it and a late finish cannot reach the destroyed loop.
  QObject::connect(job, &QKeychain::Job::finished, &loop, [outcome, &loop](QKeychain::Job* finished) {
    outcome->done = true;
    outcome->ok = finished->error() == QKeychain::NoError;
    if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) outcome->text = reader->textData();
    loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  job->start();
  // A job that finished inside start() called quit() on a loop that was not yet running, which has
  // no effect; entering exec() then would wait out the whole limit. User input is held back so
  // that no click re-enters the window's handlers meanwhile.
  if (!outcome->done) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (text_out) *text_out = outcome->text;
  return outcome->done && outcome->ok;
}

// Why a finished job gave no key; "" when the store answered (a missing entry is an answer).
std::string problem_of(const QKeychain::Job& job) {
  switch (job.error()) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound: return "";
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: return "it refused: " + job.errorString().toStdString();
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return "it is unavailable: " + job.errorString().toStdString();
    default: return job.errorString().toStdString();
  }
}

class SystemKeyStore : public KeyStore {
 public:
  explicit SystemKeyStore(int timeout_ms) : timeout_ms_(timeout_ms) {}

  bool slow() const override { return true; }

  void read_then(QObject* context, std::function<void(KeyReading)> done) override {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromUtf8(KEY_STORE_SERVICE));
    job->setKey(QString::fromUtf8(KEY_STORE_ENTRY));
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    // The first of the answer and the time limit calls `done`, once.
    auto pending = std::make_shared<std::function<void(KeyReading)>>(std::move(done));
    QObject::connect(job, &QKeychain::Job::finished, context, [pending](QKeychain::Job* finished) {
      if (!*pending) return;
      auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished);
      KeyReading reading{reader && finished->error() == QKeychain::NoError ? reader->textData().toStdString() : "",
                         problem_of(*finished)};
      // The shared function is emptied before it is called, so if `done` runs an event loop in
      // which the timer fires, the timer finds nothing left to call.
      std::exchange(*pending, nullptr)(std::move(reading));
    });
    // Whole seconds serve the message only: 5000 gives "5 s" and 1500 gives "1 s", while the timer
    // keeps the milliseconds.
    const int seconds = timeout_ms_ / 1000;
    QTimer::singleShot(timeout_ms_, context, [pending, seconds] {
      if (*pending)
        std::exchange(*pending, nullptr)(KeyReading{"", "it gave no answer within " + std::to_string(seconds) + " s"});
    });
    job->start();
  }

  std::string read() override {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromUtf8(KEY_STORE_SERVICE));
    job->setKey(QString::fromUtf8(KEY_STORE_ENTRY));
    job->setInsecureFallback(false);
    QString text;
    // A refusal, a timeout and a missing entry all end as "" here.
    if (!run_job(job, timeout_ms_, &text)) return "";
    return text.toStdString();
  }

  void write(const std::string& key) override {
    auto* job = new QKeychain::WritePasswordJob(QString::fromUtf8(KEY_STORE_SERVICE));
    job->setKey(QString::fromUtf8(KEY_STORE_ENTRY));
    job->setInsecureFallback(false);
    job->setTextData(QString::fromStdString(key));
    run_job(job, timeout_ms_);
  }

  void remove() override {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromUtf8(KEY_STORE_SERVICE));
    job->setKey(QString::fromUtf8(KEY_STORE_ENTRY));
    job->setInsecureFallback(false);
    run_job(job, timeout_ms_);
  }

 private:
  int timeout_ms_;
};

}  // namespace

std::unique_ptr<KeyStore> make_system_key_store(int timeout_ms) { return std::make_unique<SystemKeyStore>(timeout_ms); }

}  // namespace vk::studio
