// Several hosts of one service against the real programs: the bootstrap
// and the updater built with a test release key (and the keyless build), a
// loopback HTTPS origin published with the real publisher, a second HTTPS
// server standing for a mirror or a cache, and listeners that accept and
// drop every connection standing for hosts that are down.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bootstrap/entry_test_support.h"
#include "net/sha1.h"
#include "testing/https_server.h"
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
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TcpListener;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

const char kProductId[] = "7c2d0e4f6a8b1c3d5e7f9a0b2c4d6e8f0a1b3c5d";
const std::string kCoreBanner = "Tolvarine sample launcher core\n";
const std::string kKeyless = fs::path(TOLVARINE_BOOTSTRAP).parent_path().string();

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// A host that is down: its listener accepts and drops every connection.
std::string DeadHost(const TcpListener& listener, const std::string& prefix) {
  return "https://127.0.0.1:" + std::to_string(listener.port()) + prefix;
}

class ServiceHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(velkor::entry_test::BecomeSubreaper());
    origin_ = new HttpsServer();
    mirror_ = new HttpsServer();
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete mirror_;
  }

  void SetUp() override {
    static int tests = 0;
    root_ = RealPath(dir_.path());
    prefix_ = "/hosts-" + std::to_string(++tests);
    fs::create_directories(Service());
    origin_->ServeFolder(prefix_, Service());
    work_ = root_ + "/work";
    velkor::entry_test::LaySampleReleases(root_ + "/release");
    velkor::entry_test::UsePlayerFolders(env_, root_,
                                         velkor::testing::TrustedCertificateAuthority().ca_file());
    UseHosts({Base()});
    UseBundle(SIGNED_BUNDLE_BIN);
  }

  std::string Release(const std::string& name) const { return root_ + "/release/" + name; }
  std::string Service() const { return root_ + "/service"; }
  std::string Base() const { return origin_->url(prefix_); }
  static std::string ManifestPath() {
    return std::string("/v1/products/launcher/") + kProductId + "/linux.json";
  }
  std::string ManifestFile() const { return Service() + ManifestPath(); }
  std::string LauncherDir() const { return work_ + "/launcher"; }
  std::string BootstrapLog() const { return root_ + "/data/tolvarine/nativelog.txt"; }
  std::string UpdaterLog() const { return root_ + "/data/tolvarine/nativeupdaterlog.txt"; }
  std::string StateFile() const { return work_ + "/accepted_releases.json"; }
  // Signature documents the origin was asked for: one per run of a program.
  int OriginRuns() const { return origin_->RequestCount(prefix_ + ManifestPath() + ".sig"); }

  // The release manifest on each of `bases`, in that order.
  void UseHosts(const std::vector<std::string>& bases) {
    std::string list;
    for (const std::string& base : bases) list += (list.empty() ? "" : ",") + base + ManifestPath();
    env_.Set("TOLVARINE_MANIFEST_URL", list);
  }

  void Publish(const std::string& component, const std::string& version, const std::string& from,
               std::vector<std::string> options = {"--signing-key", TEST_RELEASE_KEY_FIRST}) {
    if (std::find(options.begin(), options.end(), "--product-id") == options.end())
      options.insert(options.end(), {"--product-id", kProductId});
    std::string problem;
    ASSERT_TRUE(
        velkor::entry_test::Publish(Service(), Base(), component, version, from, problem, options))
        << problem;
  }

  // Core 1.0 and the runtime, signed unless `options` say otherwise.
  void PublishFirstRelease(std::vector<std::string> options = {"--signing-key",
                                                               TEST_RELEASE_KEY_FIRST}) {
    ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "1.0", Release("core-1.0"), options));
    ASSERT_NO_FATAL_FAILURE(Publish("jre-x64", "17", Release("runtime"), options));
  }

  // The service as it is now, served by the mirror under `prefix`.
  void Snapshot(const std::string& prefix) {
    const std::string copy = root_ + "/snapshot" + prefix;
    fs::create_directories(copy);
    fs::copy(Service(), copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    mirror_->ServeFolder(prefix, copy);
  }

  void UseBundle(const std::string& bin) { velkor::entry_test::InstallBundle(bin, root_); }

  Outcome Start() {
    return RunProgram({root_ + "/bundle/bin/tolvarine", "--workDir", work_}, env_, root_,
                      root_ + "/run");
  }

  void ExpectInstalls(const std::string& version) {
    const Outcome outcome = Start();
    ASSERT_EQ(outcome.status, 0) << Describe(outcome);
    ASSERT_TRUE(outcome.detached.empty()) << Describe(outcome);
    ASSERT_TRUE(Has(outcome.out, kCoreBanner)) << Describe(outcome);
    ASSERT_EQ(ReadFile(LauncherDir() + "/.version"), version);
    ASSERT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core " + version + "\n");
  }

  // A start that updates nothing: the installed `version` runs.
  void ExpectKeeps(const std::string& version) {
    const Outcome outcome = Start();
    EXPECT_EQ(outcome.status, 0) << Describe(outcome);
    EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
    EXPECT_TRUE(Has(outcome.out, kCoreBanner)) << Describe(outcome);
    EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), version);
    EXPECT_FALSE(Has(ReadFile(BootstrapLog()), "We should change launcher-core"));
  }

  static HttpsServer* origin_;
  static HttpsServer* mirror_;
  TempDir dir_;
  std::string root_;
  std::string prefix_;
  std::string work_;
  Environment env_;
};

