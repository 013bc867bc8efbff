#include "settings/runtime_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "filesystem/log_file.h"
#include "platform/platform.h"
#include "settings/build_config.h"
#include "settings/settings.h"
#include "testing/temp_dir.h"

namespace velkor::settings {

namespace {

using velkor::filesystem::path;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;

std::string RealPath(const std::string& text) {
  char* resolved = realpath(text.c_str(), nullptr);
  std::string result = resolved ? resolved : "";
  free(resolved);
  return result;
}

// A test folder as the application-data folder's home (XDG_DATA_HOME) and
// the folders of the settings; restores the current directory.
class RuntimeReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    savedCwd_ = cwd;
    free(cwd);
    const char* data = getenv("XDG_DATA_HOME");
    if (data) savedData_ = data;
    root_ = RealPath(temp_.path());
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    mkdir((root_ + "/app").c_str(), 0755);
    mkdir((root_ + "/data").c_str(), 0755);
    mkdir((root_ + "/data/tolvarine").c_str(), 0755);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(savedCwd_.c_str()), 0);
    if (savedData_) {
      setenv("XDG_DATA_HOME", savedData_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

  // The log's content after the settings of `args` have been reported.
  std::string Report(std::vector<std::string> args) {
    const path logPath = velkor::platform::getAppDataFolder() / "nativelog.txt";
    EXPECT_EQ(logPath, path::fromUnixyPath(root_ + "/data/tolvarine/nativelog.txt"));
    {
      velkor::filesystem::LogFile log(logPath, false, false);
      Settings settings(args);
      settings.createFolders();
      printRuntimeInfo(log, settings);
    }
    return ReadFile(logPath.toUnixyPath());
  }

  std::string Head() const {
    return "\xEF\xBB\xBF"
           "Native Launcher Version: " +
           BuildConfig.version + "\nOperating System: " + velkor::platform::getOSFriendlyName() +
           "\nApplication Data directory: " + root_ +
           "/data/tolvarine\nExecutable Path: " + RealPath("/proc/self/exe") +
           "\nApp Directory dir: " + root_ + "/app\n";
  }

  TempDir temp_;
  std::string root_;
  std::string savedCwd_;
  std::optional<std::string> savedData_;
};

// A fresh log opens with the byte-order mark and then the report: ten lines,
// since no proxy is configured, with paths bare even when they hold a blank.
TEST_F(RuntimeReportTest, OpensANewLog) {
  const std::string log = Report({"prog", "--nativeStartupPath", root_ + "/app", "--workDir",
                                  root_ + "/work dir", "--tmpDir", root_ + "/tmp"});
  EXPECT_EQ(log, Head() + "Game data directory: " + root_ + "/work dir\nLauncher dir: " + root_ +
                     "/work dir/launcher\nJava dir: " + root_ +
                     "/work dir/runtime/jre-x64\nTmpDir dir: " + root_ + "/tmp\nx64: 1\n");
}

// An unusable work folder is the empty path, written as ".".
TEST_F(RuntimeReportTest, EmptyWorkFolderIsADot) {
  velkor::testing::WriteFile(root_ + "/file", "x");
  const std::string log = Report({"prog", "--nativeStartupPath", root_ + "/app", "--workDir",
                                  root_ + "/file", "--tmpDir", root_ + "/tmp"});
  EXPECT_EQ(log, Head() +
                     "Game data directory: .\nLauncher dir: launcher\nJava dir: "
                     "runtime/jre-x64\nTmpDir dir: " +
                     root_ + "/tmp\nx64: 1\n");
}

}  // namespace

}  // namespace velkor::settings
