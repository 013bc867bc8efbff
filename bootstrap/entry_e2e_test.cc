// The two programs end to end: the bootstrap and the updater, copied into a
// bundle of the test's own, against a loopback HTTPS download service whose
// release was published with the real publisher.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bootstrap/entry_test_support.h"
#include "platform/platform.h"
#include "settings/build_config.h"
#include "testing/file_watch.h"
#include "testing/https_server.h"
#include "testing/privileges.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using velkor::entry_test::Describe;
using velkor::entry_test::Environment;
using velkor::entry_test::Has;
using velkor::entry_test::Outcome;
using velkor::entry_test::RealPath;
using velkor::entry_test::RunProgram;
using velkor::settings::BuildConfig;
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Starts the messages that the programs write to standard error when they cannot show a box, as in
// these tests without a display. Joined to a message, it tells such a message from other output
// with the same words.
const std::string kBoxTitle = "Tolvarine Launcher: ";
const std::string kCoreBanner = "Tolvarine sample launcher core\n";
// The runtime's script echoes its arguments after its version, so this line also shows that the
// sample core started java with "-version" and nothing more.
const std::string kJavaBanner = "sample runtime 17.0.2 -version\n";

// chmod sets the mode as given, whatever the umask; a mode passed when creating the file would be
// reduced by it.
void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// Goes on one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa". `part` should not be empty, as that matches at each position and gives the length plus
// one.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

using velkor::testing::UnusedLoopbackPort;

// The service the whole suite shares: release 1 of the launcher core (the
// sample core), of the runtime (a java that is a script) and of the
// bootstrap (a bundle of scripts, newer than the build's own version).
struct Service {
  // Declared before the server and so destroyed after it, because the server serves a folder
  // inside this one.
  TempDir dir;
  std::unique_ptr<HttpsServer> server;
  // Filled in last, once the releases are published. It stays empty when the set-up stopped
  // earlier, which SetUp checks before a test uses it.
  std::string manifest_url;
  std::string bootstrap_script;  // the published bundle's bin/tolvarine
};

// Set by SetUpTestSuite, deleted and cleared by TearDownTestSuite. Publish and
// ComponentManifestRequests use it without a check, so they may run only in between.
Service* service = nullptr;

// Publishes into the shared service folder and records a failure itself, with the publisher's own
// explanation; callers only have to stop on false.
bool Publish(const std::string& component, const std::string& version, const std::string& from) {
  std::string problem;
  const bool published = velkor::entry_test::Publish(
      service->dir / "service", service->server->url(""), component, version, from, problem);
  if (!published) ADD_FAILURE() << "publishing " << component << ": " << problem;
  return published;
}

class EntryEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On Linux a subreaper inherits descendants whose own parent has exited. A process that a
    // start leaves behind thus stays a child of the test process instead of passing to init, and
    // the tests can require through outcome.detached that there is none.
    ASSERT_TRUE(velkor::entry_test::BecomeSubreaper());
    service = new Service;
    service->server = std::make_unique<HttpsServer>();
    const std::string root = service->dir.path();
    fs::create_directories(root + "/service");
    service->server->ServeFolder("/", root + "/service");

    const std::string core = root + "/release/core-1.0";
    fs::create_directories(core);
    fs::copy_file(SAMPLE_LAUNCHER_CORE, core + "/launcher.so");
    WriteFile(core + "/README.txt", "Sample launcher core 1.0\n");
    const std::string runtime = root + "/release/runtime";
    // Says which process started it and exits as the test asks.
    WriteScript(runtime + "/bin/java",
                "echo \"sample runtime 17.0.2 $*\"\necho \"java parent: $PPID\"\n"
                "echo \"java relaunch mark: ${TOLVARINE_RELAUNCHED:-none}\"\n"
                "exit ${SAMPLE_JAVA_STATUS:-0}\n");
    WriteFile(runtime + "/lib/modules", "runtime library\n");
    // A relative link within the release, so that an install has a link to reproduce. The
    // first-start test reads it back and expects the bare target "lib", not a resolved path.
    fs::create_symlink("lib", runtime + "/current");
    const std::string bootstrap = root + "/release/bootstrap";
    // Answers --version with the build's version plus ".1", which makes the release newer than the
    // program under test. Started in any other way it prints its arguments and the relaunch mark
    // and ends with 0. It does no update and loads no core, so a start that reaches it stops
    // there, and its output shows exactly how it was relaunched.
    service->bootstrap_script = "[ \"$1\" = --version ] && { echo " +
                                std::string(BuildConfig.version) +
                                ".1; exit 0; }\necho \"new bootstrap started with: $*\"\n"
                                "echo \"mark: $TOLVARINE_RELAUNCHED\"\n";
    WriteScript(bootstrap + "/bin/tolvarine", service->bootstrap_script);
    WriteScript(bootstrap + "/bin/tolvarine-updater", "exit 0\n");
    WriteFile(bootstrap + "/NEWS.txt", "What is new in the bootstrap\n");
    // As the maker's own install wrote it.
    WriteFile(bootstrap + "/share/applications/tolvarine.desktop",
              "[Desktop Entry]\nType=Application\nName=Tolvarine\n"
              "Exec=/home/maker/games/tolvarine/bin/tolvarine\n"
              "Icon=/home/maker/games/tolvarine/share/icons/hicolor/scalable/apps/tolvarine.svg\n");

    ASSERT_TRUE(Publish("launcher-core", "1.0", core));
    ASSERT_TRUE(Publish("jre-x64", "17.0.2", runtime));
    ASSERT_TRUE(Publish("launcher-bootstrap", std::string(BuildConfig.version) + ".1", bootstrap));
    // The publisher decides where the manifest goes, so it is searched for by name. Its path
    // relative to the served folder is also its path on the server.
    for (const auto& entry : fs::recursive_directory_iterator(root + "/service")) {
      if (entry.path().filename() == "linux.json") {
        service->manifest_url =
            service->server->url("/" + fs::relative(entry.path(), root + "/service").string());
      }
    }
    ASSERT_FALSE(service->manifest_url.empty());
  }

  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    // These two stop the test with a plain failure when the suite's set-up did not finish; without
    // them the code below would go through a null pointer or start programs with an empty manifest
    // URL.
    ASSERT_NE(service, nullptr);
    ASSERT_FALSE(service->manifest_url.empty());
    // Resolved because the tests compare whole paths with those the programs print and log. If the
    // temporary folder were reached through a link, the two spellings could differ.
    root_ = RealPath(dir_.path());
    // Open to the user the unwritable-executable test runs as.
    chmod(root_.c_str(), 0755);
    fs::create_directories(Bundle() + "/bin");
    fs::copy_file(TOLVARINE_BOOTSTRAP, Bundle() + "/bin/tolvarine");
    fs::copy_file(TOLVARINE_UPDATER, Bundle() + "/bin/tolvarine-updater");
    // Only named here; the start under test creates it. LauncherDir and RuntimeDir are derived
    // from it at each call, so a test that wants another work folder assigns work_ before it uses
    // them.
    work_ = root_ + "/work";

    // Keeps logs, staging folders and the copy of a seed bundle below the test folder and out of
    // the folders of the user who runs the tests.
    env_.Set("XDG_DATA_HOME", root_ + "/data");
    env_.Set("XDG_CACHE_HOME", root_ + "/cache");
    env_.Set("HOME", root_ + "/home");
    env_.Set("TOLVARINE_MANIFEST_URL", service->manifest_url);
    env_.Set("CURL_CA_BUNDLE", velkor::testing::TrustedCertificateAuthority().ca_file());
    // A proxy named in the inherited environment would otherwise be asked for the loopback
    // address. Both spellings are set, as programs differ in which one they read.
    env_.Set("NO_PROXY", "127.0.0.1,localhost");
    env_.Set("no_proxy", "127.0.0.1,localhost");
    // Without a display the messages go to standard error, where the tests can read them. An
    // inherited temporary folder would move the staging folder, and inherited certificate
    // variables could change which authority is trusted.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TMPDIR", "TMP", "TEMP", "TEMPDIR",
                             "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.Unset(name);
    }
  }

  std::string Bundle() const { return root_ + "/bundle"; }
  std::string LauncherDir() const { return work_ + "/launcher"; }
  std::string RuntimeDir() const { return work_ + "/runtime/jre-x64"; }
  std::string BootstrapLog() const { return root_ + "/data/tolvarine/nativelog.txt"; }
  std::string UpdaterLog() const { return root_ + "/data/tolvarine/nativeupdaterlog.txt"; }

  // Starts the bundle's bootstrap with `arguments` from the test folder and
  // waits for it and for the instance it relaunches.
  Outcome Start(const std::vector<std::string>& arguments, const std::string& from = "") {
    std::vector<std::string> command = {Bundle() + "/bin/tolvarine"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The last argument is the stem of the files that take the output. Tests that watch a start
    // while it still runs, or run it as another user, read root_ + "/run.err" directly.
    return RunProgram(command, env_, from.empty() ? root_ : from, root_ + "/run");
  }

  // A first start that installs release 1 into the work folder.
  void Install() {
    // A failed ASSERT returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their own body as well.
    const Outcome outcome = Start({"--workDir", work_});
    ASSERT_EQ(outcome.status, 0) << Describe(outcome);
    ASSERT_TRUE(outcome.detached.empty()) << Describe(outcome);
    ASSERT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
    ASSERT_EQ(ReadFile(RuntimeDir() + "/.version"), "17.0.2");
  }

  // Requests for component manifests: each one is an update run.
  int ComponentManifestRequests() const {
    int count = 0;
    // Counts from the start of the suite's server and so includes what earlier tests asked for.
    // Tests compare a value taken before with one taken after, not with a fixed number. rfind(x,
    // 0) == 0 is a test for the prefix.
    for (const auto& request : service->server->Requests())
      count += request.path.rfind("/manifests/", 0) == 0 ? 1 : 0;
    return count;
  }

  TempDir dir_;
  std::string root_;
  std::string work_;
  Environment env_;
};

