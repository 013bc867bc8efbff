// A failed update with a whole release installed: the player is asked
// whether to play it, through a fake zenity on the PATH that records every
// dialog and answers as the test says; a required release only informs; the
// progress window's Cancel button stops the update and leaves the folder as
// it was for the next start to finish.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bootstrap/desktop_test_environment.h"
#include "bootstrap/entry_test_support.h"
#include "net/sha1.h"
#include "settings/build_config.h"
#include "testing/https_server.h"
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
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Every dialog's kind and text go to zenity.dialogs. A question is answered
// with the status in zenity.answer; the progress window presses Cancel at
// its first figures (a line with " MB") once zenity.cancel exists.
const char kFakeZenity[] =
    "#!/bin/sh\n"
    "kind=; text=\n"
    "for a; do case \"$a\" in\n"
    "  --progress|--question|--warning) kind=$a ;;\n"
    "  --text=*) text=${a#--text=} ;;\n"
    "esac; done\n"
    "if [ \"$kind\" = --progress ]; then\n"
    "  while IFS= read -r line; do\n"
    "    printf '%s\\n' \"$line\" >> \"$0.progress\"\n"
    "    case \"$line\" in *' MB'*) [ -e \"$0.cancel\" ] && exit 1 ;; esac\n"
    "  done\n"
    "  exit 0\n"
    "fi\n"
    "printf '%s %s\\n--\\n' \"$kind\" \"$text\" >> \"$0.dialogs\"\n"
    "[ \"$kind\" = --question ] && exit $(cat \"$0.answer\")\n"
    "exit 0\n";

// Gives each test a whole installed launcher to fail an update on. SetUp publishes core 1.0 and a
// runtime to a local HTTPS service and lets one real start install them. A test then publishes a
// newer release, spoils what the service or the dialog program does, calls Start again, and judges
// the result by exit status, output, recorded dialogs, updater log and installed files.
class PlayInstalledTest : public ::testing::Test {
 protected:
  // Being a subreaper is a property of the whole process, so once per suite is enough; on Linux,
  // orphaned descendants of the started programs are then handed to the test process.
  static void SetUpTestSuite() { ASSERT_TRUE(velkor::entry_test::BecomeSubreaper()); }

  void SetUp() override {
    // The path helpers below all build on root_, so it has to be set before any of them is called.
    root_ = RealPath(dir_.path());
    velkor::entry_test::PrepareDesktop(root_, kFakeZenity, env_);
    fs::create_directories(Service());
    // The folder is served as it stands at each request, so a test can publish into it later, or
    // delete an object to turn its download into a 404.
    server_.ServeFolder("/", Service());

    const std::string core = root_ + "/release/core-1.0";
    fs::create_directories(core);
    fs::copy_file(SAMPLE_LAUNCHER_CORE, core + "/launcher.so");
    WriteFile(core + "/README.txt", "Sample launcher core 1.0\n");
    const std::string runtime = root_ + "/release/runtime";
    WriteFile(runtime + "/bin/java", "#!/bin/sh\necho sample runtime\n");
    chmod((runtime + "/bin/java").c_str(), 0755);
    ASSERT_TRUE(Publish("launcher-core", "1.0", core));
    ASSERT_TRUE(Publish("jre-x64", "17", runtime));
    // The manifest exists only after publishing, and its folder is found by searching rather than
    // assumed. Later releases are reached through this same URL.
    for (const auto& entry : fs::recursive_directory_iterator(Service())) {
      if (entry.path().filename() == "linux.json")
        env_.Set("TOLVARINE_MANIFEST_URL",
                 server_.url("/" + fs::relative(entry.path(), Service()).string()));
    }
    // This start does the installing; without it there would be no earlier version for a failed
    // update to fall back to.
    const Outcome installed = Start();
    ASSERT_EQ(installed.status, 0) << Describe(installed);
    ASSERT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
    // The fake zenity appends to its records, so what the installing start left must go before a
    // test reads its own. Removing a file that is not there is no error.
    fs::remove(Zenity() + ".dialogs");
    fs::remove(Zenity() + ".progress");
  }

  // Reports the publisher's problem as a test failure and also returns false, so that a caller can
  // stop with ASSERT_TRUE.
  bool Publish(const std::string& component, const std::string& version, const std::string& from,
               const std::vector<std::string>& options = {}) {
    std::string problem;
    const bool published = velkor::entry_test::Publish(Service(), server_.url(""), component,
                                                       version, from, problem, options);
    if (!published) ADD_FAILURE() << problem;
    return published;
  }

