/*
 * Runs the updater's whole flow inside the test process and judges it from outside: by exit
 * status, captured standard error, the log file, the files left on disk and the requests a
 * loopback HTTPS server counted. The fixture lays out a bundle and points the environment at the
 * server; each test then serves a release manifest or prepares the work folder before calling Run.
 * Because commonMain changes the current directory, and the environment belongs to the whole
 * process, both are put right again so that tests do not affect each other.
 */
#include "bootstrap/common_main.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/recording_window.h"
#include "failure/failure.h"
#include "filesystem/log_file.h"
#include "net/net.h"
#include "testing/https_server.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"

namespace velkor::bootstrap {

namespace {

namespace fs = std::filesystem;
using velkor::entry_test::RecordingWindow;
using velkor::filesystem::path;
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

constexpr char kManifestPath[] = "/v1/products/launcher/0123/linux.json";
// A message box reaches standard error as the title, a colon and the text, so counting this prefix
// counts the boxes shown.
const std::string kBoxTitle = "Tolvarine Launcher: ";

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

using velkor::testing::UnusedLoopbackPort;

// One release of `name` whose component manifest lies at `manifest_url`.
std::string Component(const std::string& name, const std::string& version,
                      const std::string& manifest_url) {
  // The tests serve nothing at `manifest_url`, so the checksum and size are never compared with a
  // real component manifest.
  return "\"" + name + "\": [{\"version\": {\"name\": \"" + version +
         "\"}, \"availability\": {\"group\": 0, \"progress\": 100}, \"manifest\": {\"url\": \"" +
         manifest_url + "\", \"sha1\": \"" + std::string(40, 'a') + "\", \"size\": 12}}]";
}

// Vector equality also checks length and order, so adding, dropping or moving an entry fails here.
TEST(CleanRemovalListTest, NamesTheSevenEntriesInOrder) {
  EXPECT_EQ(cleanRemovalList(),
            (std::vector<std::string>{"tmp", "game", "runtime", "tools", "nativelog.txt",
                                      "launcherLog.txt", "launcher.dll"}));
}

// commonMain in this process, on a bundle, work folder and temporary folder
// of the test's own, against a loopback release manifest.
class CommonMainTest : public ::testing::Test {
 protected:
  // Runs once before the first fixture object exists, and so before any `server_` is built.
  static void SetUpTestSuite() { velkor::net::initialize(); }

  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    start_dir_ = cwd;
    free(cwd);
    // Links in the temporary path are resolved first, because the tests compare whole paths with
    // the text of messages.
    char* real = realpath(dir_.path().c_str(), nullptr);
    root_ = real;
    free(real);
    fs::create_directories(root_ + "/bundle/bin");
    work_ = root_ + "/work";
    // Must be set before Run, since commonMain builds its settings and release configuration from
    // scratch on each call.
    setenv("TOLVARINE_MANIFEST_URL", server_.url(kManifestPath).c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  }

  void TearDown() override {
    unsetenv("TOLVARINE_MANIFEST_URL");
    unsetenv("XDG_DATA_HOME");
    // The settings make the application folder the current one.
    EXPECT_EQ(chdir(start_dir_.c_str()), 0);
  }

  std::string AppDir() const { return root_ + "/bundle/bin"; }
  // Outside both the bundle and the work folder, so the log can be opened even when `work_` is not
  // a folder.
  std::string LogPath() const { return root_ + "/updaterlog.txt"; }

  // Runs commonMain with `options` after the bootstrap's three pairs; keeps
  // what it wrote to standard error.
  int Run(Window* window, const std::vector<std::string>& options = {}) {
    // Built anew for each call because commonMain extends the vector it is given.
    std::vector<std::string> args = {root_ + "/bundle/bin/tolvarine-updater",
                                     "--nativePath",
                                     root_ + "/bundle",
                                     "--nativeStartupPath",
                                     AppDir(),
                                     "--nativeExecutable",
                                     AppDir() + "/tolvarine",
                                     "--workDir",
                                     work_,
                                     "--tmpDir",
                                     root_ + "/tmp"};
    args.insert(args.end(), options.begin(), options.end());
    filesystem::LogFile log(path::fromUnixyPath(LogPath()), false, false);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = commonMain(window, log, args);
    ::testing::internal::GetCapturedStdout();
    stderr_ = ::testing::internal::GetCapturedStderr();
    // Restored here as well as in TearDown, so that a test can call Run more than once from the
    // same starting point.
    EXPECT_EQ(chdir(start_dir_.c_str()), 0);
    return status;
  }