TEST_F(EntryEndToEndTest, FirstStartUpdatesCoreAndRuntimeThenRelaunchesIntoTheCore) {
  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  // The relaunch replaced the process, which then ran the core: the sample
  // core returns what the runtime's java returned, and java is its child.
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  // Once, although two instances ran: the first one updated and relaunched without loading the
  // core.
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  // The parent that java reports is the very process the test started. The relaunch kept the
  // process number, and the core ran java from that same process; a relaunch through a new process
  // would show another number.
  EXPECT_TRUE(Has(outcome.out, "java parent: " + std::to_string(outcome.pid) + "\n"))
      << Describe(outcome);
  // The script prints "none" when TOLVARINE_RELAUNCHED is unset or empty, so the relaunch mark
  // must be gone from the environment before the game starts.
  EXPECT_TRUE(Has(outcome.out, "java relaunch mark: none\n")) << Describe(outcome);
  EXPECT_EQ(Count(ReadFile(BootstrapLog()), "Bootstrap is relaunching because of an update.\n"), 1);
  EXPECT_TRUE(Has(outcome.out, "bootstrap version: " + std::string(BuildConfig.version) + "\n"));
  EXPECT_TRUE(Has(outcome.out, "work folder: " + work_ + "\n"));
  EXPECT_TRUE(Has(outcome.out, "java executable: " + RuntimeDir() + "/bin/java\n"));
  EXPECT_TRUE(Has(outcome.out, "lock folder: (none)\n"));
  EXPECT_TRUE(Has(outcome.out, kJavaBanner)) << Describe(outcome);

  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(RuntimeDir() + "/.version"), "17.0.2");
  EXPECT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core 1.0\n");
  EXPECT_EQ(fs::read_symlink(RuntimeDir() + "/current"), "lib");
  const std::string updater_log = ReadFile(UpdaterLog());
  EXPECT_TRUE(Has(updater_log, "Game launcher outdated!\n")) << updater_log;
  EXPECT_TRUE(Has(updater_log, "Runtime outdated!\n")) << updater_log;

  // A newer bootstrap is published, but this bundle has no marker: it is
  // left alone.
  EXPECT_TRUE(Has(updater_log,
                  "launcher-bootstrap update ignored because the bootstrap is not installed in a "
                  "bundle of its own.\n"));
  EXPECT_FALSE(fs::exists(Bundle() + "/NEWS.txt"));
  EXPECT_FALSE(fs::exists(Bundle() + "/.tolvarine-bundle"));
  // The published bin/tolvarine is a short script, so an unchanged size is enough to show that the
  // program was not replaced.
  EXPECT_EQ(fs::file_size(Bundle() + "/bin/tolvarine"), fs::file_size(TOLVARINE_BOOTSTRAP));
}

TEST_F(EntryEndToEndTest, AnInheritedRelaunchMarkIsIgnoredAndTheStartUpdates) {
  // Some other program's relaunch mark, or one of an earlier version's form.
  for (const std::string mark : {"components", "bootstrap:1"}) {
    // After a bootstrap update the mark reads "bootstrap:" and the number of the process itself.
    // "components" carries no number and "bootstrap:1" names process 1, so neither can belong to
    // the start made here.
    SCOPED_TRACE(mark);
    // With nothing installed an update is due in each round. A start that believed the mark would
    // take the updater as already run, say that the update is still due and go on without a core.
    fs::remove_all(work_);
    env_.Set("TOLVARINE_RELAUNCHED", mark);

    const Outcome outcome = Start({"--workDir", work_});

    EXPECT_EQ(outcome.status, 0) << Describe(outcome);
    EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
    EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
    const std::string log = ReadFile(BootstrapLog());
    EXPECT_TRUE(Has(log, "TOLVARINE_RELAUNCHED=\"" + mark +
                             "\" was not set by a relaunch of this process; it is ignored"))
        << log;
    EXPECT_FALSE(Has(log, "still due")) << log;
  }
}

TEST_F(EntryEndToEndTest, VersionAndLockFilesHaveTheirModesWhateverTheUmask) {
  // Under 002 a file created with 0666 gets 0664, so the expected 0644 can come only from a mode
  // that is set explicitly. The child inherits the umask from this process, and the old one is put
  // back before an assertion can leave the test.
  const mode_t old_umask = umask(002);
  const Outcome outcome = Start({"--workDir", work_});
  umask(old_umask);

  ASSERT_EQ(outcome.status, 0) << Describe(outcome);
  struct Case {
    std::string file;
    mode_t mode;
  };
  const Case cases[] = {{LauncherDir() + "/.version", 0644},
                        {RuntimeDir() + "/.version", 0644},
                        {work_ + "/.update.lock", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    struct stat info;
    ASSERT_EQ(stat(c.file.c_str(), &info), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
    // also carries.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

TEST_F(EntryEndToEndTest, TheGamesExitStatusEndsTheRelaunchedStartAndOneLogTellsBoth) {
  env_.Set("SAMPLE_JAVA_STATUS", "5");

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 5) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "java parent: " + std::to_string(outcome.pid) + "\n"));
  const std::string log = ReadFile(BootstrapLog());
  // The byte order mark straight after the relaunch line is where the second instance opened the
  // log. It appended to the file, so the lines of the first instance are still in front of it.
  EXPECT_TRUE(Has(log,
                  "Updater succeeded and exited.\nBootstrap is relaunching because of an "
                  "update.\n\xEF\xBB\xBF"))
      << log;
  // Once, because the relaunched instance found everything current and went on to the core.
  EXPECT_EQ(Count(log, "We need to update"), 1) << log;
}

TEST_F(EntryEndToEndTest, StartWithoutArgumentsWorksInTheDataFolderAndRelaunchesWithoutAny) {
  // Without --workDir the data folder itself is the work folder. Assigning it here makes
  // LauncherDir point below it for the checks.
  work_ = root_ + "/data/tolvarine";

  const Outcome outcome = Start({});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "work folder: " + work_ + "\n")) << Describe(outcome);
  // One argument, the program's own path: the relaunch passes on the player's command line and
  // adds nothing to it.
  EXPECT_TRUE(Has(outcome.out, "arguments: 1\n  [0] " + Bundle() + "/bin/tolvarine\n"));
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
}

