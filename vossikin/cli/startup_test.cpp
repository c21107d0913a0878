// What each vossikin command makes the dynamic loader open, read from the loader's own
// record (LD_DEBUG=files): the commands that read a pack open none of poppler, libxml2,
// libcurl and libmicrohttpd, which cost more than a whole search to bind; a build opens
// poppler (through the PDF reader module) and libxml2 only when it meets a PDF or an HTML
// page, and a build without the module skips the PDF with one line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>

#include "vk/fs.h"
#include "vk/testing/builder/test_documents.h"
#include "vk/testing/common/shell.h"

namespace {

namespace stdfs = std::filesystem;
using vk::builder::testing::put;
using vk::builder::testing::tiny_pdf;

// Libraries only `build` (poppler; libxml2 with ICU), `ask`'s HTTP reader (libcurl, with
// its TLS stack) and `serve` (libmicrohttpd, over GnuTLS) need.
const char* const kLazyLibraries[] = {"libvk_pdf_reader.so", "libpoppler", "libxml2", "libicu", "libcurl",
                                      "libmicrohttpd",       "libgnutls"};

using vk::test_support::shell_quoted;

// What one run left behind. status stays -1 when the command did not exit normally, for instance
// when a signal ended it, so no expected exit status matches by accident.
struct CommandRun {
  int status = -1;
  std::string out, err;
  std::set<std::string> opened;  // file names of the libraries the loader opened
};

// Gives each test its own temporary folder with two plain documents and a way to run a program
// under the loader's trace. `docs` is initialised from `tmp`, so `tmp` must stay declared first.
struct StartupFixture : ::testing::Test {
  vk::fs::TempDir tmp{"vk_startup_test_"};
  stdfs::path docs = tmp.path() / "docs";

  void SetUp() override {
    put(docs / "kestrel.txt", "Kestrels hover over fields and hunt voles.\n");
    put(docs / "lighthouse.md", "# Lighthouses\n\nLighthouses guide ships along rocky coasts at night.\n");
  }

