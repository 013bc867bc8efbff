/*
 * Runs both ways of starting the core against real folders below a temporary one, with a shell
 * script in place of Java and a prebuilt library copied in as launcher.so. A test makes the
 * settings, installs the script and the core it needs, starts the launcher, and compares the log,
 * the captured output or the files the script wrote. MakeSettings has to come first, because the
 * folder helpers read `settings_`, which is null until then.
 */
#include "plugin/start_launcher.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "credits/credits.h"
#include "filesystem/log_file.h"
#include "filesystem/path.h"
#include "settings/build_config.h"
#include "settings/settings.h"
#include "testing/temp_dir.h"

namespace velkor {
namespace {

using filesystem::path;

// The log is expected to begin with these three bytes, so a comparison with the whole log or its
// first line puts them in front.
const char kBom[] = "\xEF\xBB\xBF";

// A final newline adds no empty entry: "a\nb\n" gives two lines. Empty text gives an empty vector,
// so check before calling front() or back().
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A work folder, an application folder and a log below one temporary
// folder, and the settings built on them. Settings change the current
// directory; it is restored afterwards.
class StartLauncherTest : public ::testing::Test {
 protected:
  StartLauncherTest() : original_cwd_(std::filesystem::current_path()) {
    // Once per process, before the credits are first used.
    static const bool registered = (credits::registerLicenseTypes(), true);
    (void)registered;
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "app");
    // Canonical because StartLibrary resolves links in the work folder and the recording script
    // prints `pwd -P`. If the temporary folder were reached through a link, the plain path would
    // not match either of them.
    work_ = std::filesystem::canonical(root_ / "work").string();
  }
  // The destructor body runs before the members are destroyed, so the old directory is current
  // again before `root_` goes away.
  ~StartLauncherTest() override { std::filesystem::current_path(original_cwd_); }

  void MakeSettings(const std::vector<std::string>& extra = {}) {
    // The first entry takes the program name's place; the StartJar test expects it to be absent
    // from the Java arguments.
    args_ = {"tolvarine",   "--workDir",           work_,        "--tmpDir",
             root_ / "tmp", "--nativeStartupPath", root_ / "app"};
    args_.insert(args_.end(), extra.begin(), extra.end());
    settings_ = std::make_unique<settings::Settings>(args_);
    settings_->createFolders();
    // Closed first: a log still open elsewhere is appended to, not truncated.
    log_.reset();
    log_ = std::make_unique<filesystem::LogFile>(path::fromUnixyPath(root_ / "nativelog.txt"),
                                                 false, false);
  }

  std::string javaDir() const { return settings_->javaDir.toUnixyPath(); }
  std::string launcherDir() const { return settings_->launcherDir.toUnixyPath(); }
  std::string java() const { return javaDir() + "/bin/java"; }