TEST_F(EntryEndToEndTest, StartWithEverythingCurrentRunsTheCoreWithoutTheUpdater) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // The install left an updater log. With that removed, a log found after the next start would
  // mean that the updater ran again.
  fs::remove(UpdaterLog());
  const int manifests_before = ComponentManifestRequests();

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, kJavaBanner));
  EXPECT_FALSE(fs::exists(UpdaterLog()));
  EXPECT_EQ(ComponentManifestRequests(), manifests_before);
  EXPECT_FALSE(Has(ReadFile(BootstrapLog()), "We need to update"));
  // A core that returned 0 keeps the versions.
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(RuntimeDir() + "/.version"), "17.0.2");
}

TEST_F(EntryEndToEndTest, SkipUpdateRunsWhatIsInstalled) {
  ASSERT_NO_FATAL_FAILURE(Install());
  fs::remove(UpdaterLog());
  // An older version makes an update due. That it still reads 0.9 after the start shows that the
  // update was skipped and not merely unneeded.
  WriteFile(LauncherDir() + "/.version", "0.9");

  const Outcome outcome = Start({"--workDir", work_, "--skipUpdate"});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_FALSE(fs::exists(UpdaterLog()));
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "0.9");
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()),
                  "launcher-core update ignored because of command line options or previous "
                  "update failure.\n"));
}

TEST_F(EntryEndToEndTest, RepairRunsTheUpdatesAgainAndRelaunchesOnce) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // One file is gone and another has changed, yet both ".version" files still name the current
  // release. A start that only compares versions would find nothing to do; the repair has to bring
  // both files back without a version difference.
  fs::remove(LauncherDir() + "/README.txt");
  WriteFile(RuntimeDir() + "/lib/modules", "damaged");

  const Outcome outcome = Start({"--workDir", work_, "--repair"});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  // The relaunched instance does not repair again: it runs the core.
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core 1.0\n");
  EXPECT_EQ(ReadFile(RuntimeDir() + "/lib/modules"), "runtime library\n");
  const std::string updater_log = ReadFile(UpdaterLog());
  EXPECT_TRUE(Has(updater_log, "launcher-core update forced\n")) << updater_log;
  EXPECT_TRUE(Has(updater_log, "Game launcher outdated!\n"));
  EXPECT_TRUE(Has(updater_log, "Runtime outdated!\n"));
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(RuntimeDir() + "/.version"), "17.0.2");
}

TEST_F(EntryEndToEndTest, RelativeWorkDirIsTheOneBelowTheStartFolderThroughout) {
  // The updater and the relaunched instance start elsewhere; they must work
  // on the folder the player named, not on one below their own.
  const std::string start = root_ + "/start";
  work_ = start + "/work";
  fs::create_directories(work_);

  // "work" is relative and the start folder is `start`, so the expected folder is start + "/work".
  // The checks use the absolute work_, which a folder resolved anywhere else would not match.
  const Outcome outcome = Start({"--workDir", "work"}, start);

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "work folder: " + work_ + "\n")) << Describe(outcome);
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(RuntimeDir() + "/.version"), "17.0.2");
}

TEST_F(EntryEndToEndTest, UnreachableServiceRunsWhatIsInstalled) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // Nothing listens on this loopback port, so the manifest cannot be fetched. That must not keep
  // the player from the game: the failure is logged and the installed versions run.
  env_.Set("TOLVARINE_MANIFEST_URL", "https://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) +
                                         "/v1/products/launcher/x/linux.json");

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, kJavaBanner));
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()), "Could not get manifest from brevin backend.\n"));
}

TEST_F(EntryEndToEndTest, TricklingManifestRunsWhatIsInstalledAfterTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // The real manifest, one byte a second: it would take minutes to arrive.
  const std::string manifest = ReadFile(
      service->dir / ("service" + service->manifest_url.substr(service->server->url("").size())));
  ASSERT_FALSE(manifest.empty());
  service->server->Serve("/trickle/linux.json",
                         velkor::testing::Reply::Chunked(manifest, 1, std::chrono::seconds(1)));
  env_.Set("TOLVARINE_MANIFEST_URL", service->server->url("/trickle/linux.json"));
  // The deadline covers the whole transfer. A byte arrives every second, so a limit on silence
  // alone might never be reached, while 1.5 seconds end the transfer after a byte or two.
  env_.Set("TOLVARINE_MANIFEST_DEADLINE_SECONDS", "1.5");

  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = Start({"--workDir", work_});
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()), "Could not get manifest from brevin backend.\n"));
  EXPECT_TRUE(Has(outcome.err, "Operation timed out")) << Describe(outcome);
  // Far above the deadline of 1.5 seconds, to allow for slow machines, and far below the minutes
  // that the whole manifest would take.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(EntryEndToEndTest, MissingCoreLibraryIsReportedAndVersionsAreDropped) {
  // Below a folder with a blank, the library path is quoted.
  work_ = root_ + "/work folder";
  // Version files without the files they stand for. Both components look current, so no update
  // runs and the missing library shows up only when the bootstrap tries to load it.
  WriteFile(LauncherDir() + "/.version", "1.0");
  WriteFile(RuntimeDir() + "/.version", "17.0.2");

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  const std::string message = "Launcher plugin '" + LauncherDir() +
                              "/launcher.so' is not present or failed to load.\n\n"
                              "Launcher components will be re-checked on next launch. Try "
                              "starting the launcher again.";
  EXPECT_TRUE(
      Has(outcome.err, kBoxTitle + message + "\n\nCause: " + LauncherDir() + "/launcher.so: "))
      << Describe(outcome);
  EXPECT_TRUE(Has(outcome.err, "\nDetails are in " + BootstrapLog() + "\n")) << Describe(outcome);
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()), message + "\n"));
  // Without their version files both components count as outdated at the next start, which is how
  // the promise in the message, that they will be re-checked, is kept.
  EXPECT_FALSE(fs::exists(LauncherDir() + "/.version"));
  EXPECT_FALSE(fs::exists(RuntimeDir() + "/.version"));
}

TEST_F(EntryEndToEndTest, CoreExitCodeBecomesTheBootstrapsAndDropsTheVersions) {
  fs::create_directories(LauncherDir());
  // This core prints what it was given and returns 3. The checks need that value to arrive
  // unchanged as the exit status of the bootstrap, and a status that is not 0 to drop both
  // versions.
  fs::copy_file(EXIT_CODE_CORE, LauncherDir() + "/launcher.so");
  WriteFile(LauncherDir() + "/.version", "1.0");
  WriteScript(RuntimeDir() + "/bin/java", "exit 0\n");
  WriteFile(RuntimeDir() + "/.version", "17.0.2");

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 3) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  // The core gets the bootstrap's own arguments, not the version pair the
  // settings append, and the empty lock folder when none was given.
  EXPECT_TRUE(Has(outcome.out, "test core work folder: " + work_ +
                                   "\n"
                                   "test core java: " +
                                   RuntimeDir() +
                                   "/bin/java\n"
                                   "test core lock folder: []\n"
                                   "test core argv[0]: " +
                                   Bundle() +
                                   "/bin/tolvarine\n"
                                   "test core argv[1]: --workDir\n"
                                   "test core argv[2]: " +
                                   work_ +
                                   "\n"
                                   "test core returns 3\n"))
      << Describe(outcome);
  EXPECT_FALSE(fs::exists(LauncherDir() + "/.version"));
  EXPECT_FALSE(fs::exists(RuntimeDir() + "/.version"));
}