  // `environment`: assignments put before the command ("NAME=value ").
  CommandRun run(const stdfs::path& program, const std::vector<std::string>& args,
                 const std::string& environment = "") {
    // Emptied before each run: the logs are named by process, so those of an earlier command would
    // otherwise be counted as this one's.
    const stdfs::path record = tmp.path() / "loader";
    stdfs::remove_all(record);
    stdfs::create_directories(record);
    // The assignments stand before the program inside the shell command, so they apply to the
    // program and not to the shell that starts it. The loader appends the process number to "log".
    // `environment` is inserted unquoted, so the caller must quote its values and end it with a
    // space.
    std::string cmd = environment + "LD_DEBUG=files LD_DEBUG_OUTPUT=" + shell_quoted((record / "log").string()) + " " +
                      shell_quoted(program);
    for (const auto& a : args) cmd += " " + shell_quoted(a);
    cmd += " >" + shell_quoted((tmp.path() / "out").string()) + " 2>" + shell_quoted((tmp.path() / "err").string());
    CommandRun r;
    // system() returns a wait status rather than an exit code, hence the macros on the next line.
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = vk::fs::read_file(tmp.path() / "out");
    r.err = vk::fs::read_file(tmp.path() / "err");
    // One log.PID per process; each opened library is a line "PID: file=NAME [0]; ...".
    for (const auto& entry : stdfs::directory_iterator(record)) {
      std::istringstream lines(vk::fs::read_file(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("file=");
        if (at == std::string::npos) continue;
        // The name runs from after "file=" to the first space or semicolon. In "file=libz.so.1
        // [0]" with at = 0 the space is at 14, so the length is 14 - 0 - 5 = 9, "libz.so.1". With
        // neither character the length is huge and substr stops at the end of the line.
        const std::string name = line.substr(at + 5, line.find_first_of(" ;", at) - at - 5);
        // Only the last part of a path is kept, so a library named bare in one line and by full
        // path in another counts once.
        r.opened.insert(stdfs::path(name).filename().string());
      }
    }
    return r;
  }
  CommandRun vossikin(const std::vector<std::string>& args) { return run(stdfs::path(VK_BIN_DIR) / "vossikin", args); }

  // Matches by prefix, so that version suffixes do not matter: "libpoppler" covers
  // libpoppler-cpp.so.0 too. No entry of the list is a prefix of another, so a name is reported at
  // most once. An empty result means that none was opened.
  static std::vector<std::string> lazy_ones(const CommandRun& r) {
    std::vector<std::string> found;
    for (const std::string& name : r.opened)
      for (const char* lazy : kLazyLibraries)
        if (name.starts_with(lazy)) found.push_back(name);
    return found;
  }
};

TEST_F(StartupFixture, CommandsThatReadAPackOpenNoneOfTheLibrariesOfBuildAskAndServe) {
  const std::string pack = (tmp.path() / "mapped.vkn").string();
  const CommandRun build = vossikin({"build", docs.string(), "--mapped", "-o", pack});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(lazy_ones(build), std::vector<std::string>{}) << "a build without PDFs";
  // The loop below checks what these commands open, not how they exit; the pack is built from two
  // text documents.
  const std::vector<std::vector<std::string>> commands = {
      {"--version"},
      {"--help"},
      {"search", pack, "ships at night"},
      {"recall", pack, "hunt voles"},
      {"info", pack},
      {"stats", pack},
      {"figures", pack},
      {"figure", pack, "f1", "--out", (tmp.path() / "f1.png").string()},
      {"search", "--help"}};
  for (const auto& args : commands) {
    const CommandRun r = vossikin(args);
    // Guards the next check: had the trace produced nothing, lazy_ones would be empty and the test
    // would pass without having seen anything.
    EXPECT_TRUE(r.opened.contains("libc.so.6")) << args[0] << ": the loader's record was not read";
    EXPECT_EQ(lazy_ones(r), std::vector<std::string>{}) << "vossikin " << args[0];
  }
  // Shows that a search really does its work without those libraries, since a command that failed
  // early would also open none of them.
  const CommandRun search = vossikin({"search", pack, "ships at night"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_NE(search.out.find("Lighthouses"), std::string::npos) << search.out;
}

// Adds one kind of document at a time, so each library can be tied to the document that needs it:
// first a PDF, which must bring in poppler but not libxml2, then an HTML page.
TEST_F(StartupFixture, APdfOpensThePdfReaderModuleAndAPageLibxml2) {
  put(docs / "paper.pdf", tiny_pdf({{"Falcons stoop at great speed."}}, "On falcons"));
  const std::string pack = (tmp.path() / "with-pdf.vkn").string();
  const CommandRun build = vossikin({"build", docs.string(), "-o", pack});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_TRUE(build.opened.contains("libvk_pdf_reader.so"));
  EXPECT_TRUE(build.opened.contains("libpoppler-cpp.so.0"));
  EXPECT_FALSE(build.opened.contains("libxml2.so.2")) << "no page, no EPUB";
  // The query uses words of the PDF's body and the check looks for its title, so both must have
  // come through the reader module into the pack.
  const CommandRun search = vossikin({"search", pack, "falcons stoop"});
  EXPECT_NE(search.out.find("On falcons"), std::string::npos) << search.out << search.err;

  // The PDF is still in the folder, so the second build reads both; only the libxml2 check is new.
  put(docs / "owls.html", "<html><head><title>Owls</title></head><body><p>Owls hunt by night.</p></body></html>");
  const std::string with_page = (tmp.path() / "with-page.vkn").string();
  const CommandRun page_build = vossikin({"build", docs.string(), "-o", with_page});
  ASSERT_EQ(page_build.status, 0) << page_build.err;
  EXPECT_TRUE(page_build.opened.contains("libxml2.so.2"));
  EXPECT_NE(vossikin({"search", with_page, "owls hunt"}).out.find("Owls"), std::string::npos);
}

TEST_F(StartupFixture, WithoutThePdfReaderModuleAPdfIsSkippedWithOneLine) {
  // The program alone in a folder of its own: no private folder beside it holds the module.
  const stdfs::path bin = tmp.path() / "alone" / "bin";
  stdfs::create_directories(bin);
  // Only the executable is copied, so the module is absent from the folder where the expected
  // message says it was looked for.
  stdfs::copy_file(stdfs::path(VK_BIN_DIR) / "vossikin", bin / "vossikin");
  put(docs / "paper.pdf", tiny_pdf({{"Falcons stoop at great speed."}}));
  const std::string pack = (tmp.path() / "no-pdf.vkn").string();
  const CommandRun build = run(bin / "vossikin", {"build", docs.string(), "-o", pack});
  EXPECT_EQ(build.status, 0) << build.err;
  // The middle of the message is the loader's own error text, with the full path beside the copied
  // program.
  const std::string skip =
      "skipped paper.pdf: the PDF reader module libvk_pdf_reader.so (needed for reading PDF files) "
      "could not be loaded: " +
      (bin / "libvk_pdf_reader.so").string() + ": cannot open shared object file: No such file or directory; reinstall";
  EXPECT_NE(build.err.find(skip), std::string::npos) << build.err;
  // The two documents from SetUp are still built and counted; the PDF appears only among the
  // skipped, and the exit status stays 0.
  EXPECT_NE(build.out.find("2 docs"), std::string::npos) << build.out;
  EXPECT_NE(build.out.find("skipped: 1 unreadable file"), std::string::npos) << build.out;
}

// Contrasts two outcomes of a library that cannot be loaded: serve and ask cannot work without
// theirs and exit with 1, while a build leaves out the one page and succeeds.
TEST_F(StartupFixture, WithoutTheirLibrariesServeAndAskFailAndAPageIsSkippedSayingWhatToInstall) {
  const std::string pack = (tmp.path() / "plain.vkn").string();
  // Built without the altered search path, so the failures below come from the commands themselves
  // and not from the pack.
  ASSERT_EQ(vossikin({"build", docs.string(), "-o", pack}).status, 0);
  // Files by the libraries' names that are no libraries, found first through the loader's
  // search path: as good as missing.
  const stdfs::path broken = tmp.path() / "broken-libraries";
  for (const char* name : {"libmicrohttpd.so.12", "libcurl.so.4", "libxml2.so.2"}) put(broken / name, "no library");
  const std::string environment = "LD_LIBRARY_PATH=" + shell_quoted(broken.string()) + " ";
  const stdfs::path vossikin_path = stdfs::path(VK_BIN_DIR) / "vossikin";
  // The expected message is held as its start and its end, because the loader's reason stands
  // between them and is not compared.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message_start, message_end;
  };
  // Port 0 avoids a clash with a port in use. A serve that did start would wait for a signal, and
  // run() would not return until it ended.
  const std::vector<Case> cases = {
      {{"serve", pack, "--listen", "127.0.0.1:0"},
       1,
       "vossikin: libmicrohttpd (libmicrohttpd.so.12) (needed for serving over HTTP) could not be loaded: " +
           (broken / "libmicrohttpd.so.12").string() + ": ",
       "; install Debian's libmicrohttpd12 package (scripts/setup installs it)\n"},
      {{"ask", pack, "where do ships go", "--http-base", "http://127.0.0.1:9"},
       1,
       "vossikin: libcurl (libcurl.so.4) (needed for HTTP requests) could not be loaded: " +
           (broken / "libcurl.so.4").string() + ": ",
       "; install Debian's libcurl4 package (scripts/setup installs it)\n"},
  };
  for (const Case& c : cases) {
    const CommandRun r = run(vossikin_path, c.args, environment);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    // rfind with position 0 can match only at the very start, so this also shows that nothing was
    // written to standard error before the message.
    EXPECT_EQ(r.err.rfind(c.message_start, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.message_end)) << r.err;
  }

  // Added only now, so that the pack built at the start of the test did not need libxml2.
  put(docs / "owls.html", "<html><body><p>Owls hunt by night.</p></body></html>");
  const CommandRun build =
      run(vossikin_path, {"build", docs.string(), "-o", (tmp.path() / "no-page.vkn").string()}, environment);
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_NE(build.err.find("skipped owls.html: libxml2 (libxml2.so.2) (needed for reading HTML pages and EPUB books) "
                           "could not be loaded: "),
            std::string::npos)
      << build.err;
  // The count on standard output must agree with the line on standard error: exactly the page was
  // left out.
  EXPECT_NE(build.out.find("skipped: 1 unreadable file"), std::string::npos) << build.out;
}

}  // namespace
