#include "platform/platform.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy_information.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velkor::platform {
namespace {

using filesystem::path;
using testing::TempDir;
using testing::WriteFile;

// Sets or unsets environment variables for one test and restores them.
using velkor::testing::ScopedEnv;

std::string RealPath(const std::string& text) {
  char* resolved = realpath(text.c_str(), nullptr);
  std::string result = resolved ? resolved : "";
  free(resolved);
  return result;
}

std::string RunningExecutable() { return RealPath("/proc/self/exe"); }

mode_t Mode(const std::string& text) {
  struct stat info;
  return lstat(text.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(PlatformTest, AnswersForLinux) {
  EXPECT_TRUE(isLinux());
  EXPECT_FALSE(isOSX());
  EXPECT_FALSE(isWindows());
  EXPECT_FALSE(shouldUseJar());
  EXPECT_TRUE(is64Compatible());
  EXPECT_EQ(getJavaExecutablePath(), path::fromUnixyPath("bin/java"));
  EXPECT_TRUE(getJavaExecutablePath().root.empty());
  const ProxyInformation& proxy = ProxyInformation::instance;
  EXPECT_EQ(proxy.autoConfigUrl + proxy.manualProxy + proxy.bypassList + proxy.host + proxy.port,
            "");
}

TEST(PlatformTest, AppDataFolderFollowsXdgDataHome) {
  struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  const std::string passwdHome = entry->pw_dir;
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", "/x/data", "/h", "/x/data/tolvarine"},
      {"relative XDG_DATA_HOME is ignored", "x/data", "/h", "/h/.local/share/tolvarine"},
      {"empty XDG_DATA_HOME is ignored", "", "/h", "/h/.local/share/tolvarine"},
      {"no XDG_DATA_HOME", std::nullopt, "/h", "/h/.local/share/tolvarine"},
      {"no HOME", std::nullopt, std::nullopt, passwdHome + "/.local/share/tolvarine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(getAppDataFolder().toUnixyPath(), path::fromUnixyPath(c.expected).toUnixyPath());
    EXPECT_EQ(getAppDataFolder().root, "/");
  }
}

TEST(PlatformTest, ExecutableNameFromOptionOrLoader) {
  const std::string self = RunningExecutable();
  ASSERT_FALSE(self.empty());
  struct Case {
    std::vector<std::string> args;
    std::string expected;
    std::string stderrText;
  };
  const Case cases[] = {
      {{"prog", "--nativeExecutable", "rel/../x"}, "rel/../x", "Found executable path: rel/../x\n"},
      {{"prog", "--nativeExecutable", "/a/b", "--nativeExecutable", "/c"},
       "/a/b",
       "Found executable path: /a/b\n"},
      {{"prog", "--nativeExecutable"},
       self,
       "Claimed it found a path: " + self + " (" + self + ") 4096\n"},
      {{"prog"}, self, "Claimed it found a path: " + self + " (" + self + ") 4096\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ::testing::internal::CaptureStderr();
    const path result = getApplicationExecutableName(c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(result, path::fromUnixyPath(c.expected));
  }
}

TEST(PlatformTest, ApplicationDirFromOptionOrExecutableFolder) {
  const path self = path::fromUnixyPath(RunningExecutable());
  struct Case {
    std::vector<std::string> args;
    path expected;
  };
  const Case cases[] = {
      {{"prog", "--nativeStartupPath", "/b/bin", "--nativeStartupPath", "/c"},
       path::fromUnixyPath("/b/bin")},
      {{"prog", "--nativeStartupPath", "rel"}, path::fromUnixyPath("rel")},
      {{"prog", "--nativeStartupPath"}, self.parent_path()},
      {{"prog"}, self.parent_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(getApplicationDir(c.args), c.expected);
  }
  EXPECT_EQ(getApplicationBundleDir(), self.parent_path().parent_path());
}

TEST(PlatformTest, OSFriendlyNameNamesLinuxAndKernel) {
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  const std::string name = getOSFriendlyName();
  EXPECT_EQ(name.rfind("Linux ", 0), 0u) << name;
  const std::string release = system.release;
  ASSERT_GE(name.size(), release.size());
  EXPECT_EQ(name.substr(name.size() - release.size()), release);
  EXPECT_EQ(name.find("Windows 10"), std::string::npos);
  EXPECT_EQ(name.find('\n'), std::string::npos);
}

TEST(PlatformTest, MessageBoxWithoutDisplayOnlyWritesStandardError) {
  TempDir temp;
  // A dialog tool that would leave a trace if it were started.
  WriteFile(temp / "zenity", "#!/bin/sh\n/usr/bin/touch \"$0.ran\"\n");
  chmod((temp / "zenity").c_str(), 0755);
  ScopedEnv env;
  env.Set("DISPLAY", std::nullopt);
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  env.Set("PATH", temp.path());
  ::testing::internal::CaptureStderr();
  showMessageBox("a", "b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "b: a\n");
  EXPECT_NE(access((temp / "zenity.ran").c_str(), F_OK), 0);
}

// A fake dialog tool that records each argument on a line of its own, after
// a pause, so that the caller is seen to wait for it.
void WriteRecorder(const std::string& file) {
  WriteFile(
      file,
      "#!/bin/sh\n/bin/sleep 0.3\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
  chmod(file.c_str(), 0755);
}

TEST(PlatformTest, MessageBoxShowsLiteralTextsAndWaits) {
  const std::string message = "--help <b>bold</b> & $(touch x) `id`";
  const std::string title = "--title=t \"q\"";
  struct Case {
    const char* tool;
    std::string expected;
  };
  const Case cases[] = {
      {"zenity", "--warning\n--no-markup\n--title=" + title + "\n--text=" + message + "\n"},
      {"kdialog", "--title=" + title +
                      "\n--sorry=<qt>--help &lt;b&gt;bold&lt;/b&gt; &amp; $(touch x) "
                      "`id`</qt>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    TempDir temp;
    WriteRecorder(temp / c.tool);
    ScopedEnv env;
    env.Set("DISPLAY", ":99");
    env.Set("PATH", "relative:" + temp.path());
    ::testing::internal::CaptureStderr();
    showMessageBox(message, title);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), title + ": " + message + "\n");
    EXPECT_EQ(testing::ReadFile(temp / (std::string(c.tool) + ".args")), c.expected);
  }
}

TEST(PlatformTest, AQuestionEndsWithItsDialogAndTellsAFailedOneFromAnAnswer) {
  struct Case {
    const char* name;
    const char* body;
    QuestionAnswer answer;
  };
  const Case cases[] = {
      {"first button", "exit 0\n", QuestionAnswer::Yes},
      {"second button", "exit 1\n", QuestionAnswer::No},
      {"no display", "echo '(zenity:1): Gtk-WARNING **: cannot open display: :99' >&2\nexit 1\n",
       QuestionAnswer::NotAsked},
      // Something it started keeps its standard error open: the answer is
      // the dialog's, not that of the pipe's end.
      {"a helper outlives it", "/bin/sleep 600 >&2 &\necho $! > \"$0.helper\"\nexit 0\n",
       QuestionAnswer::Yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    WriteFile(temp / "zenity", std::string("#!/bin/sh\n") + c.body);
    chmod((temp / "zenity").c_str(), 0755);
    ScopedEnv env;
    env.Set("DISPLAY", ":99");
    env.Set("PATH", temp.path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(askQuestion("Play?", "t", "Play", "Quit"), c.answer);
    const std::string relayed = ::testing::internal::GetCapturedStderr();
    if (c.answer == QuestionAnswer::NotAsked) {
      EXPECT_NE(relayed.find("cannot open display"), std::string::npos) << relayed;
    }
    const std::string helper = testing::ReadFile(temp / "zenity.helper");
    if (!helper.empty()) kill(std::atoi(helper.c_str()), SIGKILL);
  }
}

TEST(PlatformTest, TemporaryDirectoryIsTheUsersChoiceOrTheCache) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;
  };
  const Case cases[] = {
      {"TMPDIR", {{"TMPDIR", "/t"}, {"XDG_CACHE_HOME", "/c"}}, "/t"},
      {"TEMP", {{"TMPDIR", std::nullopt}, {"TEMP", "/e"}, {"XDG_CACHE_HOME", "/c"}}, "/e"},
      {"XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "/c"}}, "/c"},
      {"empty TMPDIR", {{"TMPDIR", ""}, {"XDG_CACHE_HOME", "/c"}}, "/c"},
      {"relative TMPDIR", {{"TMPDIR", "rel"}, {"TMP", "."}, {"XDG_CACHE_HOME", "/c"}}, "/c"},
      {"relative TMPDIR, absolute TEMP", {{"TMPDIR", "rel"}, {"TEMP", "/e"}}, "/e"},
      {"relative XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}}, "/h/.cache"},
      {"home cache", {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/h"}}, "/h/.cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
      env.Set(variable, std::nullopt);
    }
    for (const auto& [name, value] : c.env) env.Set(name, value);
    EXPECT_EQ(getTemporaryDirectory(), path::fromUnixyPath(c.expected));
  }
}

TEST(PlatformTest, PrivateDirectoryIsCreatedOrNarrowedToOwner) {
  TempDir temp;
  std::error_code ec;
  const std::string fresh = temp / "a/b/TolvarineLauncher";
  EXPECT_TRUE(createPrivateDirectory(path::fromUnixyPath(fresh), ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(Mode(fresh), 0700u);

  const std::string open = temp / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  chmod(open.c_str(), 0777);
  EXPECT_TRUE(createPrivateDirectory(path::fromUnixyPath(open), ec));
  EXPECT_EQ(Mode(open), 0700u);

  const std::string link = temp / "link";
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  EXPECT_FALSE(createPrivateDirectory(path::fromUnixyPath(link), ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);

  WriteFile(temp / "file", "x");
  EXPECT_FALSE(createPrivateDirectory(path::fromUnixyPath(temp / "file"), ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
}

TEST(PlatformTest, PrivateDirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir temp;
  const std::string planted = temp / "planted";
  ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  std::error_code ec;
  EXPECT_FALSE(createPrivateDirectory(path::fromUnixyPath(planted), ec));
  EXPECT_EQ(ec, std::errc::operation_not_permitted);
  struct stat info;
  ASSERT_EQ(stat(planted.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

TEST(PlatformTest, BootstrapUpdatesOnlyFromAMarkedBundle) {
  TempDir temp;
  const path bundle = path::fromUnixyPath(temp.path());
  EXPECT_FALSE(canUpdateBootstrap(bundle));
  ASSERT_EQ(mkdir((temp / ".tolvarine-bundle").c_str(), 0755), 0);
  EXPECT_FALSE(canUpdateBootstrap(bundle)) << "a folder is no marker";
  rmdir((temp / ".tolvarine-bundle").c_str());
  WriteFile(temp / ".tolvarine-bundle", "");
  EXPECT_TRUE(canUpdateBootstrap(bundle));
  EXPECT_FALSE(canUpdateBootstrap(path()));
}

TEST(PlatformTest, ManifestUrlOverrideFromEnvironment) {
  ScopedEnv env;
  env.Set("TOLVARINE_MANIFEST_URL", "https://127.0.0.1:8443/m.json");
  EXPECT_EQ(getManifestUrlOverride(), "https://127.0.0.1:8443/m.json");
  env.Set("TOLVARINE_MANIFEST_URL", "");
  EXPECT_EQ(getManifestUrlOverride(), std::nullopt);
  env.Set("TOLVARINE_MANIFEST_URL", std::nullopt);
  EXPECT_EQ(getManifestUrlOverride(), std::nullopt);
}

}  // namespace
}  // namespace velkor::platform