  // Release 2.0 of the core, with `content` in its README; `options` go to
  // the publisher.
  std::string PublishCore2(const std::string& content,
                           const std::vector<std::string>& options = {}) {
    // A test may put further files into this folder before calling; they are published along with
    // the core.
    const std::string core = root_ + "/release/core-2.0";
    fs::create_directories(core);
    fs::copy_file(SAMPLE_LAUNCHER_CORE, core + "/launcher.so", fs::copy_options::skip_existing);
    WriteFile(core + "/README.txt", content);
    EXPECT_TRUE(Publish("launcher-core", "2.0", core, options));
    return core;
  }

  // The service's paths of every stored form of `content`.
  std::vector<std::string> ObjectPaths(const std::string& content) const {
    // Object names begin with the SHA-1 of the content, so a prefix match also finds names with
    // something after the digest. The paths start with a slash and so serve both as request paths
    // and, appended to Service(), as files. The list is complete before it is returned, which lets
    // callers delete while looping over it.
    std::vector<std::string> paths;
    const std::string digest = velkor::net::sha1(content);
    for (const auto& entry : fs::directory_iterator(Service() + "/objects"))
      if (entry.path().filename().string().rfind(digest, 0) == 0)
        paths.push_back("/objects/" + entry.path().filename().string());
    return paths;
  }

  // Release 2.0 whose README the service no longer has.
  void PublishBrokenCore2(const std::vector<std::string>& options = {}) {
    // The object goes after publishing, so the manifest still offers 2.0 and the update fails only
    // when it downloads the README. The text must differ from that of 1.0 to have an object of its
    // own.
    const std::string content = "Sample launcher core 2.0\n";
    PublishCore2(content, options);
    for (const std::string& object : ObjectPaths(content)) fs::remove(Service() + object);
  }

  // The work folder is the same for each call, so a second start finds what the first one
  // installed or left behind.
  Outcome Start() {
    return RunProgram({root_ + "/bundle/bin/tolvarine", "--workDir", Work()}, env_, root_,
                      root_ + "/run", std::chrono::seconds(60));
  }

  // The fake names its records after its own path ($0), hence the suffixes added to this path
  // throughout the tests.
  std::string Zenity() const { return root_ + "/fakebin/zenity"; }
  // Tests that expect no dialog rely on this being empty when nothing was recorded.
  std::string Dialogs() const { return ReadFile(Zenity() + ".dialogs"); }
  std::string Service() const { return root_ + "/service"; }
  std::string Work() const { return root_ + "/work"; }
  std::string LauncherDir() const { return Work() + "/launcher"; }
  std::string UpdaterLog() const { return root_ + "/data/tolvarine/nativeupdaterlog.txt"; }

  // Declared first and so destroyed last: the server is gone before the folder it serves is
  // deleted.
  TempDir dir_;
  std::string root_;
  Environment env_;
  HttpsServer server_;
};

TEST_F(PlayInstalledTest, AFailedUpdateAsksWhetherToPlayTheInstalledVersion) {
  PublishBrokenCore2();
  struct Case {
    const char* answer;
    int status;
    bool played;
  };
  // Answer 0 means play: the core runs and the start ends with 0. Answer 1 means quit: no core
  // output and status 1. The second case works only because the first failure left 1.0 installed.
  for (const Case& c : {Case{"0", 0, true}, Case{"1", 1, false}}) {
    SCOPED_TRACE(c.answer);
    // Otherwise the first case's question would still head the file and satisfy the check below
    // even if the second start asked nothing.
    fs::remove(Zenity() + ".dialogs");
    WriteFile(Zenity() + ".answer", c.answer);

    const Outcome outcome = Start();

    EXPECT_EQ(outcome.status, c.status) << Describe(outcome);
    EXPECT_EQ(Has(outcome.out, "Tolvarine sample launcher core"), c.played) << Describe(outcome);
    const std::string dialogs = Dialogs();
    // One question and no other box: what failed, why, the fix, the choice.
    EXPECT_EQ(dialogs.rfind("--question Unable to update the Tolvarine Game Launcher\n\n"
                            "The version installed before is whole and can be played.\n\n"
                            "Cause: could not download ",
                            0),
              0u)
        << dialogs;
    EXPECT_TRUE(Has(dialogs, ": HTTP status 404\nWhat to do: The download service ")) << dialogs;
    EXPECT_FALSE(Has(dialogs, "--warning")) << dialogs;
    // The failed update must not have mixed any of 2.0 into the installed folder.
    EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
    EXPECT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core 1.0\n");
    // The two phrases differ, so a line logged in the first case cannot pass for the second.
    EXPECT_TRUE(Has(ReadFile(UpdaterLog()),
                    c.played ? "chose to play the installed version" : "chose to quit"));
  }
}