HttpsServer* ServiceHostsTest::origin_ = nullptr;
HttpsServer* ServiceHostsTest::mirror_ = nullptr;

// Every host of a service shares one accepted sequence: a host that still
// serves an older validly signed release cannot take a player back, and of
// several hosts the newest document wins.
TEST_F(ServiceHostsTest, AnotherHostServingAnOlderSignedReleaseIsRefused) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  ASSERT_NO_FATAL_FAILURE(Snapshot(prefix_ + "-old"));
  ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "2.0", Release("core-2.0")));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("2.0"));
  const std::string state = ReadFile(StateFile());

  UseHosts({mirror_->url(prefix_ + "-old")});
  ASSERT_NO_FATAL_FAILURE(ExpectKeeps("2.0"));
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()),
                  "\nThe release manifest is older than the one already accepted (sequence 2 < "
                  "3).\n"));
  EXPECT_EQ(ReadFile(StateFile()), state);

  UseHosts({mirror_->url(prefix_ + "-old"), Base()});
  ASSERT_NO_FATAL_FAILURE(ExpectKeeps("2.0"));
  const std::string log = ReadFile(BootstrapLog());
  EXPECT_TRUE(Has(log, "The release manifest is signed (sequence 3, ")) << log;
  EXPECT_FALSE(Has(log, "older than")) << log;
}

// The signed path names product and channel: the document of another
// channel or product served at this path is refused, and the state of this
// path is not touched.
TEST_F(ServiceHostsTest, DocumentOfAnotherChannelOrProductIsRefused) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  const std::string state = ReadFile(StateFile());
  const std::string manifest = ReadFile(ManifestFile());
  const std::string signature = ReadFile(ManifestFile() + ".sig");
  const std::string other_product = std::string(40, 'e');
  const std::string beta_path = std::string("v1/products/launcher/") +
                                velkor::net::sha1(std::string("launcher_linux_beta")) +
                                "/linux.json";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string path;  // where that release manifest is published
  };
  const Case cases[] = {
      {"another channel", {"--channel", "beta"}, beta_path},
      {"another product",
       {"--product-id", other_product},
       "v1/products/launcher/" + other_product + "/linux.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--signing-key", TEST_RELEASE_KEY_FIRST};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "2.0", Release("core-2.0"), options));
    const std::string published = Service() + "/" + c.path;
    ASSERT_TRUE(fs::exists(published + ".sig")) << published;
    WriteFile(ManifestFile(), ReadFile(published));
    WriteFile(ManifestFile() + ".sig", ReadFile(published + ".sig"));

    ASSERT_NO_FATAL_FAILURE(ExpectKeeps("1.0"));
    EXPECT_TRUE(Has(ReadFile(BootstrapLog()), "\nThe release manifest's signature is for " +
                                                  c.path + ", not for " + ManifestPath().substr(1) +
                                                  ".\n"))
        << ReadFile(BootstrapLog());
    EXPECT_EQ(ReadFile(StateFile()), state);
    WriteFile(ManifestFile(), manifest);
    WriteFile(ManifestFile() + ".sig", signature);
  }
}

