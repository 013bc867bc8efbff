/*
 * Runs Settings against real folders inside a temporary test folder and checks its fields, the
 * rewritten argument list and what exists on disk. The fixture points the environment at that
 * folder and starts each test in "start", apart from "app", so that a result shows which of the
 * two a relative path was resolved against. Constructing Settings changes the current directory of
 * the whole process, and createFolders() then makes the folders, so the order of chdir,
 * construction and createFolders() matters in each test.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "settings/build_config.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velkor::settings {

namespace {

using velkor::filesystem::path;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Sets or unsets environment variables for one test and restores them.
using velkor::testing::ScopedEnv;

// With a null buffer realpath() allocates its result, which is freed here once copied. A path that
// cannot be resolved gives the empty string.
std::string RealPath(const std::string& text) {
  char* resolved = realpath(text.c_str(), nullptr);
  std::string result = resolved ? resolved : "";
  free(resolved);
  return result;
}

// Follows symbolic links, and false also covers a missing path. A relative path is looked up from
// the current directory, which is the application folder once Settings has been built.
bool IsDirectory(const std::string& text) {
  struct stat info;
  return stat(text.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Looks at the entry itself, not at a link's target, and masks off the file type to leave the
// permission bits. A missing entry gives 0, which equals none of the modes expected below.
mode_t Mode(const std::string& text) {
  struct stat info;
  return lstat(text.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A test folder holding the application-data folder (XDG_DATA_HOME), the
// temporary directory (TMPDIR), a starting directory made current, and an
// application directory; the current directory is restored afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    savedCwd_ = cwd;
    free(cwd);
    // Resolved, because the expected paths are compared with ones Settings has resolved; a
    // temporary folder reached through a link would otherwise differ in its text.
    root_ = RealPath(temp_.path());
    // Other folders are left to the tests, since several of them check that a folder has not been
    // made.
    for (const char* folder : {"start", "app", "tmp", "data"}) {
      ASSERT_EQ(mkdir(At(folder).c_str(), 0755), 0);
    }
    // Both variables must be set before a Settings is built, as its default work folder and
    // temporary folder come from them.
    env_.Set("XDG_DATA_HOME", At("data"));
    env_.Set("TMPDIR", At("tmp"));
    // Relative option values are meant to be resolved from here, not from "app".
    ASSERT_EQ(chdir(At("start").c_str()), 0);
  }
  // Settings has left the process in its application folder, and the next test must not inherit
  // that.
  void TearDown() override { ASSERT_EQ(chdir(savedCwd_.c_str()), 0); }

  std::string At(const std::string& relative) const { return root_ + "/" + relative; }
  // "$" in a text stands for the test folder.
  std::string Expand(const std::string& text) const {
    std::string result = text;
    for (size_t at = result.find('$'); at != std::string::npos; at = result.find('$', at)) {
      result.replace(at, 1, root_);
      // Goes on behind the inserted text, so a "$" in the test folder's own name is not expanded
      // again, which would never end. With the root "/r", "$/a" becomes "/r/a" and the search
      // resumes at 2.
      at += root_.size();
    }
    return result;
  }
  std::vector<std::string> Expand(const std::vector<std::string>& texts) const {
    std::vector<std::string> result;
    for (const std::string& text : texts) result.push_back(Expand(text));
    return result;
  }
  // A text without "$" passes through unchanged, so "new/w" stays a relative path.
  path P(const std::string& text) const { return path::fromUnixyPath(Expand(text)); }

  TempDir temp_;
  ScopedEnv env_;
  std::string root_;
  std::string savedCwd_;
};

TEST_F(SettingsTest, CommandLines) {
  // A link stores only the text of its target, so it can be made before "real" exists.
  symlink(At("real").c_str(), At("link").c_str());
  mkdir(At("real").c_str(), 0755);
  // Must exist for the row that gives "w": an existing relative work folder becomes absolute,
  // while "new/w", which is not there, stays as given.
  mkdir(At("start/w").c_str(), 0755);
  mkdir(At("w").c_str(), 0755);
  const std::string appData = "$/data/tolvarine";
  const std::string tmp = "$/tmp/TolvarineLauncher";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    UpdateBehaviour behaviour;
    // The expected launcher and Java folders are derived from this too.
    std::string gameDataDir;
    std::string tmpDir;
    // Without a value, no "--lockDir" was taken from the arguments.
    std::optional<std::string> lockDir;
    // The caller's list after construction, with rewritten folder values and the appended version
    // pair.
    std::vector<std::string> argsAfter;
    std::vector<std::string> javaArgs;
  };
  // The version the build was configured with, which Settings appends.
  const std::string version = BuildConfig.version;
  // Also the complete Java arguments of the rows that give only "--repair" and "--skipUpdate",
  // since both are dropped.
  const std::vector<std::string> kVersion = {"--nativeLauncherVersion", version};
  // Rows that pass this option choose "$/app" as the application folder; the others fall back to
  // the executable's folder.
  const std::string kApp = "--nativeStartupPath";
  // In the row "--tmpDir --repair", index 3 takes index 4 as its value, and index 4 is then tested
  // too and sets Repair. The value is made absolute only after that loop, so the list holds
  // "$/start/--repair", which no longer equals the switch and therefore stays in the Java
  // arguments.
  const Case cases[] = {
      {"no options",
       {"prog"},
       UpdateBehaviour::Normal,
       appData,
       tmp,
       std::nullopt,
       {"prog", "--nativeLauncherVersion", version},
       kVersion},
      {"repair alone",
       {"prog", "--repair"},
       UpdateBehaviour::Repair,
       appData,
       tmp,
       std::nullopt,
       {"prog", "--repair", "--nativeLauncherVersion", version},
       kVersion},
      {"repair then skipUpdate",
       {"prog", "--repair", "--skipUpdate"},
       UpdateBehaviour::SkipUpdate,
       appData,
       tmp,
       std::nullopt,
       {"prog", "--repair", "--skipUpdate", "--nativeLauncherVersion", version},
       kVersion},
      {"skipUpdate then repair",
       {"prog", "--skipUpdate", "--repair"},
       UpdateBehaviour::SkipUpdate,
       appData,
       tmp,
       std::nullopt,
       {"prog", "--skipUpdate", "--repair", "--nativeLauncherVersion", version},
       kVersion},
      {"tmpDir takes --repair as its value, which still counts",
       {"prog", kApp, "$/app", "--tmpDir", "--repair"},
       UpdateBehaviour::Repair,
       appData,
       "$/start/--repair",
       std::nullopt,
       {"prog", kApp, "$/app", "--tmpDir", "$/start/--repair", "--nativeLauncherVersion", version},
       {kApp, "$/app", "--tmpDir", "$/start/--repair", "--nativeLauncherVersion", version}},
      {"relative tmpDir below the starting directory",
       {"prog", kApp, "$/app", "--tmpDir", "t/mp"},
       UpdateBehaviour::Normal,
       appData,
       "$/start/t/mp",
       std::nullopt,
       {"prog", kApp, "$/app", "--tmpDir", "$/start/t/mp", "--nativeLauncherVersion", version},
       {kApp, "$/app", "--tmpDir", "$/start/t/mp", "--nativeLauncherVersion", version}},
      {"workDir through a symbolic link",
       {"prog", "--workDir", "$/link"},
       UpdateBehaviour::Normal,
       "$/real",
       tmp,
       std::nullopt,
       {"prog", "--workDir", "$/real", "--nativeLauncherVersion", version},
       {"--workDir", "$/real", "--nativeLauncherVersion", version}},
      {"existing relative workDir resolved against the starting directory",
       {"prog", kApp, "$/app", "--workDir", "w"},
       UpdateBehaviour::Normal,
       "$/start/w",
       tmp,
       std::nullopt,
       {"prog", kApp, "$/app", "--workDir", "$/start/w", "--nativeLauncherVersion", version},
       {kApp, "$/app", "--workDir", "$/start/w", "--nativeLauncherVersion", version}},
      {"new relative workDir kept and created below the application directory",
       {"prog", kApp, "$/app", "--workDir", "new/w"},
       UpdateBehaviour::Normal,
       "new/w",
       tmp,
       std::nullopt,
       {"prog", kApp, "$/app", "--workDir", "new/w", "--nativeLauncherVersion", version},
       {kApp, "$/app", "--workDir", "new/w", "--nativeLauncherVersion", version}},
      {"empty workDir is the starting directory",
       {"prog", "--workDir", ""},
       UpdateBehaviour::Normal,
       "$/start",
       tmp,
       std::nullopt,
       {"prog", "--workDir", "$/start", "--nativeLauncherVersion", version},
       {"--workDir", "$/start", "--nativeLauncherVersion", version}},
      {"workDir as the last argument is ignored",
       {"prog", "--workDir"},
       UpdateBehaviour::Normal,
       appData,
       tmp,
       std::nullopt,
       {"prog", "--workDir", "--nativeLauncherVersion", version},
       {"--workDir", "--nativeLauncherVersion", version}},
      {"lockDir takes the next argument whatever it is; tmpDir last is ignored",
       {"prog", kApp, "$/app", "--lockDir", "--tmpDir"},
       UpdateBehaviour::Normal,
       appData,
       tmp,
       "--tmpDir",
       {"prog", kApp, "$/app", "--lockDir", "--tmpDir", "--nativeLauncherVersion", version},
       {kApp, "$/app", "--lockDir", "--tmpDir", "--nativeLauncherVersion", version}},
      {"leading single-dash arguments dropped from the Java arguments",
       {"prog", "-psn_0_1234", "--workDir", "$/w", "--repair", "x"},
       UpdateBehaviour::Repair,
       "$/w",
       tmp,
       std::nullopt,
       {"prog", "-psn_0_1234", "--workDir", "$/w", "--repair", "x", "--nativeLauncherVersion",
        version},
       {"--workDir", "$/w", "x", "--nativeLauncherVersion", version}},
      {"lockDir and tmpDir kept as given",
       {"prog", kApp, "$/app", "--lockDir", "locks", "--tmpDir", "$/mytmp"},
       UpdateBehaviour::Normal,
       appData,
       "$/mytmp",
       "locks",
       {"prog", kApp, "$/app", "--lockDir", "locks", "--tmpDir", "$/mytmp",
        "--nativeLauncherVersion", version},
       {kApp, "$/app", "--lockDir", "locks", "--tmpDir", "$/mytmp", "--nativeLauncherVersion",
        version}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's Settings moved the process to its application folder, and relative values
    // must start from "start" again.
    ASSERT_EQ(chdir(At("start").c_str()), 0);
    // A fresh list for each row, because construction appends to it. It is declared before the
    // settings, which keep a reference to it, and so outlives them.
    std::vector<std::string> args = Expand(c.args);
    Settings settings(args);
    settings.createFolders();
    EXPECT_EQ(settings.updateBehaviour, c.behaviour);
    EXPECT_EQ(settings.gameDataDir, P(c.gameDataDir));
    // This layout below the work folder is the one for Linux and macOS; elsewhere both folders
    // would lie below the application folder.
    EXPECT_EQ(settings.launcherDir, P(c.gameDataDir) / "launcher");
    EXPECT_EQ(settings.javaDir, P(c.gameDataDir) / "runtime/jre-x64");
    EXPECT_EQ(settings.jreName, "jre-x64");
    EXPECT_TRUE(settings.x64);
    EXPECT_EQ(settings.tmpDir, P(c.tmpDir));
    // Unlike the temporary folder, a relative lock folder is not made absolute: "locks" stays
    // "locks".
    EXPECT_EQ(settings.lockDir, c.lockDir ? std::optional<path>(P(*c.lockDir)) : std::nullopt);
    EXPECT_EQ(args, Expand(c.argsAfter));
    EXPECT_EQ(settings.getJavaArguments(), Expand(c.javaArgs));
    // The same object, not a copy, so the caller sees the rewritten values.
    EXPECT_EQ(&settings.args, &args);
    EXPECT_TRUE(settings.checkValidStartDirectory());
    EXPECT_EQ(settings.startDirectoryError, "");
    // The folders exist, relative ones below the application directory,
    // which is now the current one.
    EXPECT_EQ(settings.appDir, velkor::platform::getApplicationDir(args));
    // getcwd() reports a path free of links, so the application folder is resolved before the two
    // are compared.
    char* cwd = getcwd(nullptr, 0);
    EXPECT_EQ(path::fromUnixyPath(cwd),
              path::fromUnixyPath(RealPath(settings.appDir.toUnixyPath())));
    free(cwd);
    for (const path& folder : {settings.tmpDir, settings.gameDataDir, settings.launcherDir}) {
      EXPECT_TRUE(IsDirectory(folder.toUnixyPath())) << folder;
    }
    // createFolders() makes the temporary, work and launcher folders; the Java folder is only
    // planned.
    EXPECT_FALSE(IsDirectory(settings.javaDir.toUnixyPath()));
  }
  // Made from the relative "new/w" after the constructor had changed to the application folder.
  EXPECT_TRUE(IsDirectory(At("app/new/w/launcher")));
  // Relative temporary folders below the starting directory.
  EXPECT_TRUE(IsDirectory(At("start/--repair")));
  // The temporary folder was made absolute before that change of directory, so it lands below
  // "start"; a folder below "app" would mean the order had been swapped.
  EXPECT_TRUE(IsDirectory(At("start/t/mp")));
  EXPECT_FALSE(IsDirectory(At("app/--repair")));
}

// After construction the element behind "--nativeStartupPath" is the appended
// "--nativeLauncherVersion". The constructor passes on only the two elements given, so that name
// is not taken for a folder.
TEST_F(SettingsTest, NativeStartupPathGivenLastFallsBackToTheExecutablesFolder) {
  std::vector<std::string> args = {"prog", "--nativeStartupPath"};
  Settings settings(args);
  settings.createFolders();
  EXPECT_EQ(settings.appDir, velkor::platform::getApplicationDir({"prog"}));
  EXPECT_NE(settings.appDir, path::fromUnixyPath("--nativeLauncherVersion"));
}

// The settings alone only plan the folders; the step makes them. A work
// folder not yet there is then made below the application folder, which is
// current by then.
TEST_F(SettingsTest, FoldersAreMadeByTheStepOnly) {
  std::vector<std::string> args = {
      "prog",     "--nativeStartupPath", At("app"), "--workDir", "work/sub",
      "--tmpDir", At("given/tmp")};
  Settings settings(args);
  // Nothing called "work/sub" exists below "start", so the path stays relative.
  EXPECT_EQ(settings.gameDataDir, path::fromUnixyPath("work/sub"));
  EXPECT_EQ(settings.launcherDir, path::fromUnixyPath("work/sub/launcher"));
  EXPECT_TRUE(settings.checkValidStartDirectory());
  // "start/work" would show the wrong base for the relative path, and "tmp/TolvarineLauncher" is
  // the default that the given "--tmpDir" replaces.
  for (const char* folder : {"app/work", "start/work", "given", "tmp/TolvarineLauncher"}) {
    EXPECT_FALSE(IsDirectory(At(folder))) << folder;
  }

  settings.createFolders();
  EXPECT_TRUE(settings.checkValidStartDirectory());
  EXPECT_EQ(settings.gameDataDir, path::fromUnixyPath("work/sub"));
  EXPECT_TRUE(IsDirectory(At("app/work/sub/launcher")));
  EXPECT_TRUE(IsDirectory(At("given/tmp")));
  EXPECT_FALSE(IsDirectory(At("start/work")));
  EXPECT_FALSE(IsDirectory(At("app/work/sub/runtime")));
}

TEST_F(SettingsTest, RegularFileAsWorkDirIsRecorded) {
  WriteFile(At("file"), "x");
  // Both spellings name one file. It exists, so "../file" is resolved from "start" and the message
  // shows the same absolute path for both.
  for (const std::string& given : {At("file"), std::string("../file")}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(chdir(At("start").c_str()), 0);
    std::vector<std::string> args = {"prog", "--nativeStartupPath", At("app"), "--workDir", given};
    Settings settings(args);
    settings.createFolders();
    EXPECT_EQ(settings.startDirectoryError, "Cannot start Tolvarine in \"" + At("file") +
                                                "\": the specified path is not a valid directory.");
    EXPECT_FALSE(settings.checkValidStartDirectory());
    // createFolders() clears the work folder after the failure, so the rejected path survives only
    // in the message.
    EXPECT_EQ(settings.gameDataDir, path());
    // Folders derived from the empty work folder lie below the app folder,
    // and are not made there.
    EXPECT_EQ(settings.launcherDir, path::fromUnixyPath("launcher"));
    EXPECT_FALSE(IsDirectory(At("app/launcher")));
  }
}

// Nothing can be created below a regular file, not even by root. The path itself is no file, so
// this reaches the failing mkDirs() rather than the isFile() test that the previous case meets.
TEST_F(SettingsTest, UncreatableWorkDirIsRecorded) {
  WriteFile(At("file"), "x");
  std::vector<std::string> args = {"prog", "--nativeStartupPath", At("app"), "--workDir",
                                   At("file/sub")};
  Settings settings(args);
  settings.createFolders();
  EXPECT_EQ(settings.startDirectoryError, "Cannot start Tolvarine in \"" + At("file/sub") +
                                              "\": the specified path is not a valid directory.");
  EXPECT_EQ(settings.gameDataDir, path());
}

// Compares whole texts, since a message may hold the placeholder more than once: the one about a
// folder without write access has it three times. The lower-case name in that message's path is
// plain text and is not replaced.
TEST_F(SettingsTest, MessageTextsNameTheGame) {
  std::vector<std::string> args = {"prog"};
  Settings settings(args);
  settings.createFolders();
  EXPECT_EQ(settings.jarName, "launcher.jar");
  // Compared with the build's own value, so the test holds for whatever class was configured.
  EXPECT_EQ(settings.mainClass, BuildConfig.mainClass);
  EXPECT_EQ(settings.nativeLauncherUpdateFailedMessage,
            "Unable to update the Tolvarine Native Launcher");
  EXPECT_EQ(settings.gameLauncherUpdateFailedMessage,
            "Unable to update the Tolvarine Game Launcher");
  EXPECT_EQ(settings.runtimeUpdateFailedMessage,
            "Unable to update the Tolvarine Runtime Environment");
  EXPECT_EQ(settings.runtimeStartFailedMessage,
            "Unable to start the Tolvarine Runtime Environment. This is most likely caused by a "
            "corruption. Please try to reinstall Tolvarine.");
  EXPECT_EQ(settings.notWritableMessage,
            "Unable to start Tolvarine: it must run from a folder you can write to. Copy the "
            "Tolvarine folder into your home folder and start it from there, or install the "
            "Tolvarine package, which keeps its own copy in ~/.local/share/tolvarine/bundle.");
  EXPECT_EQ(settings.noConnectionMessage,
            "Unable to download Tolvarine: the download service could not be reached and nothing "
            "is installed yet. Check the connection and start again.");
  EXPECT_EQ(settings.dialogTitle, "Tolvarine Launcher");
  // The running binary as Linux reports it, although the first argument is just "prog".
  EXPECT_EQ(settings.executablePath, path::fromUnixyPath(RealPath("/proc/self/exe")));
}

TEST(ReplaceStringTest, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  };
  // In "aaa" the match at 0 leaves "ba" and the search goes on at 1, where a single "a" is no
  // match. The row that doubles "<game>" would never finish if inserted text were searched again.
  // An empty pattern matches at every position, so it returns the text untouched.
  const Case cases[] = {
      {"<game> and <game>", "<game>", "Tolvarine", "Tolvarine and Tolvarine"},
      {"<game>", "<game>", "<game><game>", "<game><game>"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Settings::replaceString(c.text, c.pattern, c.replacement), c.expected);
  }
  EXPECT_EQ(Settings::getStringFromGame("<game>, <game>!"), "Tolvarine, Tolvarine!");
}

TEST_F(SettingsTest, DefaultTemporaryFolderIsPrivate) {
  struct Case {
    const char* name;
    // A variable without a value is unset for the row, not set to an empty text.
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;
  };
  const Case cases[] = {
      {"TMPDIR set", {{"TMPDIR", At("tmp")}, {"XDG_CACHE_HOME", At("cache")}}, At("tmp")},
      {"no temporary variable: the cache",
       {{"TMPDIR", std::nullopt}, {"XDG_CACHE_HOME", At("cache")}},
       At("cache")},
      {"no cache variable: the home's cache",
       {{"TMPDIR", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"HOME", At("home")}},
       At("home/.cache")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row, so its changes are undone before the next row sets its own.
    ScopedEnv env;
    // Cleared so that a value from the environment running the tests cannot supply the temporary
    // folder instead.
    for (const char* variable : {"TMP", "TEMP", "TEMPDIR"}) env.Set(variable, std::nullopt);
    for (const auto& [name, value] : c.env) env.Set(name, value);
    std::vector<std::string> args = {"prog"};
    Settings settings(args);
    settings.createFolders();
    const std::string expected = c.expected + "/TolvarineLauncher";
    EXPECT_EQ(settings.tmpDir, path::fromUnixyPath(expected));
    EXPECT_TRUE(IsDirectory(expected));
    // Access for the owner alone, as the staging of updates runs through this folder.
    EXPECT_EQ(Mode(expected), 0700u);
  }
}

// A default folder left from an earlier start, owned by the same user, is kept and loses the
// access of group and others.
TEST_F(SettingsTest, ExistingDefaultTemporaryFolderIsNarrowed) {
  ASSERT_EQ(mkdir(At("tmp/TolvarineLauncher").c_str(), 0755), 0);
  std::vector<std::string> args = {"prog"};
  Settings settings(args);
  settings.createFolders();
  EXPECT_EQ(Mode(At("tmp/TolvarineLauncher")), 0700u);
}

TEST_F(SettingsTest, GivenTemporaryFolderKeepsItsMode) {
  ASSERT_EQ(mkdir(At("mine").c_str(), 0755), 0);
  // The mode given to mkdir() is reduced by the umask; with 077 the folder would start as 0700 and
  // the check below would fail.
  chmod(At("mine").c_str(), 0755);
  std::vector<std::string> args = {"prog", "--tmpDir", At("mine")};
  Settings settings(args);
  settings.createFolders();
  EXPECT_EQ(settings.tmpDir, path::fromUnixyPath(At("mine")));
  // A folder named by the player is only created when missing, and its permissions are left alone.
  EXPECT_EQ(Mode(At("mine")), 0755u);
}

TEST_F(SettingsTest, PlantedTemporaryFolderIsNotUsed) {
  // Giving a folder to another user takes root rights, so an ordinary run skips this test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
  const std::string planted = At("tmp/TolvarineLauncher");
  ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
  // The owner only has to differ from the user running the test.
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  // Names where the replacement goes, and must be set before createFolders() looks for it.
  env_.Set("XDG_CACHE_HOME", At("cache"));
  std::vector<std::string> args = {"prog"};
  ::testing::internal::CaptureStderr();
  Settings settings(args);
  settings.createFolders();
  // Ends the capture, which began before construction, so that the note createFolders() writes to
  // standard error can be checked.
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Stops at the colon, because the system's own error text follows it.
  EXPECT_NE(err.find("Cannot use the temporary folder " + planted + ": "), std::string::npos)
      << err;
  // The constructor had planned the folder below TMPDIR; createFolders() puts the cache folder in
  // its place.
  EXPECT_EQ(settings.tmpDir, path::fromUnixyPath(At("cache/TolvarineLauncher")));
  EXPECT_EQ(Mode(At("cache/TolvarineLauncher")), 0700u);
}

}  // namespace

}  // namespace velkor::settings