TEST_F(EntryEndToEndTest, HelpAndVersionPrintAndExitWithoutStarting) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out_start;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: " + Bundle() + "/bin/tolvarine "},
      {{"--workDir", work_, "-h"}, "Usage: "},
      {{"--version"}, std::string(BuildConfig.version) + "\n"},
  };
  // The server is shared by the suite, so the count is taken before the starts and compared again
  // at the end of the test.
  const int manifest_requests =
      service->server->RequestCount(service->manifest_url.substr(service->server->url("").size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const Outcome outcome = Start(c.arguments);

    EXPECT_EQ(outcome.status, 0) << Describe(outcome);
    EXPECT_EQ(outcome.out.rfind(c.out_start, 0), 0u) << Describe(outcome);
    EXPECT_EQ(outcome.err, "");
    // The options the bootstrap hands its updater are not the player's.
    EXPECT_EQ(outcome.out.find("--native"), std::string::npos) << Describe(outcome);
  }
  // No log, no work folder and no request: these options are answered before the bootstrap opens
  // or creates anything. "-h" is found even after a complete --workDir pair.
  EXPECT_FALSE(fs::exists(BootstrapLog()));
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_EQ(
      service->server->RequestCount(service->manifest_url.substr(service->server->url("").size())),
      manifest_requests);
}

TEST_F(EntryEndToEndTest, OptionValuesAfterAnEqualsSignAreTakenAndTheRestPassesUnchanged) {
  fs::create_directories(LauncherDir());
  fs::copy_file(EXIT_CODE_CORE, LauncherDir() + "/launcher.so");
  WriteFile(LauncherDir() + "/.version", "1.0");
  WriteScript(RuntimeDir() + "/bin/java", "exit 0\n");
  WriteFile(RuntimeDir() + "/.version", "17.0.2");

  // Five arguments become seven. "--workDir=" and "--lockDir=" are options with a value and reach
  // the core as two items each; the other three stay whole. "--server=a=b" keeps both of its
  // equals signs, and "--help=me" is not taken for --help, or the start would print the usage and
  // never reach the core.
  const Outcome outcome = Start(
      {"--workDir=" + work_, "--skipUpdate", "--lockDir=" + root_, "--server=a=b", "--help=me"});

  EXPECT_EQ(outcome.status, 3) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "test core work folder: " + work_ + "\n")) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "test core lock folder: [" + root_ + "]\n")) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out,
                  "test core argv[1]: --workDir\n"
                  "test core argv[2]: " +
                      work_ +
                      "\n"
                      "test core argv[3]: --skipUpdate\n"
                      "test core argv[4]: --lockDir\n"
                      "test core argv[5]: " +
                      root_ +
                      "\n"
                      "test core argv[6]: --server=a=b\n"
                      "test core argv[7]: --help=me\n"
                      "test core returns 3\n"))
      << Describe(outcome);
}

TEST_F(EntryEndToEndTest, MarkedBundleIsReplacedByTheBootstrapUpdateAndRelaunched) {
  // The marker is what allows the bootstrap to replace its own folder; its presence counts, not
  // its content. old-file.txt is not part of the release and has to disappear, because the whole
  // tree is replaced.
  WriteFile(Bundle() + "/.tolvarine-bundle", "");
  WriteFile(Bundle() + "/old-file.txt", "not in the release");

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  // The relaunch starts the bundle's new bootstrap.
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, "new bootstrap started with: --workDir " + work_ + "\n"), 1)
      << Describe(outcome);
  // The mark names the process, which the relaunch kept.
  EXPECT_TRUE(Has(outcome.out, "mark: bootstrap:" + std::to_string(outcome.pid) + "\n"))
      << Describe(outcome);
  EXPECT_EQ(ReadFile(Bundle() + "/bin/tolvarine"), "#!/bin/sh\n" + service->bootstrap_script);
  EXPECT_EQ(ReadFile(Bundle() + "/NEWS.txt"), "What is new in the bootstrap\n");
  EXPECT_FALSE(fs::exists(Bundle() + "/old-file.txt"));
  // The published bundle contains no marker, so the update itself has to carry it over. If it were
  // lost, the next bootstrap update would be ignored as in the first-start test above.
  EXPECT_TRUE(fs::is_regular_file(Bundle() + "/.tolvarine-bundle"));
  // Its desktop entry starts this bundle, not the maker's.
  EXPECT_EQ(ReadFile(Bundle() + "/share/applications/tolvarine.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tolvarine\nExec=" + Bundle() +
                "/bin/tolvarine\nIcon=" + Bundle() +
                "/share/icons/hicolor/scalable/apps/tolvarine.svg\n");
  // The bootstrap goes alone: the launcher and the runtime wait for the new
  // bootstrap.
  const std::string updater_log = ReadFile(UpdaterLog());
  EXPECT_TRUE(Has(updater_log, "Updating bootstrap...\n")) << updater_log;
  // Its parent is the player's to write: the new bundle was put together
  // beside it and switched in, while both programs ran from the old one.
  EXPECT_TRUE(Has(updater_log,
                  "Bootstrap bundle " + Bundle() + " is updated beside itself and switched in\n"))
      << updater_log;
  // The new tree is built under this name beside the bundle. After the switch nothing may remain
  // there.
  EXPECT_FALSE(fs::exists(Bundle() + ".new"));
  EXPECT_FALSE(Has(updater_log, "Game launcher outdated!"));
  EXPECT_FALSE(fs::exists(LauncherDir() + "/.version"));
  EXPECT_FALSE(fs::exists(RuntimeDir() + "/.version"));
  // The new bootstrap writes no log, so this one's last lines are still there.
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()),
                  "We need to update - starting the updater.\n"
                  "Updater succeeded and exited.\n"
                  "Bootstrap is relaunching because of an update.\n"));
}

TEST_F(EntryEndToEndTest, ASeedsCopyKeepsItsOwnUpdateAtTheNextStart) {
  // A package's read-only seed: this build's programs and the seed marker.
  const std::string seed = root_ + "/seed";
  fs::create_directories(seed + "/bin");
  fs::copy_file(TOLVARINE_BOOTSTRAP, seed + "/bin/tolvarine");
  fs::copy_file(TOLVARINE_UPDATER, seed + "/bin/tolvarine-updater");
  WriteFile(seed + "/.tolvarine-seed", "");
  // The place in the player's data folder where the bootstrap keeps its copy of a seed. It is the
  // copy that gets updated, as the seed is meant to be read-only.
  const std::string copy = root_ + "/data/tolvarine/bundle";

  // The copy is made, runs, updates itself to the published bootstrap and
  // relaunches into it.
  Outcome outcome =
      RunProgram({seed + "/bin/tolvarine", "--workDir", work_}, env_, root_, root_ + "/run");
  ASSERT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, "new bootstrap started with: --workDir " + work_ + "\n"), 1)
      << Describe(outcome);
  ASSERT_EQ(ReadFile(copy + "/bin/tolvarine"), "#!/bin/sh\n" + service->bootstrap_script);

  // The next start through the seed finds the copy as its update left it.
  outcome = RunProgram({seed + "/bin/tolvarine", "--workDir", work_}, env_, root_, root_ + "/run");

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, "new bootstrap started with: --workDir " + work_ + "\n"), 1)
      << Describe(outcome);
  const std::string log = ReadFile(BootstrapLog());
  EXPECT_TRUE(Has(log, "Starting the copy of the seed bundle: " + copy + "/bin/tolvarine\n"))
      << log;
  // After its update the copy no longer matches the seed's programs. That difference alone must
  // neither bring the seed's older programs back over it nor make the bootstrap refuse to start
  // it.
  EXPECT_FALSE(Has(log, "Copying the seed bundle")) << log;
  EXPECT_FALSE(Has(log, "cannot be trusted")) << log;
}