// A cache that refreshed one of the channel's two files and not the other:
// the signature document leads to the manifest it was made for by its
// digest, so the player gets the older consistent release or the newer
// one, never a mismatch.
TEST_F(ServiceHostsTest, ACacheHoldingAMismatchedPairGivesOneReleaseOrTheOther) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  const std::string old_manifest = ReadFile(ManifestFile());
  const std::string old_signature = ReadFile(ManifestFile() + ".sig");
  ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "2.0", Release("core-2.0")));
  const std::string new_manifest = ReadFile(ManifestFile());
  const std::string new_signature = ReadFile(ManifestFile() + ".sig");
  const auto serve = [&](const std::string& signature, const std::string& manifest) {
    WriteFile(ManifestFile() + ".sig", signature);
    WriteFile(ManifestFile(), manifest);
  };
  const auto no_mismatch = [&] {
    for (const std::string& log : {ReadFile(BootstrapLog()), ReadFile(UpdaterLog())})
      EXPECT_FALSE(Has(log, "does not match its signature")) << log;
  };

  // A fresh install from the old document and the new manifest: the old
  // release, whole.
  serve(old_signature, new_manifest);
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  no_mismatch();
  ASSERT_NO_FATAL_FAILURE(ExpectKeeps("1.0"));
  no_mismatch();

  // The new document and the old manifest: the new release.
  serve(new_signature, old_manifest);
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("2.0"));
  no_mismatch();
}

// Three hosts: the first down, the second serving a corrupted object, the
// third complete. The install succeeds; each fault is logged once per run;
// the host that is down costs one connection attempt per run, not one per
// file.
TEST_F(ServiceHostsTest, InstallsPastADeadHostAndACorruptedObject) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  const std::string readme = velkor::net::sha1(std::string("Sample launcher core 1.0\n"));
  mirror_->ServeFolder(prefix_, Service());
  for (const std::string& object : {readme, readme + ".lzma"})
    mirror_->Serve(prefix_ + "/objects/" + object, Reply::Body("not the bytes of the object"));
  TcpListener dead;
  UseHosts({DeadHost(dead, prefix_), mirror_->url(prefix_), Base()});

  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));

  const std::string dead_line = "The download service at " + DeadHost(dead, prefix_) + " failed: ";
  const std::string mirror_line = "The download service at " + mirror_->url(prefix_) + " failed: ";
  const std::string updater = ReadFile(UpdaterLog());
  EXPECT_EQ(Count(updater, dead_line), 1u) << updater;
  EXPECT_EQ(Count(updater, mirror_line), 1u) << updater;
  EXPECT_TRUE(Has(
      updater, mirror_line + "could not download " + mirror_->url(prefix_) + "/objects/" + readme))
      << updater;
  // Once in each run of either program, however many files there were.
  EXPECT_EQ(static_cast<int>(Count(ReadFile(BootstrapLog()) + updater, dead_line)), OriginRuns());
  EXPECT_LE(dead.ConnectionCount(), OriginRuns());
  // The mirror was the first live host: it served all the rest.
  EXPECT_EQ(origin_->RequestCount(prefix_ + "/objects/" + readme), 1);
  EXPECT_EQ(mirror_->RequestCount(prefix_ + "/objects/" + readme), 1);
}

