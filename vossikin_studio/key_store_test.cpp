// The key store against a real Secret Service. testing/with_keyring runs this inside a
// private D-Bus session with an unlocked gnome-keyring and a temporary HOME.
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "key_store.h"
#include "studio.h"
#include "studio_core.h"
#include "vk/fs.h"
#include "vk/testing/studio/studio_test_access.h"

namespace vk::studio {
namespace {

namespace stdfs = std::filesystem;
using StringMap = QMap<QString, QString>;

// Qt allows one application object per process, so the first call makes it and later calls return
// the same one. QApplication keeps references to argc and argv, which is why both are static.
// StringMap must be registered before a map can travel in a D-Bus message.
QApplication& app() {
  static int argc = 1;
  static char name[] = "vk_studio_keyring_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    auto* a = new QApplication(argc, argv);
    qDBusRegisterMetaType<StringMap>();
    return a;
  }();
  return *instance;
}

// One method call to the Secret Service. Plain messages, not QDBusInterface: that one
// introspects the object and caches its description for the life of the connection.
QDBusMessage secrets_call(const QString& path, const char* interface, const char* method, const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.secrets", path, interface, method);
  call.setArguments(args);
  return QDBusConnection::sessionBus().call(call);
}

// Reads every secret of the Secret Service whose attributes name our entry, over the
// service's own D-Bus interface (independent of the key store under test).
std::vector<std::string> secrets_of_our_entry() {
  const QString service = "/org/freedesktop/secrets";
  const char* kService = "org.freedesktop.Secret.Service";
  // The "plain" algorithm leaves secrets unencrypted on the bus, so GetSecret returns bytes that
  // can be compared directly. The reply holds the algorithm's output and then the session path,
  // hence index 1.
  QDBusMessage opened =
      secrets_call(service, kService, "OpenSession", {QString("plain"), QVariant::fromValue(QDBusVariant(QString()))});
  if (opened.type() != QDBusMessage::ReplyMessage) throw std::runtime_error("OpenSession failed");
  const QDBusObjectPath session = opened.arguments().at(1).value<QDBusObjectPath>();

  // An empty attribute map matches every item. The filtering happens below by attribute value, so
  // it does not depend on the attribute name under which the keychain library files the entry.
  QDBusMessage found = secrets_call(service, kService, "SearchItems", {QVariant::fromValue(StringMap{})});
  if (found.type() != QDBusMessage::ReplyMessage) throw std::runtime_error("SearchItems failed");
  QList<QDBusObjectPath> items;
  for (int i = 0; i < 2; ++i) {  // unlocked, then locked
    const QDBusArgument arg = found.arguments().at(i).value<QDBusArgument>();
    QList<QDBusObjectPath> part;
    arg >> part;
    items += part;
  }

  std::vector<std::string> secrets;
  for (const auto& item : items) {
    QDBusMessage attrs_reply = secrets_call(item.path(), "org.freedesktop.DBus.Properties", "Get",
                                            {QString("org.freedesktop.Secret.Item"), QString("Attributes")});
    if (attrs_reply.type() != QDBusMessage::ReplyMessage) continue;
    const QDBusArgument attrs_arg =
        attrs_reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    StringMap attrs;
    attrs_arg >> attrs;
    bool ours = false;
    for (const auto& value : attrs) ours = ours || value == QString(KEY_STORE_ENTRY);
    if (!ours) continue;
    QDBusMessage secret_reply =
        secrets_call(item.path(), "org.freedesktop.Secret.Item", "GetSecret", {QVariant::fromValue(session)});
    // An item that cannot give its secret, such as a locked one, is left out of the result and
    // does not fail the search.
    if (secret_reply.type() != QDBusMessage::ReplyMessage) continue;
    const QDBusArgument secret_arg = secret_reply.arguments().at(0).value<QDBusArgument>();
    QDBusObjectPath s;
    QByteArray parameters, value;
    QString content_type;
    // The secret is a structure of session, parameters, value and content type. Extraction is
    // sequential, so all four are read in this order although only the value is used.
    secret_arg.beginStructure();
    secret_arg >> s >> parameters >> value >> content_type;
    secret_arg.endStructure();
    secrets.push_back(value.toStdString());
  }
  return secrets;
}

// Whether any file under `root` holds `needle` in clear.
bool any_file_holds(const stdfs::path& root, const std::string& needle) {
  for (const auto& entry :
       stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    // A file that cannot be read counts as not holding the needle, and the walk goes on.
    try {
      if (vk::fs::read_file(entry.path()).find(needle) != std::string::npos) return true;
    } catch (...) {
    }
  }
  return false;
}

// The window shown, once its key field holds what the store answered (the platform's
// store is asked only after the window shows).
Studio& filled(Studio& window) {
  window.show();
  QElapsedTimer waited;
  waited.start();
  // The answer arrives through the event loop, so events must be processed while waiting. Ten
  // seconds is twice the store's default limit of 5000 ms: a silent store still ends in a filled,
  // empty field before this loop gives up.
  while (!window.key_ready() && waited.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  EXPECT_TRUE(window.key_ready());
  return window;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    // The skip leaves SetUp before the store is touched, so without a session bus nothing is
    // removed.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run through testing/with_keyring";
    // The key field falls back on the environment when store and settings hold no key, and the
    // tests expect it to be empty then.
    unsetenv("VELDMORAN_API_KEY");
    // The tests share one keyring and one home directory, so each starts by removing the entry and
    // the settings left by the one before.
    make_system_key_store()->remove();
    stdfs::remove_all(vk::fs::home_dir() / ".veldmoran");
  }
  StudioHooks hooks() {
    StudioHooks h = default_hooks();
    // With an empty key and no settings, the first-run dialog would otherwise open over the window
    // after half a second.
    h.schedule_first_run = false;
    return h;  // no key_store: the platform's
  }
};

TEST_F(KeyringTest, WriteReadReplaceAndDelete) {
  auto store = make_system_key_store();
  EXPECT_EQ(store->read(), "");
  store->write("vdk_first");
  // Reading through a new store object shows that the value came from the service and not from
  // state kept in `store`.
  EXPECT_EQ(make_system_key_store()->read(), "vdk_first");
  store->write("vdk_second \u00e9");
  EXPECT_EQ(make_system_key_store()->read(), "vdk_second \u00e9");
  // Exactly one item may remain: a second write has to replace the entry, not add another beside
  // it. The accented letter checks that UTF-8 survives the round trip.
  EXPECT_EQ(secrets_of_our_entry(), std::vector<std::string>{"vdk_second \u00e9"});
  store->remove();
  EXPECT_EQ(make_system_key_store()->read(), "");
  EXPECT_TRUE(secrets_of_our_entry().empty());
  store->remove();  // an absent entry is fine
}

TEST_F(KeyringTest, SavedKeyIsInTheStoreAndNeverInTheSettingsFile) {
  const std::string key = "vdk_window_saved_key_7781";
  {
    Studio window(hooks());
    EXPECT_FALSE(window.key_ready()) << "the store is asked only once the window shows";
    filled(window);
    EXPECT_EQ(peek(window).apikey->text().toStdString(), "");
    // The blanks around the key are stripped when it is saved, so the store is expected to hold
    // the bare key.
    peek(window).apikey->setText(QString::fromStdString("  " + key + "\t"));
    peek(window)._save_key();
  }
  EXPECT_EQ(secrets_of_our_entry(), std::vector<std::string>{key});
  const stdfs::path settings = vk::fs::home_dir() / ".veldmoran" / "config.json";
  // _save_key writes the settings file even when no setting changed, so there is a file to search
  // for the key.
  ASSERT_TRUE(stdfs::exists(settings));
  EXPECT_EQ(vk::fs::read_file(settings).find(key), std::string::npos);
  EXPECT_FALSE(any_file_holds(vk::fs::home_dir(), key));  // the keyring file is encrypted too

  // The next start fills the field from the store.
  Studio again(hooks());
  EXPECT_EQ(peek(filled(again)).apikey->text().toStdString(), key);
}

TEST_F(KeyringTest, LegacySettingsKeyMovesToTheStoreOnFirstSave) {
  const std::string key = "vdk_legacy_key_5512";
  vk::fs::write_file(config_path(), R"({"api_key": ")" + key + R"(", "keep": [1, "x"]})");
  Studio window(hooks());
  EXPECT_EQ(peek(filled(window)).apikey->text().toStdString(), key);
  // Filling the field only copies the key out of the settings file; the move to the store happens
  // in _save_key.
  EXPECT_TRUE(secrets_of_our_entry().empty());
  peek(window)._save_key();
  EXPECT_EQ(secrets_of_our_entry(), std::vector<std::string>{key});
  // Only api_key leaves the file, and the unrelated setting comes through unchanged.
  EXPECT_EQ(vk::fs::read_file(config_path()), R"({"keep": [1, "x"]})");
  EXPECT_FALSE(any_file_holds(vk::fs::home_dir(), key));
}

TEST_F(KeyringTest, ClearingTheFieldDeletesTheEntry) {
  make_system_key_store()->write("vdk_to_clear");
  Studio window(hooks());
  EXPECT_EQ(peek(filled(window)).apikey->text().toStdString(), "vdk_to_clear");
  // Three spaces strip to "", so _save_key takes its remove branch and does not store a blank key.
  peek(window).apikey->setText("   ");
  peek(window)._save_key();
  EXPECT_TRUE(secrets_of_our_entry().empty());
  EXPECT_EQ(make_system_key_store()->read(), "");
}

}  // namespace
}  // namespace vk::studio
