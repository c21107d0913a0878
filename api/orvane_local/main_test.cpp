// orvane-local as a user runs it: keys given on the command line and in a key file,
// requests with the right key, a wrong key and none, then a stop by SIGTERM. Nothing it
// prints, and no reply it gives, holds a key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "vk/fs.h"
#include "vk/hosted/service.h"
#include "vk/http.h"

extern char** environ;

namespace {

namespace hosted = vk::hosted;
using namespace std::chrono_literals;

// All three keys contain SECRET, so one search for that word finds a leak of any of them, whole or
// in part.
constexpr const char* kArgKey = "vk_live_SECRET123";
constexpr const char* kFileKey = "vk_live_SECRET456";
constexpr const char* kWrongKey = "vk_live_SECRETwrong789";

// Runs the real program as a child process, with its standard output and error sent to two files
// in a temporary directory of the test's own. dir_ has to stay declared before out_ and err_,
// because their initializers use its path.
class OrvaneLocalTool : public ::testing::Test {
 protected:
  // Starts the tool; gives its base URL once it printed the port, or "" when it did not.
  std::string start(std::vector<std::string> args) {
    if (!spawn(std::move(args))) return "";
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      std::string out = vk::fs::read_file(out_);
      if (size_t nl = out.find('\n'); nl != std::string::npos) return "http://127.0.0.1:" + out.substr(0, nl);
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }
  bool spawn(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties the file for each child, so a test that spawns several times sees just the
    // output of the latest run.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = std::string(VK_BIN_DIR) + "/orvane-local";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must not change between here and the
    // spawn. The list ends with a null pointer, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than setting errno, so zero is the one success
    // value.
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }
  // Stops it with SIGTERM; gives its exit status.
  int stop() {
    // A pid of 0 would make kill signal the whole process group, the test runner included. The
    // guard also lets TearDown call stop() again after a test has already done so.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // Death by a signal gives -1, so a result of 0 proves that the tool caught SIGTERM and left
    // through its own exit path.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Runs after a failed ASSERT too, so a test that gives up early leaves no server behind.
  void TearDown() override { stop(); }
  std::string printed() const { return vk::fs::read_file(out_) + vk::fs::read_file(err_); }

  vk::fs::TempDir dir_{"vk_orvane_tool_"};
  std::string out_ = (dir_.path() / "out").string();
  std::string err_ = (dir_.path() / "err").string();
  pid_t pid_ = 0;
};

TEST_F(OrvaneLocalTool, NeverPrintsOrEchoesAKey) {
  vk::fs::write_file(dir_.path() / "keys.txt", std::string("# the team's keys\n") + kFileKey + "\n");
  vk::fs::write_file(dir_.path() / "model.gguf", std::string(4096, 'm'));
  std::string base = start({"--key", kArgKey, "--key-file", (dir_.path() / "keys.txt").string(), "--space", "pubmed",
                            "--serve-reader-file", (dir_.path() / "model.gguf").string()});
  ASSERT_FALSE(base.empty()) << "orvane-local did not start: " << printed();

  vk::http::Client client;
  std::string replies;
  // Gathers each reply body, refusals included, for the search at the end of the test.
  auto send = [&](const hosted::Call& call, const std::string& key) {
    vk::http::Response r = client.send(hosted::to_http(call, base, key, 10));
    replies += r.body + "\n";
    return r;
  };
  EXPECT_EQ(send(hosted::spaces(), kArgKey).status, 200);
  EXPECT_EQ(send(hosted::spaces(), kFileKey).status, 200);
  EXPECT_EQ(send(hosted::mem_salt(), kFileKey).status, 200);
  vk::http::Response signed_url = send(hosted::reader_url(), kArgKey);
  ASSERT_EQ(signed_url.status, 200);
  EXPECT_EQ(send(hosted::spaces(), kWrongKey).status, 401);
  EXPECT_EQ(send(hosted::ask("x"), "").status, 401);
  // The key and the fields pass here; the 404 comes from the space, since the tool was started
  // with pubmed alone.
  EXPECT_EQ(send(hosted::swanson("nowhere", "a", "raw", "score", 1), kArgKey).status, 404);
  vk::http::Request file;
  // sig is the last parameter of the URL, so the added x lands on the signature and makes it 65
  // characters instead of 64.
  file.url = vk::json::parse_strict(signed_url.body)["url"].get<std::string>() + "x";  // a broken signature
  // A valid key goes along to show that it does not stand in for a good signature on the file
  // route.
  file.headers = {{std::string(hosted::KEY_HEADER), kArgKey}};
  EXPECT_EQ(client.send(file).status, 403);

  // Stopping comes before reading the output, so that whatever the tool prints while shutting down
  // is searched as well.
  EXPECT_EQ(stop(), 0);
  const std::string output = printed();
  EXPECT_FALSE(output.empty()) << "it says where it serves";
  EXPECT_EQ(output.find("SECRET"), std::string::npos) << "printed a key:\n" << output;
  EXPECT_EQ(replies.find("SECRET"), std::string::npos) << "a reply holds a key:\n" << replies;
}

// Each of these command lines ends during parsing, so no server starts and waitpid returns without
// a signal being sent.
TEST_F(OrvaneLocalTool, HelpAndUsageErrorsShowNoKey) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--key", kArgKey, "--help"},
        std::vector<std::string>{"--key", kArgKey, "--port", "not-a-port"},
        std::vector<std::string>{"--key", kArgKey, "--key-file", "/nonexistent/keys"}}) {
    ASSERT_TRUE(spawn(args));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child has been reaped and its pid may be reused, so it is cleared before TearDown could
    // signal it.
    pid_ = 0;
    EXPECT_EQ(printed().find("SECRET"), std::string::npos) << args.back() << ":\n" << printed();
    EXPECT_FALSE(printed().empty()) << args.back();
  }
}

}  // namespace
