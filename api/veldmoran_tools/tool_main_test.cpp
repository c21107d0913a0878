// veldmoran-tool as a user runs it: settings from the environment, one reply on standard
// output in the compact JSON form, errors on standard error with exit status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "vk/fs.h"
#include "vk/testing/tools/scripted_server.h"
#include "vk/testing/tools/service_fixture.h"
#include "vk/tools/catalogue.h"
#include "vk/tools/client.h"

extern char** environ;

namespace vk::tools {
namespace {

using vk::json::Json;

// A status of -1 means that the program did not start or was ended by a signal, which no exit
// status can be confused with.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the built program with exactly the given environment, nothing being inherited from the test
// process. Output goes to files in a temporary directory rather than pipes, so a long reply cannot
// fill a pipe and block the child while the test waits for it.
ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  vk::fs::TempDir dir("vk_tool_test_");
  std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard input is empty, so the program cannot wait on the terminal of whoever runs the tests.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string program = std::string(VK_BIN_DIR) + "/veldmoran-tool";
  std::vector<char*> argv{program.data()};
  // posix_spawn wants pointers to writable characters, which the const parameters cannot give. The
  // copies must outlive the call and stay unchanged after their pointers are taken.
  std::vector<std::string> args_copy = args, env_copy = env;
  for (auto& a : args_copy) argv.push_back(a.data());
  // Both pointer lists must end with a null, which is how the child finds their length.
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    // Waiting comes before the files are read, so they hold the complete output.
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = vk::fs::read_file(out);
  run.err = vk::fs::read_file(err);
  return run;
}

class ToolCommandTest : public testing::ServiceTest {
 protected:
  std::vector<std::string> env(const std::string& timeout = "20") {
    // The added slash makes these runs depend on the client trimming the base URL.
    return {"VELDMORAN_BASE_URL=" + url() + "/", std::string("VELDMORAN_API_KEY=") + testing::kKey,
            "VELDMORAN_MEMORY_PASSPHRASE=cli pässphrase", "VELDMORAN_TIMEOUT=" + timeout};
  }
};

TEST_F(ToolCommandTest, PrintsTheReplyInTheCompactForm) {
  ToolRun run = run_tool({"list_corpora"}, env());
  EXPECT_EQ(run.status, 0) << run.err;
  // A client in this process asks the same service, so the expected text comes from a real reply
  // and not from a copy kept in the test.
  VeldmoranToolClient c(url(), 10.0, testing::kKey, "");
  EXPECT_EQ(run.out, vk::json::dump(c.dispatch("list_corpora")) + "\n");
  EXPECT_EQ(run.err, "");

  // In the raw string \n is a JSON escape, so the tool receives a real line break followed by two
  // blanks; the recall below must return both unchanged.
  EXPECT_EQ(run_tool({"remember", R"({"text": "Grüße aus\n  Köln", "id": "k"})"}, env()).status, 0);
  ToolRun recall = run_tool({"recall", R"({"query": "aus\n  Köln"})"}, env());
  EXPECT_EQ(recall.status, 0) << recall.err;
  EXPECT_EQ(recall.out.find("Köln"), std::string::npos) << "non-ASCII is escaped";
  EXPECT_EQ(Json::parse(recall.out)["matches"][0]["passage"], "aus\n  Köln");
}

TEST_F(ToolCommandTest, ListsTheCatalogue) {
  // The empty environment shows that --list needs neither a key nor a service address.
  ToolRun run = run_tool({"--list"}, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Json::parse(run.out), TOOL_SCHEMAS_ANTHROPIC);
}

TEST_F(ToolCommandTest, ErrorsGoToStandardErrorWithStatusOneAndUsageErrorsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string timeout;
    const char* message;
  };
  // The cases fail at different stages: in dispatch for the missing key and the unknown tool, in
  // parsing for "{not json", in the object check for "[]", and in the settings for "abc".
  const Case cases[] = {
      {{"discover", "{}"}, "20", "missing key: anchor"}, {{"nope"}, "20", "Unknown tool: nope"},
      {{"discover", "{not json"}, "20", "JSON"},         {{"discover", "[]"}, "20", "one JSON object"},
      {{"list_corpora"}, "abc", "VELDMORAN_TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ToolRun run = run_tool(c.args, env(c.timeout));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // No tool named at all is a usage error, as a missing argument is for every tool.
  ToolRun unnamed = run_tool({}, env("20"));
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_EQ(unnamed.out, "");
  EXPECT_NE(unnamed.err.find("name a tool (see --list)"), std::string::npos) << unnamed.err;
}

// Uses the scripted server because both replies must be made to measure.
TEST(ToolCommandHostile, RepliesThatEchoTheKeyOrNestDeepNeitherLeakNorCrash) {
  const std::string key = "vk_live_ECHOED_KEY_42";
  testing::ScriptedServer server;
  // The raw strings are closed and reopened around key, so the reply quotes it twice: once as a
  // whole value and once inside a message.
  server.script(
      "POST /v1/synthesize/swanson",
      {{422, R"({"detail": [{"loc": ["header"], "input": ")" + key + R"(", "msg": "bad key )" + key + R"("}]})", ""}});
  // A body of 100000 nested arrays would exhaust the stack of a parser that recurses without a
  // limit.
  server.script("GET /v1/spaces",
                {{503, "{\"error\": " + std::string(100000, '[') + std::string(100000, ']') + "}", ""}});
  const std::vector<std::string> env = {"VELDMORAN_BASE_URL=" + server.base_url(), "VELDMORAN_API_KEY=" + key,
                                        "VELDMORAN_TIMEOUT=5"};

  ToolRun refused = run_tool({"swanson_discovery", R"({"space": "s", "anchor": "a"})"}, env);
  // A 422 to a POST is returned as a record rather than thrown, so the tool prints it and ends
  // with 0.
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out.find("ECHOED"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find(R"("input": "[API key]")"), std::string::npos) << refused.out;

  ToolRun deep = run_tool({"list_corpora"}, env);
  // Status 1 shows that the error was caught and reported; a crash would have given -1.
  EXPECT_EQ(deep.status, 1);
  EXPECT_NE(deep.err.find("the service answered 503"), std::string::npos) << deep.err;
}

}  // namespace
}  // namespace vk::tools