  void InstallJava(const std::string& script) {
    testing::WriteFile(java(), script);
    // The script needs its execute bit to be started. A failing ASSERT leaves only this helper,
    // not the test that called it.
    ASSERT_EQ(chmod(java().c_str(), 0755), 0);
  }
  void InstallCore(const std::string& library) {
    std::filesystem::create_directories(launcherDir());
    // Without overwriting, copy_file would fail when a loop installs a core over the one from its
    // previous pass.
    std::filesystem::copy_file(library, launcherDir() + "/launcher.so",
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string Log() const { return testing::ReadFile(root_ / "nativelog.txt"); }

  std::filesystem::path original_cwd_;
  testing::TempDir root_;
  std::string work_;
  std::vector<std::string> args_;
  std::unique_ptr<settings::Settings> settings_;
  std::unique_ptr<filesystem::LogFile> log_;
};

// Each case spoils one folder and expects the message that belongs to it. The sample core is
// installed every time, so a missing core is not what stops the first two cases.
TEST_F(StartLauncherTest, StopsAtTheFirstFolderThatIsMissing) {
  struct Case {
    const char* what;
    const char* remove;  // below the work folder, "" for the folder itself
    bool install_java;
    const char* line;
  };
  const Case cases[] = {
      {"no work folder", "", true,
       "ERROR: could not determine absolute path for GameDataDirectory!"},
      // The core would load without Java, but is not even tried.
      {"no runtime", nullptr, false,
       "ERROR: could not determine absolute path for the JRE executable!"},
      {"no launcher folder", "launcher", true,
       "ERROR: could not determine absolute path for the core launcher component!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptying the work folder keeps a runtime or core from an earlier case from hiding what this
    // case leaves out.
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    MakeSettings();
    if (c.install_java) InstallJava("#!/bin/sh\nexit 0\n");
    InstallCore(SAMPLE_LAUNCHER_CORE);
    // Null removes nothing. Removing the work folder takes the runtime and the core with it, yet
    // the work folder's message is expected, because that folder is checked first. The log lies
    // beside the work folder and survives.
    if (c.remove != nullptr) std::filesystem::remove_all(work_ + "/" + c.remove);

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(StartLibrary(*log_, *settings_));
    // The sample core reports on standard output, so silence shows that it was not run.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Comparing the whole log also proves that no second error and no "Starting" line was written.
    EXPECT_EQ(Log(), kBom + std::string(c.line) + "\n");
  }
}

TEST_F(StartLauncherTest, ReportsACoreThatDoesNotLoad) {
  struct Case {
    const char* what;
    const char* library;
    const char* status;
  };
  const Case cases[] = {
      {"no core", nullptr, "LoadErrorNotPresent"},
      {"another interface version", TEST_CORE_CORE_ABI_2, "LoadErrorABIMismatch"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSettings();
    // This test does not empty the work folder between cases, so an old core is removed here. That
    // has to happen before InstallCore, and remove_all accepts a file that is not there.
    std::filesystem::remove_all(launcherDir() + "/launcher.so");
    if (c.library != nullptr) InstallCore(c.library);
    InstallJava("#!/bin/sh\nexit 0\n");

    EXPECT_FALSE(StartLibrary(*log_, *settings_));
    const std::string library = work_ + "/launcher/launcher.so";
    // The log must end with the status name; a "Running launcher!" line would mean that the load
    // failure had been passed over.
    EXPECT_EQ(Log(), kBom + std::string("Starting ") + library + " with " + java() + "\n" +
                         "Couldn't load launcher core from " + library + ": " + c.status + "\n");
  }
}

TEST_F(StartLauncherTest, RunsTheSampleCore) {
  MakeSettings();
  InstallJava("#!/bin/sh\necho \"fake java $*\"\nexit 0\n");
  InstallCore(SAMPLE_LAUNCHER_CORE);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(StartLibrary(*log_, *settings_));
  // The capture redirects the process's standard output itself, so it holds what the loaded core
  // prints and also what the script it starts prints.
  const std::string output = ::testing::internal::GetCapturedStdout();

  const std::string library = work_ + "/launcher/launcher.so";
  EXPECT_EQ(Log(), kBom + std::string("Starting ") + library + " with " + java() + "\n" +
                       "Running launcher!\nLauncher ended with 0\n");

  // The expected count is taken from the same credits text that StartLibrary hands over, so a new
  // library in the credits needs no change here.
  Json::Value credits;
  std::istringstream(credits::getSerializedCredits()) >> credits;
  // The last line comes from the script: the core ran it with the single argument -version.
  const std::vector<std::string> expected = {
      "Tolvarine sample launcher core",
      "bootstrap version: " + settings::BuildConfig.version,
      "bootstrap build: " + settings::BuildConfig.buildId + ", built " +
          settings::BuildConfig.buildTime,
      "credited libraries: " + std::to_string(credits["libraries"].size()),
      "work folder: " + work_,
      "java executable: " + java(),
      "lock folder: (none)",
      "arguments: 0",
      "fake java -version",
  };
  EXPECT_EQ(Lines(output), expected);
  // Without this, credits with no libraries would match a core that counted none.
  EXPECT_GT(credits["libraries"].size(), 0u);
}

// Covers a bin/java that is a dangling link and one that does not exist. In both cases the core
// must be given the joined path, which shows that only the runtime folder is resolved.
TEST_F(StartLauncherTest, TheJavaExecutableIsTheRuntimeFolderJoinedWithBinJava) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "bin/java a link" : "no bin/java");
    MakeSettings();
    // The link is made in the first pass and has to be gone for the second.
    std::filesystem::remove_all(javaDir());
    std::filesystem::create_directories(javaDir() + "/bin");
    // The target is relative to bin, so it names real-java in the runtime folder, which is never
    // created. Resolving the link would fail or give another path.
    if (link) std::filesystem::create_symlink("../real-java", java());
    InstallCore(SAMPLE_LAUNCHER_CORE);

    ::testing::internal::CaptureStdout();
    // The result is not checked, since only the path handed over matters here.
    StartLibrary(*log_, *settings_);
    const std::string output = ::testing::internal::GetCapturedStdout();

    const std::string library = work_ + "/launcher/launcher.so";
    EXPECT_EQ(Lines(Log()).front(), kBom + std::string("Starting ") + library + " with " + java());
    EXPECT_NE(output.find("java executable: " + java() + "\n"), std::string::npos) << output;
  }
}

TEST_F(StartLauncherTest, HandsOverTheLockFolderAsGivenAndLogsAFailingCore) {
  // A relative folder shows whether the path was altered: an absolute form would no longer equal
  // "rel/lock".
  MakeSettings({"--lockDir", "rel/lock"});
  InstallJava("#!/bin/sh\nexit 3\n");
  InstallCore(SAMPLE_LAUNCHER_CORE);

  ::testing::internal::CaptureStdout();
  // The core's exit code is not a failure to start it.
  EXPECT_TRUE(StartLibrary(*log_, *settings_));
  const std::vector<std::string> output = Lines(::testing::internal::GetCapturedStdout());

  EXPECT_NE(std::find(output.begin(), output.end(), "lock folder: rel/lock"), output.end());
  const std::vector<std::string> log = Lines(Log());
  // Calling back() on an empty vector is undefined, so an empty log has to end the test here.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Launcher ended with 3");
}

// The fake java records its working folder and its arguments, one a line.
const char kRecordingJava[] =
    "#!/bin/sh\n"
    "pwd -P > \"$0.cwd\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
    "exit 5\n";

TEST_F(StartLauncherTest, StartJarRunsJavaWithTheLauncherArguments) {
  // "a b" must arrive as one argument; splitting it at the space would record two lines. The
  // expected list has no --repair, so that option must not reach Java.
  MakeSettings({"--repair", "a b"});
  InstallJava(kRecordingJava);

  // Java's own exit status is not examined.
  EXPECT_TRUE(StartJar(*settings_, *log_));

  // The list has neither --winTen nor proxy arguments, so the test relies on a system not named
  // Windows 10 and on the proxy host or port being empty. The version pair comes after the extra
  // arguments.
  const std::vector<std::string> expected = {"-cp",
                                             work_ + "/launcher/launcher.jar",
                                             settings::BuildConfig.mainClass,
                                             "--workDir",
                                             work_,
                                             "--tmpDir",
                                             root_ / "tmp",
                                             "--nativeStartupPath",
                                             root_ / "app",
                                             "a b",
                                             "--nativeLauncherVersion",
                                             settings::BuildConfig.version};
  // The script derives its file names from `$0`, the path it was started by, so both files appear
  // next to bin/java.
  EXPECT_EQ(Lines(testing::ReadFile(java() + ".args")), expected);
  EXPECT_EQ(testing::ReadFile(java() + ".cwd"), work_ + "\n");
}

// No script is installed, so there is no process to start, and that is the failure StartJar does
// report.
TEST_F(StartLauncherTest, StartJarFailsWithoutJava) {
  MakeSettings();
  EXPECT_FALSE(StartJar(*settings_, *log_));
}

}  // namespace
}  // namespace velkor