TEST_F(PlayInstalledTest, KDialogAsksTheSameQuestion) {
  PublishBrokenCore2();
  fs::remove(Zenity());
  const std::string kdialog = root_ + "/fakebin/kdialog";
  // Records its arguments, one a line, and answers "Quit".
  WriteFile(kdialog, "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done >> \"$0.args\"\nexit 1\n");
  chmod(kdialog.c_str(), 0755);
  // With only the fake folder on the PATH, a real zenity on the machine cannot be picked instead.
  env_.Set("PATH", root_ + "/fakebin");

  const Outcome outcome = Start();

  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  const std::string args = ReadFile(kdialog + ".args");
  EXPECT_TRUE(Has(args,
                  "--yes-label=Play the installed version\n--no-label=Quit\n--yesno=<qt>"
                  "Unable to update the Tolvarine Game Launcher<br><br>The version installed "
                  "before is whole and can be played."))
      << args << Describe(outcome);
  EXPECT_FALSE(Has(args, "--sorry")) << args;
}

// A zenity that cannot open the display ends as a Cancel would: it stops
// neither the update nor, as a question, the start.
TEST_F(PlayInstalledTest, AZenityWithoutADisplayIsNoCancelAndNoAnswer) {
  // Status 1 is also what the fake gives for Cancel and for "Quit", so the status alone cannot
  // tell this failure from an answer.
  WriteFile(Zenity(),
            "#!/bin/sh\necho \"(zenity:1): Gtk-WARNING **: cannot open display: :97\" >&2\n"
            "exit 1\n");
  const std::string core = PublishCore2("Sample launcher core 2.0\n");
  const Outcome updated = Start();
  EXPECT_EQ(updated.status, 0) << Describe(updated);
  EXPECT_FALSE(Has(updated.err, "The update was cancelled.")) << Describe(updated);
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "2.0");

  // 2.0 is now installed, so a further failure needs a newer version; the same folder is published
  // again as 3.0 with a new README.
  const std::string content = "Sample launcher core 3.0\n";
  WriteFile(core + "/README.txt", content);
  ASSERT_TRUE(Publish("launcher-core", "3.0", core));
  for (const std::string& object : ObjectPaths(content)) fs::remove(Service() + object);
  const Outcome failed = Start();
  EXPECT_EQ(failed.status, 0) << Describe(failed);
  EXPECT_TRUE(Has(failed.out, "Tolvarine sample launcher core")) << Describe(failed);
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "Nobody to ask: playing the installed version.\n"));
}

TEST_F(PlayInstalledTest, ARequiredReleaseOnlyInformsAndEndsTheStart) {
  PublishBrokenCore2({"--required"});
  // The answer would be "play", so a question asked by mistake would run the core and fail the
  // test.
  WriteFile(Zenity() + ".answer", "0");

  const Outcome outcome = Start();

  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  EXPECT_FALSE(Has(outcome.out, "Tolvarine sample launcher core")) << Describe(outcome);
  const std::string dialogs = Dialogs();
  EXPECT_EQ(dialogs.rfind("--warning Unable to update the Tolvarine Game Launcher\n\nRelease 2.0 "
                          "is required: the installed version cannot be played until it is "
                          "installed.\n\nCause: could not download ",
                          0),
            0u)
      << dialogs;
  EXPECT_FALSE(Has(dialogs, "--question")) << dialogs;
}

TEST_F(PlayInstalledTest, WithNobodyToAskTheInstalledVersionIsPlayed) {
  PublishBrokenCore2();
  // The fake zenity stays on the PATH; only the display is missing.
  env_.Unset("DISPLAY");

  const Outcome outcome = Start();

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "Tolvarine sample launcher core")) << Describe(outcome);
  // The text still reaches standard error and the log says why it played.
  EXPECT_TRUE(Has(outcome.err, "The version installed before is whole")) << outcome.err;
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "Nobody to ask: playing the installed version.\n"));
}