// With every host down nothing changes and the installed core runs.
TEST_F(ServiceHostsTest, AllHostsDownLeaveTheInstalledCoreRunning) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  const std::string state = ReadFile(StateFile());
  ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "2.0", Release("core-2.0")));
  TcpListener first, second;
  UseHosts({DeadHost(first, prefix_), DeadHost(second, prefix_)});

  ASSERT_NO_FATAL_FAILURE(ExpectKeeps("1.0"));
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()), "\nCould not get manifest from brevin backend.\n"));
  EXPECT_EQ(ReadFile(StateFile()), state);
  // One run (nothing to update, so no updater), one attempt at each host.
  EXPECT_EQ(first.ConnectionCount(), 1);
  EXPECT_EQ(second.ConnectionCount(), 1);
}

// A keyless build takes the first host that answers, and fetches every file
// from it although the manifests name the publisher's base.
TEST_F(ServiceHostsTest, KeylessBuildWithTwoHostsTheFirstDown) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease({}));
  UseBundle(kKeyless);
  TcpListener dead;
  mirror_->ServeFolder(prefix_, Service());
  UseHosts({DeadHost(dead, prefix_), mirror_->url(prefix_)});

  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  const int runs = mirror_->RequestCount(prefix_ + ManifestPath());
  EXPECT_LE(dead.ConnectionCount(), runs);
  for (const auto& request : origin_->Requests())
    EXPECT_NE(request.path.rfind(prefix_ + "/", 0), 0u) << request.path;
  EXPECT_EQ(Count(ReadFile(UpdaterLog()),
                  "The download service at " + DeadHost(dead, prefix_) + " failed: "),
            1u);
}

// The bootstraps already installed read a service published this way (a
// signature document with path, base and mirrors, manifests also kept by
// their digest) as before: what is new lies where they never look.
// TOLVARINE_OLD_BUNDLE_BIN names the bin folder of a bundle built from an
// earlier commit to run it with; without it, the keyless build of this tree
// stands in, which reads the same formats by the same rules.
TEST_F(ServiceHostsTest, AnInstalledBootstrapOfTodaysFormatUpdatesFromThisService) {
  const char* old_bundle = getenv("TOLVARINE_OLD_BUNDLE_BIN");
  const std::vector<std::string> options = {"--signing-key", TEST_RELEASE_KEY_FIRST, "--mirror",
                                            mirror_->url(prefix_)};
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease(options));
  UseBundle(old_bundle != nullptr ? old_bundle : kKeyless);
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "2.0", Release("core-2.0"), options));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("2.0"));
  EXPECT_EQ(origin_->RequestCount(prefix_ + ManifestPath() + ".sig"), 0);
}

}  // namespace

// A host that takes the connection and never answers (a hung cache, or one
// that means harm) is listed beside a live one: the signature documents are
// fetched from both at once, but the one that answers does not wait for the
// silent one the whole manifest deadline, which the release manifest and
// everything after it need too; nor does a keyless build, which asks them in
// turn.
TEST_F(ServiceHostsTest, AHostThatNeverAnswersDoesNotTakeTheWholeDeadline) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  // Connections wait in the backlog of a listener that never accepts them.
  const velkor::testing::SilentListener silent;
  const std::string silent_base = "https://127.0.0.1:" + std::to_string(silent.port()) + prefix_;
  env_.Set("TOLVARINE_MANIFEST_DEADLINE_SECONDS", "4");
  for (const auto& hosts : {std::vector<std::string>{Base(), silent_base},
                            std::vector<std::string>{silent_base, Base()}}) {
    SCOPED_TRACE(hosts.front());
    fs::remove_all(work_);
    UseHosts(hosts);
    ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  }
  // The keyless build asks them in order: the silent one first gets its
  // share of the deadline, not all of it.
  UseBundle(kKeyless);
  fs::remove_all(work_);
  UseHosts({silent_base, Base()});
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
}