TEST_F(EntryEndToEndTest, AnInPlaceBundleUpdateNeverChangesAFileLinkedFromOutside) {
  // Root is needed twice: to run the start as another user, and to own the folder above the bundle
  // so that this user cannot write there.
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  const velkor::testing::TestUser player = velkor::testing::Nobody();
  WriteFile(Bundle() + "/.tolvarine-bundle", "");
  // The player's own file elsewhere, linked into the bundle, with the
  // release's content but another mode.
  const std::string outside = root_ + "/outside/news";
  // The content equals that of the release, so only the mode tells the two apart. An update that
  // corrected the mode on the existing file would change the outside name as well, because hard
  // links share one inode.
  WriteFile(outside, "What is new in the bootstrap\n");
  chmod(outside.c_str(), 0755);
  ASSERT_EQ(link(outside.c_str(), (Bundle() + "/NEWS.txt").c_str()), 0);
  // Hands these folders and what is in them to the player, but leaves root_ itself to root. The
  // player can then change files inside the bundle but cannot create a tree beside it. lchown
  // changes a link itself and not the file it points to.
  for (const std::string folder : {"data", "cache", "home", "work", "outside", "bundle"}) {
    fs::create_directories(root_ + "/" + folder);
    lchown((root_ + "/" + folder).c_str(), player.uid, player.gid);
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/" + folder))
      lchown(entry.path().c_str(), player.uid, player.gid);
  }
  // The player must read the test authority's certificate.
  fs::copy_file(velkor::testing::TrustedCertificateAuthority().ca_file(), root_ + "/ca.pem");
  chmod((root_ + "/ca.pem").c_str(), 0644);
  env_.Set("CURL_CA_BUNDLE", root_ + "/ca.pem");
  // The bundle's parent is root's: the update goes in place.
  const velkor::entry_test::Outcome run = velkor::entry_test::RunProgramAs(
      velkor::testing::RunAsNobody, {Bundle() + "/bin/tolvarine", "--workDir", work_}, env_, root_,
      root_ + "/run");

  const std::string updater_log = ReadFile(UpdaterLog());
  ASSERT_EQ(run.status, 0) << ReadFile(root_ + "/run.err") << updater_log;
  EXPECT_TRUE(Has(updater_log, "Bootstrap bundle " + Bundle() + " is updated in place\n"))
      << updater_log;
  // Compared inside EXPECT_TRUE, so a failure does not print the content, which could be the whole
  // program file.
  EXPECT_TRUE(ReadFile(Bundle() + "/bin/tolvarine") == "#!/bin/sh\n" + service->bootstrap_script);
  // In place too, the desktop entry names the bundle.
  EXPECT_TRUE(Has(ReadFile(Bundle() + "/share/applications/tolvarine.desktop"),
                  "\nExec=" + Bundle() + "/bin/tolvarine\n"));
  struct stat inside_info, outside_info;
  ASSERT_EQ(stat((Bundle() + "/NEWS.txt").c_str(), &inside_info), 0);
  ASSERT_EQ(stat(outside.c_str(), &outside_info), 0);
  EXPECT_EQ(inside_info.st_mode & 0777, 0644);
  EXPECT_EQ(outside_info.st_mode & 0777, 0755);
  // Different inodes show that the update put a new file under the name in the bundle and so ended
  // the link. The outside file kept its inode, its mode 0755 and its content.
  EXPECT_NE(inside_info.st_ino, outside_info.st_ino);
  EXPECT_EQ(ReadFile(outside), "What is new in the bootstrap\n");
}

// A release whose bundle holds links where the desktop entry goes gets
// nothing written through them: not into the player's own applications
// folder, nor into any file the links name.
TEST_F(EntryEndToEndTest, TheDesktopEntryIsNeverWrittenThroughALinkOfTheRelease) {
  // Stands for the player's own share folder. The first case links the release's whole "share"
  // here, so the usual path of the desktop entry leads to applications/tolvarine.desktop. The
  // second links only the entry, to elsewhere.desktop.
  const std::string victim = root_ + "/home/.local/share";
  const std::string entry = "[Desktop Entry]\nExec=/usr/bin/the-players-own\n";
  WriteFile(victim + "/applications/tolvarine.desktop", entry);
  WriteFile(victim + "/elsewhere.desktop", entry);
  const std::string suite = service->dir.path() + "/release";
  struct Case {
    const char* name;
    std::function<void(const std::string& release)> link;
  };
  const Case cases[] = {
      {"share", [&](const std::string& r) { fs::create_symlink(victim, r + "/share"); }},
      {"the entry",
       [&](const std::string& r) {
         fs::create_directories(r + "/share/applications");
         fs::create_symlink(victim + "/elsewhere.desktop",
                            r + "/share/applications/tolvarine.desktop");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string release = root_ + "/linked-bootstrap";
    fs::remove_all(release);
    fs::copy(suite + "/bootstrap", release, fs::copy_options::recursive);
    // The suite's release has a real share folder with a desktop entry. It has to go before the
    // case can put its link in that place.
    fs::remove_all(release + "/share");
    c.link(release);
    // A server of this case's own, so the linked release never enters the manifest that the other
    // tests read. It lives until the end of the loop body and therefore through the start below.
    HttpsServer own;
    const std::string tree = root_ + "/linked-service";
    fs::remove_all(tree);
    fs::create_directories(tree);
    own.ServeFolder("/", tree);
    std::string problem;
    for (const auto& [component, version, from] :
         {std::tuple<std::string, std::string, std::string>{"launcher-core", "1.0",
                                                            suite + "/core-1.0"},
          {"jre-x64", "17.0.2", suite + "/runtime"},
          {"launcher-bootstrap", std::string(BuildConfig.version) + ".1", release}}) {
      // Both cases link to absolute paths outside the release folder, so the publisher is told to
      // accept external links.
      ASSERT_TRUE(velkor::entry_test::Publish(tree, own.url(""), component, version, from, problem,
                                              {"--allow-external-links"}))
          << problem;
    }
    for (const auto& found : fs::recursive_directory_iterator(tree)) {
      if (found.path().filename() == "linux.json")
        env_.Set("TOLVARINE_MANIFEST_URL",
                 own.url("/" + fs::relative(found.path(), tree).string()));
    }
    // The update of the previous case replaced the bundle with the release's scripts. It is laid
    // out again with the real programs and the marker, or the next case would start a script that
    // updates nothing.
    fs::remove_all(Bundle());
    fs::create_directories(Bundle() + "/bin");
    fs::copy_file(TOLVARINE_BOOTSTRAP, Bundle() + "/bin/tolvarine");
    fs::copy_file(TOLVARINE_UPDATER, Bundle() + "/bin/tolvarine-updater");
    WriteFile(Bundle() + "/.tolvarine-bundle", "");

    const Outcome outcome = Start({"--workDir", work_});

    EXPECT_EQ(outcome.status, 0) << Describe(outcome);
    // The release was installed, its links as they are.
    EXPECT_TRUE(Has(outcome.out, "new bootstrap started with: ")) << Describe(outcome);
    EXPECT_EQ(ReadFile(victim + "/applications/tolvarine.desktop"), entry);
    EXPECT_EQ(ReadFile(victim + "/elsewhere.desktop"), entry);
    // Exactly one entry, the player's own: nothing was created beside it either, such as a
    // temporary file from a write that was given up. The iterator does not return "." and "..".
    EXPECT_EQ(
        std::distance(fs::directory_iterator(victim + "/applications"), fs::directory_iterator()),
        1);
  }
}

TEST_F(EntryEndToEndTest, EmptyOrRelativeTemporaryFoldersNeverStageInsideTheBundle) {
  struct Case {
    const char* name;
    const char* tmpdir;  // null: unset
    std::vector<std::string> extra;
    std::string staged_below;  // where the staging folder must have been
  };
  const Case cases[] = {
      {"empty TMPDIR", "", {}, root_ + "/cache/TolvarineLauncher"},
      {"relative TMPDIR", "rel", {}, root_ + "/cache/TolvarineLauncher"},
      {"relative --tmpDir", nullptr, {"--tmpDir", "rel-tmp"}, root_ + "/rel-tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished update leaves only the published scripts in the bundle, so each case needs the
    // real programs and the marker put back.
    fs::remove_all(Bundle());
    fs::create_directories(Bundle() + "/bin");
    fs::copy_file(TOLVARINE_BOOTSTRAP, Bundle() + "/bin/tolvarine");
    fs::copy_file(TOLVARINE_UPDATER, Bundle() + "/bin/tolvarine-updater");
    WriteFile(Bundle() + "/.tolvarine-bundle", "");
    // An empty value and an unset variable are different conditions: the empty one is set
    // explicitly, null removes the variable that an earlier case left in env_.
    if (c.tmpdir != nullptr) {
      env_.Set("TMPDIR", c.tmpdir);
    } else {
      env_.Unset("TMPDIR");
    }
    std::vector<std::string> arguments = {"--workDir", work_};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());

    const Outcome outcome = Start(arguments);

    EXPECT_EQ(outcome.status, 0) << Describe(outcome);
    EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
    EXPECT_EQ(ReadFile(Bundle() + "/bin/tolvarine"), "#!/bin/sh\n" + service->bootstrap_script);
    // An empty or relative TMPDIR is passed over in favour of the cache folder. A relative
    // --tmpDir is the player's choice and is taken below the start folder: "rel-tmp" given from
    // root_ becomes root_ + "/rel-tmp".
    EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "Staging path: " + c.staged_below + "/BrevinStaging\n"))
        << ReadFile(UpdaterLog());
    EXPECT_FALSE(fs::exists(Bundle() + "/bin/rel"));
    EXPECT_FALSE(fs::exists(Bundle() + "/bin/rel-tmp"));
  }
}