TEST_F(PlayInstalledTest, CancelStopsTheUpdateAndTheNextStartFinishesIt) {
  // A large file that stalls, and a small one that arrives whole.
  // Bytes that do not compress, so that the download is as large.
  std::string large(3 << 20, '\0');
  // A fixed seed gives the same bytes, and so the same object names, in each run. Unsigned
  // arithmetic wraps at 32 bits, and the top byte is taken because the low bits repeat soon: the
  // first state is 3554416254, giving byte 211.
  std::uint32_t state = 12345;
  for (char& c : large) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  // Must be written before PublishCore2, which publishes the folder as it finds it.
  WriteFile(root_ + "/release/core-2.0/large.bin", large);
  PublishCore2("Sample launcher core 2.0\n");
  // Each stored form stalls after 65536 bytes, so whichever one is fetched, the transfer is still
  // open when Cancel arrives.
  for (const std::string& object : ObjectPaths(large)) {
    server_.Serve(object, Reply::StallAfter(ReadFile(Service() + object), 64 << 10,
                                            std::chrono::milliseconds(60000)));
  }
  WriteFile(Zenity() + ".cancel", "");

  const Outcome cancelled = Start();

  EXPECT_EQ(cancelled.status, 1) << Describe(cancelled);
  EXPECT_TRUE(Has(cancelled.err, "The update was cancelled.\n")) << Describe(cancelled);
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "The update was cancelled.\n"));
  EXPECT_FALSE(Has(cancelled.out, "Tolvarine sample launcher core")) << Describe(cancelled);
  // The window showed the figures the player saw before cancelling.
  EXPECT_TRUE(Has(ReadFile(Zenity() + ".progress"), " MB of 3.0 MB"))
      << ReadFile(Zenity() + ".progress");
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core 1.0\n");
  EXPECT_FALSE(fs::exists(LauncherDir() + "/large.bin"));
  // A recorded dialog contains "--" in its kind and its separator, so this rules out a question as
  // well as a warning.
  EXPECT_FALSE(Has(Dialogs(), "--")) << Dialogs();

  // With the marker left in place the next start would be cancelled too.
  fs::remove(Zenity() + ".cancel");
  for (const std::string& object : ObjectPaths(large))
    server_.Serve(object, Reply::Body(ReadFile(Service() + object)));
  const Outcome finished = Start();

  EXPECT_EQ(finished.status, 0) << Describe(finished);
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "2.0");
  EXPECT_EQ(ReadFile(LauncherDir() + "/large.bin"), large);
  EXPECT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core 2.0\n");
}

TEST_F(PlayInstalledTest, AFailedBootstrapUpdateRunsTheInstalledCore) {
  const std::string bootstrap = root_ + "/release/bootstrap";
  // Reports the version it is published under, the running one with ".1" added, and otherwise
  // prints a line that would betray that it was run.
  const std::string script = "#!/bin/sh\n[ \"$1\" = --version ] && { echo " +
                             std::string(velkor::settings::BuildConfig.version) +
                             ".1; exit 0; }\necho new bootstrap\n";
  WriteFile(bootstrap + "/bin/tolvarine", script);
  WriteFile(bootstrap + "/bin/tolvarine-updater", "#!/bin/sh\nexit 0\n");
  for (const char* program : {"/bin/tolvarine", "/bin/tolvarine-updater"})
    chmod((bootstrap + program).c_str(), 0755);
  ASSERT_TRUE(Publish("launcher-bootstrap",
                      std::string(velkor::settings::BuildConfig.version) + ".1", bootstrap));
  // Only the main program's object is removed; the updater's can still be downloaded.
  for (const std::string& object : ObjectPaths(script)) fs::remove(Service() + object);
  // A bundle of its own, which may update itself.
  WriteFile(root_ + "/bundle/.tolvarine-bundle", "");

  const Outcome outcome = Start();

  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.out, "Tolvarine sample launcher core")) << Describe(outcome);
  EXPECT_FALSE(Has(outcome.out, "new bootstrap")) << Describe(outcome);
  // The core itself is up to date, so the failure goes to the log and the player is not asked.
  EXPECT_EQ(Dialogs(), "");
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "Running the installed launcher with this bootstrap.\n"));
}

}  // namespace