  // Declared before the server, so it is destroyed after it.
  TempDir dir_;
  HttpsServer server_;
  std::string start_dir_;
  std::string root_;
  // Read when Run is called; a test may point it elsewhere before that.
  std::string work_;
  std::string stderr_;
};

// With no ".version" files both components are due and no whole release is installed. The
// launcher's 404 therefore ends in a plain failure box and status 1, not in the question whether
// to play, and the early return skips the runtime.
TEST_F(CommonMainTest, FailedLauncherUpdateEndsTheRunBeforeTheRuntime) {
  server_.Serve(kManifestPath,
                Reply::Body("{" + Component("launcher-core", "2", server_.url("/core.json")) +
                            ", " + Component("jre-x64", "8", server_.url("/jre.json")) + "}"));
  RecordingWindow window;

  EXPECT_EQ(Run(&window), 1);

  // Exactly one request also shows that a 404 is not retried.
  EXPECT_EQ(server_.RequestCount("/core.json"), 1);
  EXPECT_EQ(server_.RequestCount("/jre.json"), 0);
  EXPECT_EQ(Count(stderr_, kBoxTitle), 1) << stderr_;
  // The launcher core's own message, the cause and the log.
  EXPECT_EQ(Count(stderr_, kBoxTitle +
                               "Unable to update the Tolvarine Game Launcher\n\nCause: "
                               "could not download " +
                               server_.url("/core.json") + ": HTTP status 404\nWhat to do: " +
                               velkor::fix_text({velkor::failure_category::http_status, "",
                                                 server_.url("/core.json"), ""}) +
                               "\nDetails are in " + LogPath() + "\n"),
            1)
      << stderr_;
  std::vector<std::string> titles;
  for (const auto& call : window.calls())
    if (call.name == "setTitle") titles.push_back(call.text);
  // A second title would mean that the runtime's update had begun.
  EXPECT_EQ(titles, std::vector<std::string>{"Updating Tolvarine launcher..."});
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("Game launcher outdated!\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Runtime outdated!"), std::string::npos);
  // The version file is written into the new tree just before the switch, so a failed download
  // must leave none.
  EXPECT_FALSE(fs::exists(work_ + "/launcher/.version"));
  EXPECT_FALSE(fs::exists(work_ + "/runtime/jre-x64/.version"));
}

TEST_F(CommonMainTest, NothingToUpdateSucceedsWithoutTouchingTheWindow) {
  struct Case {
    const char* name;
    bool reachable;
  };
  const Case cases[] = {{"everything current", true}, {"release manifest unreachable", false}};
  server_.Serve(kManifestPath,
                Reply::Body("{" + Component("launcher-core", "2", server_.url("/core.json")) +
                            ", " + Component("jre-x64", "8", server_.url("/jre.json")) + "}"));
  // Each file holds exactly the version the release manifest names, without a line end, which
  // makes the component current.
  WriteFile(work_ + "/launcher/.version", "2");
  WriteFile(work_ + "/runtime/jre-x64/.version", "8");
  // "--clean" removes these only on Windows.
  WriteFile(AppDir() + "/tmp/keep", "");
  WriteFile(AppDir() + "/nativelog.txt", "");
  // The order matters: the unreachable address replaces the server's in the environment and stays
  // for the rest of the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.reachable) {
      setenv("TOLVARINE_MANIFEST_URL",
             ("https://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + kManifestPath).c_str(),
             1);
    }

    // No window: nothing may need one.
    EXPECT_EQ(Run(nullptr, {"--clean"}), 0);

    EXPECT_EQ(Count(stderr_, kBoxTitle), 0) << stderr_;
    EXPECT_TRUE(fs::exists(AppDir() + "/tmp/keep"));
    EXPECT_TRUE(fs::exists(AppDir() + "/nativelog.txt"));
  }
  // One request over both passes: the second pass asks the unused port instead.
  EXPECT_EQ(server_.RequestCount(kManifestPath), 1);
  EXPECT_EQ(server_.RequestCount("/core.json") + server_.RequestCount("/jre.json"), 0);
}

// commonMain creates its folders before it checks the start directory, so this also covers folder
// creation meeting a plain file at the work path.
TEST_F(CommonMainTest, InvalidWorkDirIsRefusedBeforeAnythingElse) {
  work_ = root_ + "/file";
  WriteFile(work_, "not a folder");

  EXPECT_EQ(Run(nullptr), 1);

  EXPECT_EQ(Count(stderr_, kBoxTitle + "Cannot start Tolvarine in \"" + work_ +
                               "\": the specified path is not a valid directory.\n"),
            1)
      << stderr_;
  // The count above matches the exact message; this one rules out a second box with other text.
  EXPECT_EQ(Count(stderr_, kBoxTitle), 1);
  EXPECT_EQ(server_.RequestCount(kManifestPath), 0);
  // The refused path must keep its content: the file is neither replaced by a folder nor emptied.
  EXPECT_EQ(ReadFile(work_), "not a folder");
}

}  // namespace

}  // namespace velkor::bootstrap