TEST_F(EntryEndToEndTest, StagingFolderInsideAComponentFolderIsRefusedBeforeAnythingIsDeleted) {
  struct Case {
    const char* name;
    bool marked_bundle;
    std::string tmp_dir;
    std::string component;
    std::string kept;  // a file of the component that must stay
  };
  const Case cases[] = {
      {"in the bundle's program folder", true, Bundle() + "/bin", Bundle(),
       Bundle() + "/bin/tolvarine"},
      {"in the launcher folder", false, LauncherDir() + "/tmp", LauncherDir(),
       LauncherDir() + "/keep.txt"},
  };
  // In the first case staging would be bundle/bin/BrevinStaging, inside the bundle that is to be
  // updated; in the second launcher/tmp/BrevinStaging, inside the launcher folder. Clearing the
  // staging folder and replacing the component would then touch the same tree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so that the second case does not inherit the marker of the first and have the
    // bundle updated as well.
    fs::remove(Bundle() + "/.tolvarine-bundle");
    if (c.marked_bundle) WriteFile(Bundle() + "/.tolvarine-bundle", "");
    WriteFile(LauncherDir() + "/keep.txt", "kept\n");
    const std::string kept_before = ReadFile(c.kept);
    const int manifests_before = ComponentManifestRequests();

    const Outcome outcome = Start({"--workDir", work_, "--tmpDir", c.tmp_dir});

    EXPECT_EQ(outcome.status, 1) << Describe(outcome);
    EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
    const std::string message = "The staging folder \"" + c.tmp_dir +
                                "/BrevinStaging\" and the component folder \"" + c.component +
                                "\" overlap, so an update would delete the component's files.";
    EXPECT_TRUE(Has(outcome.err, kBoxTitle + message)) << Describe(outcome);
    EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "ERROR: " + message)) << ReadFile(UpdaterLog());
    EXPECT_EQ(ReadFile(c.kept), kept_before);
    // An unchanged count means that the updater refused before it asked for a component manifest,
    // so no update run had begun.
    EXPECT_EQ(ComponentManifestRequests(), manifests_before);
  }
}

TEST_F(EntryEndToEndTest, CredentialsInTheManifestUrlAreNeverPrintedOrLogged) {
  const std::string scheme = "https://";
  ASSERT_EQ(service->manifest_url.rfind(scheme, 0), 0u);
  const std::string rest = service->manifest_url.substr(scheme.size());
  // Puts a user name and a password between the scheme and the host. The service must still be
  // reached with them, which the installed version below shows, while the programs may print the
  // URL only with that part replaced by "***".
  env_.Set("TOLVARINE_MANIFEST_URL", scheme + "player:s3cret@" + rest);

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  // Printed once by the bootstrap, once by the updater, once by the
  // relaunched bootstrap.
  EXPECT_EQ(Count(outcome.out, scheme + "***@" + rest + "\n"), 3) << Describe(outcome);
  // Looks at both streams and both logs, and for the user name as well as the password, since an
  // error text or a log line could quote the URL without going through the masked form.
  for (const std::string& text :
       {outcome.out, outcome.err, ReadFile(BootstrapLog()), ReadFile(UpdaterLog())}) {
    EXPECT_FALSE(Has(text, "s3cret")) << text;
    EXPECT_FALSE(Has(text, "player:")) << text;
  }
}

TEST_F(EntryEndToEndTest, TheCoreGetsTheRuntimeFolderJoinedWithBinJavaAsItStands) {
  fs::create_directories(LauncherDir());
  fs::copy_file(EXIT_CODE_CORE, LauncherDir() + "/launcher.so");
  WriteFile(LauncherDir() + "/.version", "1.0");
  WriteFile(RuntimeDir() + "/.version", "17.0.2");
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "bin/java a link" : "no bin/java");
    fs::remove_all(RuntimeDir() + "/bin");
    fs::create_directories(RuntimeDir() + "/bin");
    if (link) {
      WriteScript(RuntimeDir() + "/java-17", "exit 0\n");
      fs::create_symlink("../java-17", RuntimeDir() + "/bin/java");
    }

    const Outcome outcome = Start({"--workDir", work_, "--skipUpdate"});

    EXPECT_EQ(outcome.status, 3) << Describe(outcome);
    // The same path in both rounds: the link is not resolved to java-17, and a missing java does
    // not stop the bootstrap from handing the path over.
    EXPECT_TRUE(Has(outcome.out, "test core java: " + RuntimeDir() + "/bin/java\n"))
        << Describe(outcome);
    // The core returned 3, so the bootstrap has dropped both version files. They are written again
    // to give the second round the same beginning.
    WriteFile(LauncherDir() + "/.version", "1.0");
    WriteFile(RuntimeDir() + "/.version", "17.0.2");
  }
}

// A service of the test's own whose bootstrap release is this build's
// programs under the version `bootstrap_version`, beside the suite's core and
// runtime releases. A version other than the build's is what the program
// claims to the publisher only, as a faulty release's might: run, it is
// still this build. Returns the release manifest's URL.
std::string ServeRealBootstrapRelease(HttpsServer& server, const std::string& root,
                                      const std::string& bootstrap_version) {
  const std::string release = root + "/real-bootstrap";
  fs::create_directories(release + "/bin");
  if (bootstrap_version == BuildConfig.version) {
    fs::copy_file(TOLVARINE_BOOTSTRAP, release + "/bin/tolvarine");
  } else {
    // The wrapper answers --version with the claimed version and hands any other start to the real
    // program beside it. exec keeps the process number, so the relaunch mark, which names the
    // process, still fits the program that finally runs.
    fs::copy_file(TOLVARINE_BOOTSTRAP, release + "/bin/tolvarine-real");
    WriteScript(release + "/bin/tolvarine",
                "[ \"$1\" = --version ] && { echo " + bootstrap_version +
                    "; exit 0; }\nexec \"$(dirname \"$0\")/tolvarine-real\" \"$@\"\n");
  }
  fs::copy_file(TOLVARINE_UPDATER, release + "/bin/tolvarine-updater");
  const std::string tree = root + "/own-service";
  fs::create_directories(tree);
  server.ServeFolder("/", tree);
  std::string problem;
  const std::string suite = service->dir.path() + "/release";
  // The core and the runtime come from the suite's release folders under the same versions. An
  // installed core 1.0 therefore counts as current against this service too, and only the
  // bootstrap differs.
  for (const auto& [component, version, from] :
       {std::tuple<std::string, std::string, std::string>{"launcher-core", "1.0",
                                                          suite + "/core-1.0"},
        {"jre-x64", "17.0.2", suite + "/runtime"},
        {"launcher-bootstrap", bootstrap_version, release}}) {
    // The build's own programs, as the tests build them.
    if (!velkor::entry_test::Publish(tree, server.url(""), component, version, from, problem,
                                     {"--allow-debug-symbols"})) {
      ADD_FAILURE() << "publishing " << component << ": " << problem;
      // An empty string stands for failure, here and at the end; callers check for it before they
      // use the URL.
      return "";
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.path().filename() == "linux.json")
      return server.url("/" + fs::relative(entry.path(), tree).string());
  }
  return "";
}

TEST_F(EntryEndToEndTest, ABootstrapReleaseThatReportsAnotherVersionRelaunchesOnceAndRunsTheCore) {
  ASSERT_NO_FATAL_FAILURE(Install());
  HttpsServer own;
  const std::string manifest_url =
      ServeRealBootstrapRelease(own, root_, std::string(BuildConfig.version) + ".1");
  ASSERT_FALSE(manifest_url.empty());
  // The path without the server's base, which is the form RequestCount expects.
  const std::string manifest_path = manifest_url.substr(own.url("").size());
  env_.Set("TOLVARINE_MANIFEST_URL", manifest_url);
  WriteFile(Bundle() + "/.tolvarine-bundle", "");

  const Outcome outcome = Start({"--workDir", work_});

  // The bootstrap, the updater and the relaunched bootstrap: three looks at
  // the release, one relaunch, then the installed core.
  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_EQ(own.RequestCount(manifest_path), 3);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  const std::string log = ReadFile(BootstrapLog());
  EXPECT_EQ(Count(log, "Bootstrap is relaunching because of an update.\n"), 1) << log;
  // Both versions are named, since their difference is what keeps the update due: the release
  // claims the build's version plus ".1", while the program installed from it still reports the
  // build's own.
  const std::string still_due = "launcher-bootstrap (the release is " +
                                std::string(BuildConfig.version) + ".1, this program reports " +
                                BuildConfig.version + ")";
  EXPECT_TRUE(Has(log, "An update is still due after the relaunch: " + still_due +
                           ". The updater is not run again in this start; running what is "
                           "installed.\n"))
      << log;

  // Without a core to fall back on, the box says what is still due.
  fs::remove(LauncherDir() + "/launcher.so");
  // The core's ".version" still says 1.0, so the launcher is not due for an update although its
  // library is gone. Only the bootstrap is due, again without effect, and then the core fails to
  // load.
  const Outcome without_core = Start({"--workDir", work_});

  EXPECT_EQ(without_core.status, 1) << Describe(without_core);
  // Three more looks at the manifest on top of the three of the first start: the bootstrap, the
  // updater and the relaunched bootstrap each read it once.
  EXPECT_EQ(own.RequestCount(manifest_path), 6);
  EXPECT_TRUE(Has(without_core.err, kBoxTitle +
                                        "Unable to update the Tolvarine Native Launcher\n\n"
                                        "Cause: still due after the update: " +
                                        still_due + "\nDetails are in " + BootstrapLog() + "\n"))
      << Describe(without_core);
}

TEST_F(EntryEndToEndTest,
       AfterABootstrapUpdateTheNewBootstrapUpdatesTheRestWithoutASecondRelaunch) {
  HttpsServer own;
  // Published under the build's own version, so the relaunched program finds itself current and
  // nothing stays due for the bootstrap.
  const std::string manifest_url = ServeRealBootstrapRelease(own, root_, BuildConfig.version);
  ASSERT_FALSE(manifest_url.empty());
  env_.Set("TOLVARINE_MANIFEST_URL", manifest_url);
  WriteFile(Bundle() + "/.tolvarine-bundle", "");

  // The repair makes the current bootstrap due; the relaunched one is not a
  // repair, finds itself current and the launcher and runtime missing.
  const Outcome outcome = Start({"--workDir", work_, "--repair"});

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "java parent: " + std::to_string(outcome.pid) + "\n"));
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(RuntimeDir() + "/.version"), "17.0.2");
  const std::string log = ReadFile(BootstrapLog());
  EXPECT_EQ(Count(log, "Bootstrap is relaunching because of an update.\n"), 1) << log;
  // Two updater runs but one relaunch. The first run replaced the bootstrap and led to the
  // relaunch; the relaunched instance then had the launcher and the runtime installed by a second
  // run and went on to the core in the same process.
  EXPECT_EQ(Count(log, "Updater succeeded and exited.\n"), 2) << log;
  EXPECT_FALSE(Has(log, "still due")) << log;
}

TEST_F(EntryEndToEndTest, UnwritableExecutableStopsBeforeAnyUpdateCheck) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  // Opened to everybody so that the start can write its log as nobody. The bundle is left to root
  // on purpose, since its unwritable program is what the test is about.
  for (const char* folder : {"data", "cache", "home", "work"}) {
    fs::create_directories(root_ + "/" + folder);
    chmod((root_ + "/" + folder).c_str(), 0777);
  }
  const int manifest_requests =
      service->server->RequestCount(service->manifest_url.substr(service->server->url("").size()));
  // The bundle belongs to root; the bootstrap runs as nobody.
  const velkor::entry_test::Outcome run = velkor::entry_test::RunProgramAs(
      velkor::testing::RunAsNobody, {Bundle() + "/bin/tolvarine", "--workDir", work_}, env_, root_,
      root_ + "/run");
  const std::string err_file = root_ + "/run.err";
  ASSERT_NE(run.status, -1);

  const int code = run.status;
  // An exit status keeps only the low eight bits, so -1 arrives as 255.
  EXPECT_EQ(code, 255);  // main returned -1
  EXPECT_TRUE(Has(ReadFile(err_file),
                  kBoxTitle +
                      "Unable to start Tolvarine: it must run from a folder you can write to. "
                      "Copy the Tolvarine folder into your home folder and start it from there, "
                      "or install the Tolvarine package, which keeps its own copy in "
                      "~/.local/share/tolvarine/bundle.\n\nCause: " +
                      Bundle() + "/bin/tolvarine is not writable\nDetails are in " +
                      BootstrapLog() + "\n"))
      << ReadFile(err_file);
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()),
                  "ERROR: main executable is not writable: " + Bundle() + "/bin/tolvarine\n"));
  EXPECT_EQ(
      service->server->RequestCount(service->manifest_url.substr(service->server->url("").size())),
      manifest_requests);
}

TEST_F(EntryEndToEndTest, FailedUpdaterEndsTheBootstrapWithoutRelaunch) {
  struct Case {
    const char* name;
    bool updater_present;
    const char* log_line;
    bool message_box;
  };
  const Case cases[] = {
      {"updater exits with 3", true, "Updater failed for some reason... exiting with error.\n",
       false},
      {"no updater in the bundle", false, "The updater could not be started: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string updater = Bundle() + "/bin/tolvarine-updater";
    // Takes away the real updater that SetUp copied. The second case leaves the place empty; the
    // first puts a script there.
    fs::remove(updater);
    // Records its folder and its command line, one item a line.
    if (c.updater_present)
      WriteScript(
          updater,
          "pwd > \"$0.seen\"\nfor a in \"$@\"; do echo \"$a\"; done >> \"$0.seen\"\nexit 3\n");

    const Outcome outcome = Start({"--workDir", work_, "--lockDir", root_ + "/lock"});

    EXPECT_EQ(outcome.status, 1) << Describe(outcome);
    EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
    EXPECT_EQ(Count(outcome.out, kCoreBanner), 0);
    const std::string log = ReadFile(BootstrapLog());
    EXPECT_TRUE(Has(log, c.log_line)) << log;
    EXPECT_FALSE(Has(log, "Bootstrap is relaunching"));
    // The bootstrap shows a message of its own only when the updater could not be started. After
    // an updater that ran and returned an error it just ends with 1.
    EXPECT_EQ(Has(outcome.err, kBoxTitle + "Unable to update the Tolvarine Native Launcher\n"),
              c.message_box)
        << Describe(outcome);
    if (c.updater_present) {
      // The first line is the folder the updater was started in, the bundle. The bootstrap's own
      // --native options come next, and the player's arguments follow unchanged and in their
      // order.
      EXPECT_EQ(ReadFile(updater + ".seen"),
                Bundle() + "\n--nativePath\n" + Bundle() + "\n--nativeStartupPath\n" + Bundle() +
                    "/bin\n--nativeExecutable\n" + Bundle() + "/bin/tolvarine\n--workDir\n" +
                    work_ + "\n--lockDir\n" + root_ + "/lock\n");
    }
  }
}

TEST_F(EntryEndToEndTest, WorkDirThatIsNotAFolderStopsTheBootstrap) {
  work_ = root_ + "/not-a-folder";
  WriteFile(work_, "a regular file");
  const int manifests_before = ComponentManifestRequests();

  const Outcome outcome = Start({"--workDir", work_});

  // The wrong work folder is found by the bootstrap itself: the log has no line about an update,
  // the updater leaves no log, and no component manifest is requested. The regular file in the
  // folder's place keeps its content.
  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  const std::string message =
      "Cannot start Tolvarine in \"" + work_ + "\": the specified path is not a valid directory.";
  EXPECT_TRUE(Has(outcome.err, kBoxTitle + message + "\n\nDetails are in " + BootstrapLog() + "\n"))
      << Describe(outcome);
  const std::string log = ReadFile(BootstrapLog());
  EXPECT_TRUE(Has(log, "ERROR: " + message + "\n")) << log;
  EXPECT_FALSE(Has(log, "We need to update")) << log;
  EXPECT_FALSE(fs::exists(UpdaterLog()));
  EXPECT_EQ(ComponentManifestRequests(), manifests_before);
  EXPECT_EQ(ReadFile(work_), "a regular file");
  // Nothing was made or loaded below the bundle in its stead.
  EXPECT_FALSE(fs::exists(Bundle() + "/bin/launcher"));
}

// Holds an exclusive flock on `file` (created when missing), as a running
// updater holds its lock and its log, until destroyed.
class HeldLock {
 public:
  // An flock belongs to the open file, so it also blocks a program that opens the same path
  // itself. LOCK_NB turns a lock that is already taken into a failure instead of a hang. O_CLOEXEC
  // matters because the tests start programs meanwhile: an inherited descriptor would keep the
  // lock held after Release.
  explicit HeldLock(const std::string& file)
      : fd_(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << file;
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << file;
  }
  ~HeldLock() { Release(); }
  // Closing the descriptor gives up the lock. Setting fd_ to -1 makes a second call harmless, so
  // the destructor may follow an explicit Release.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(EntryEndToEndTest, SecondStartWaitsForTheRunningUpdateAndDecidesAgain) {
  ASSERT_NO_FATAL_FAILURE(Install());
  WriteFile(LauncherDir() + "/.version", "0.9");
  const int manifests_before = ComponentManifestRequests();
  // Taken after Install, whose updater needs this lock itself, and before the start that is to
  // wait for it.
  HeldLock running(work_ + "/.update.lock");
  // The running update finishes once the second start says it waits for it
  // (released anyway after the bound, for the checks below to fail).
  std::thread finisher([&] {
    EXPECT_TRUE(velkor::testing::WaitForFileText(
        root_ + "/run.err", "Waiting for another update to finish...", std::chrono::seconds(30)));
    // The version has to be in place before the lock is released. The waiting updater decides
    // again as soon as it gets the lock; in the other order it could still read 0.9 and run the
    // update.
    WriteFile(LauncherDir() + "/.version", "1.0");
    running.Release();
  });

  const Outcome outcome = Start({"--workDir", work_});
  // Joined before the first check, because destroying a std::thread that was not joined ends the
  // whole test program.
  finisher.join();

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 1) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.err, "Waiting for another update to finish...\n")) << Describe(outcome);
  // Decided again once the lock was free: nothing left to do.
  const std::string updater_log = ReadFile(UpdaterLog());
  // Two things together show the new decision: the updater did run, as its log says the launcher
  // core is current, and it requested no component manifest.
  EXPECT_TRUE(Has(updater_log, "Version of launcher-core is current")) << updater_log;
  EXPECT_FALSE(Has(updater_log, "Game launcher outdated!")) << updater_log;
  EXPECT_EQ(ComponentManifestRequests(), manifests_before);
}

TEST_F(EntryEndToEndTest, SecondStartGivesUpAfterTheWaitLimitAndKeepsTheRunningUpdatersLog) {
  ASSERT_NO_FATAL_FAILURE(Install());
  WriteFile(LauncherDir() + "/.version", "0.9");
  const int manifests_before = ComponentManifestRequests();
  WriteFile(UpdaterLog(), "the running updater's lines\n");
  HeldLock running(work_ + "/.update.lock");
  // The log is locked too, as a running updater would have it. The second updater may then not
  // start the file afresh: the existing line must remain at the very beginning, with the new error
  // somewhere after it.
  HeldLock running_log(UpdaterLog());
  // Shortens the wait to one second, so the test soon reaches the point where the second start
  // gives up.
  env_.Set("TOLVARINE_UPDATE_LOCK_WAIT", "1");

  const Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_EQ(Count(outcome.out, kCoreBanner), 0) << Describe(outcome);
  const std::string message =
      "Another update of Tolvarine is already running and has not finished. Start Tolvarine "
      "again once it is done.";
  // And how to find who holds it, when no other start does.
  const std::string hint = " If no other start of Tolvarine is running, the program that holds '" +
                           work_ + "/.update.lock' is named by: fuser -v '" + work_ +
                           "/.update.lock'.";
  EXPECT_TRUE(
      Has(outcome.err, kBoxTitle + message + hint + "\n\nDetails are in " + UpdaterLog() + "\n"))
      << Describe(outcome);
  const std::string updater_log = ReadFile(UpdaterLog());
  EXPECT_EQ(updater_log.rfind("the running updater's lines\n", 0), 0u) << updater_log;
  EXPECT_TRUE(Has(updater_log, "ERROR: " + message + hint + "\n")) << updater_log;
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "0.9");
  EXPECT_EQ(ComponentManifestRequests(), manifests_before);
}

TEST_F(EntryEndToEndTest, LinksPlantedAtTheLockAndTheLogAreNotFollowed) {
  const std::string outside = root_ + "/outside.txt";
  WriteFile(outside, "precious\n");
  fs::create_directories(work_);
  // With a link in the lock's place the start has to fail instead of locking, and perhaps
  // changing, the file behind it. Nothing is installed, since an update may not run without its
  // lock.
  fs::create_symlink(outside, work_ + "/.update.lock");

  Outcome outcome = Start({"--workDir", work_});

  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.err, kBoxTitle + "Cannot lock \"" + work_ + "/.update.lock\""))
      << Describe(outcome);
  EXPECT_FALSE(fs::exists(LauncherDir() + "/.version"));
  EXPECT_EQ(ReadFile(outside), "precious\n");

  // A link at the log: the update runs, its lines go nowhere.
  fs::remove(work_ + "/.update.lock");
  fs::create_directories(root_ + "/data/tolvarine");
  // The first start may have written this log, and create_symlink fails when the name is already
  // taken.
  fs::remove(UpdaterLog());
  fs::create_symlink(outside, UpdaterLog());
  outcome = Start({"--workDir", work_});

  // Unlike the lock, the log is not needed for an update: the start succeeds and installs the
  // release. The file behind the link keeps its content, and the link is neither followed nor
  // replaced by a new log.
  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(outside), "precious\n");
  EXPECT_TRUE(fs::is_symlink(UpdaterLog()));
}

}  // namespace
