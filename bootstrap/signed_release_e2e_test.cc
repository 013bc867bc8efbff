// Signed releases against the real programs: the bootstrap and the updater
// built with test release keys (and, for what older bootstraps do, the
// keyless build), a loopback HTTPS service published with the real
// publisher, and attacks made on what the service serves.

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/entry_test_support.h"
#include "brevin/release_signature.h"
#include "net/sha1.h"
#include "net/sha256.h"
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
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

const char kProductId[] = "5e1f0a2b9d47e3a5c0f7b1d4e2a96c3b5f8d1077";
const std::string kCoreBanner = "Tolvarine sample launcher core\n";
const std::string kKeyless = fs::path(TOLVARINE_BOOTSTRAP).parent_path().string();

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  return Json::writeString(builder, value) + "\n";
}

class SignedReleaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(velkor::entry_test::BecomeSubreaper());
    server_ = new HttpsServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    static int tests = 0;
    root_ = RealPath(dir_.path());
    prefix_ = "/signed-" + std::to_string(++tests);
    fs::create_directories(Service());
    server_->ServeFolder(prefix_, Service());
    work_ = root_ + "/work";

    velkor::entry_test::LaySampleReleases(root_ + "/release");

    velkor::entry_test::UsePlayerFolders(env_, root_,
                                         velkor::testing::TrustedCertificateAuthority().ca_file());
    env_.Set("TOLVARINE_MANIFEST_URL", ManifestUrl());
  }

  std::string Release(const std::string& name) const { return root_ + "/release/" + name; }
  std::string Service() const { return root_ + "/service"; }
  std::string ManifestPath() const {
    return std::string("/v1/products/launcher/") + kProductId + "/linux.json";
  }
  std::string ManifestFile() const { return Service() + ManifestPath(); }
  std::string ManifestUrl() const { return server_->url(prefix_ + ManifestPath()); }
  // Where the publisher keeps the manifest `text` by its digest.
  std::string ByDigestFile(const std::string& text) const {
    return Service() + "/releases/" + velkor::net::sha256(text) + ".json";
  }
  std::string LauncherDir() const { return work_ + "/launcher"; }
  std::string BootstrapLog() const { return root_ + "/data/tolvarine/nativelog.txt"; }
  std::string UpdaterLog() const { return root_ + "/data/tolvarine/nativeupdaterlog.txt"; }
  std::string StateFile() const { return work_ + "/accepted_releases.json"; }

  // Runs the publisher with `arguments` against this test's service.
  void RunPublisher(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TOLVARINE_PUBLISH);
    const Outcome outcome = RunProgram(arguments, Environment(), "", root_ + "/publish");
    ASSERT_EQ(outcome.status, 0) << Describe(outcome);
  }

  // Publishes a release, signed with each of `keys` (PEM files), with the
  // publisher's `options`.
  void Publish(const std::string& component, const std::string& version, const std::string& from,
               const std::vector<std::string>& keys, const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {
        "--service",     Service(), "--base-url",   server_->url(prefix_),
        "--component",   component, "--version",    version,
        "--from",        from,      "--product-id", kProductId,
        "--lzma-preset", "0"};
    for (const std::string& key : keys) {
      arguments.push_back("--signing-key");
      arguments.push_back(key);
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(RunPublisher(arguments));
  }

  void Resign(const std::string& key, const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"resign",     "--service",           Service(),
                                          "--base-url", server_->url(prefix_), "--product-id",
                                          kProductId,   "--signing-key",       key};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(RunPublisher(arguments));
  }

  // A signature document of the manifest's current bytes made by the test,
  // for what the publisher never writes (an old expiry, a reused sequence).
  void Sign(std::uint64_t sequence, std::int64_t expires_at, const std::string& key) {
    const std::string manifest = ReadFile(ManifestFile());
    velkor::brevin::signed_release release;
    release.manifest_sha256 = velkor::net::sha256(manifest);
    release.manifest_size = manifest.size();
    release.sequence = sequence;
    release.expires_at = expires_at;
    release.expires = velkor::brevin::format_utc_time(expires_at);
    release.path = ManifestPath().substr(1);
    release.base = server_->url(prefix_);
    std::string document;
    ASSERT_TRUE(velkor::brevin::make_release_signature(release, {ReadFile(key)}, document));
    WriteFile(ManifestFile() + ".sig", document);
  }

  std::uint64_t AcceptedSequence() const {
    const Json::Value state = ParseJson(ReadFile(StateFile()));
    return state[ManifestPath().substr(1)]["sequence"].asUInt64();
  }

  // The bundle's two programs from the build folder `bin`.
  void UseBundle(const std::string& bin) { velkor::entry_test::InstallBundle(bin, root_); }

  Outcome Start() {
    return RunProgram({root_ + "/bundle/bin/tolvarine", "--workDir", work_}, env_, root_,
                      root_ + "/run");
  }

  // A first start that installs what the service offers; `version` of the
  // core is then in place and ran.
  void ExpectInstalls(const std::string& version) {
    const Outcome outcome = Start();
    ASSERT_EQ(outcome.status, 0) << Describe(outcome);
    // The relaunch replaced the process: nothing else ran.
    ASSERT_TRUE(outcome.detached.empty()) << Describe(outcome);
    ASSERT_TRUE(Has(outcome.out, kCoreBanner)) << Describe(outcome);
    ASSERT_EQ(ReadFile(LauncherDir() + "/.version"), version);
    ASSERT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core " + version + "\n");
  }

  // Core 1.0 and the runtime, signed with the first key, installed by the
  // build that knows only that key.
  void InstallSigned() {
    ASSERT_NO_FATAL_FAILURE(
        Publish("launcher-core", "1.0", Release("core-1.0"), {TEST_RELEASE_KEY_FIRST}));
    ASSERT_NO_FATAL_FAILURE(Publish("jre-x64", "17", Release("runtime"), {TEST_RELEASE_KEY_FIRST}));
    UseBundle(SIGNED_BUNDLE_BIN);
    ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  }

  // Publishes core 2.0 with its component manifest changed by `change` and
  // listed, with that manifest's digests, in a release manifest signed anew.
  void ServeChangedCore(const std::function<void(Json::Value&)>& change) {
    ASSERT_NO_FATAL_FAILURE(
        Publish("launcher-core", "2.0", Release("core-2.0"), {TEST_RELEASE_KEY_FIRST}));
    Json::Value document = ParseJson(ReadFile(ManifestFile()));
    Json::Value* entry = nullptr;
    for (Json::Value& release : document["launcher-core"])
      if (release["version"]["name"] == "2.0") entry = &release["manifest"];
    ASSERT_NE(entry, nullptr);
    const std::string url = (*entry)["url"].asString();
    Json::Value component =
        ParseJson(ReadFile(Service() + url.substr(server_->url(prefix_).size())));
    ASSERT_NO_FATAL_FAILURE(change(component));
    const std::string changed = JsonText(component);
    WriteFile(Service() + "/manifests/changed.json", changed);
    (*entry)["url"] = server_->url(prefix_ + "/manifests/changed.json");
    (*entry)["sha1"] = velkor::net::sha1(changed);
    (*entry)["sha256"] = velkor::net::sha256(changed);
    (*entry)["size"] = Json::UInt64(changed.size());
    WriteFile(ManifestFile(), JsonText(document));
    ASSERT_NO_FATAL_FAILURE(Sign(AcceptedSequence() + 1, Now() + 3600, TEST_RELEASE_KEY_FIRST));
  }

  int ObjectRequests() const {
    int count = 0;
    for (const auto& request : server_->Requests())
      count += request.path.rfind(prefix_ + "/objects/", 0) == 0 ? 1 : 0;
    return count;
  }
  int SignatureRequests() const { return server_->RequestCount(prefix_ + ManifestPath() + ".sig"); }
  int ComponentManifestRequests() const {
    int count = 0;
    for (const auto& request : server_->Requests())
      count += request.path.rfind(prefix_ + "/manifests/", 0) == 0 ? 1 : 0;
    return count;
  }

  static HttpsServer* server_;
  TempDir dir_;
  std::string root_;
  std::string prefix_;
  std::string work_;
  Environment env_;
};

HttpsServer* SignedReleaseTest::server_ = nullptr;

// The bootstraps already installed know nothing of signatures: they read a
// signed service as before (the signature is a file beside the manifest,
// the new members are ones they ignore), and never ask for the signature.
TEST_F(SignedReleaseTest, KeylessBuildReadsUnsignedAndSignedServicesAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "1.0", Release("core-1.0"), {}));
  ASSERT_NO_FATAL_FAILURE(Publish("jre-x64", "17", Release("runtime"), {}));
  UseBundle(kKeyless);
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()),
                  "Releases are not signature-checked: this build has no release keys.\n"));
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()),
                  "Releases are not signature-checked: this build has no release keys.\n"));

  ASSERT_NO_FATAL_FAILURE(
      Publish("launcher-core", "2.0", Release("core-2.0"), {TEST_RELEASE_KEY_FIRST}));
  ASSERT_TRUE(fs::exists(ManifestFile() + ".sig"));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("2.0"));
  EXPECT_EQ(SignatureRequests(), 0);
  EXPECT_FALSE(fs::exists(StateFile()));
}

TEST_F(SignedReleaseTest, SignedBuildInstallsUpdatesAndRecordsTheAcceptedSequence) {
  ASSERT_NO_FATAL_FAILURE(InstallSigned());
  const std::uint64_t installed = AcceptedSequence();
  EXPECT_EQ(installed, 2u);  // one signature per release published
  const std::string log = ReadFile(BootstrapLog());
  EXPECT_TRUE(Has(log, "The release manifest is signed (sequence 2, expires ")) << log;
  EXPECT_FALSE(Has(log, "not signature-checked"));

  // The same document again, as every start reads it: nothing to do.
  const int manifests = ComponentManifestRequests();
  const Outcome again = Start();
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_TRUE(again.detached.empty()) << Describe(again);
  EXPECT_TRUE(Has(again.out, kCoreBanner));
  EXPECT_EQ(ComponentManifestRequests(), manifests);

  ASSERT_NO_FATAL_FAILURE(
      Publish("launcher-core", "2.0", Release("core-2.0"), {TEST_RELEASE_KEY_FIRST}));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("2.0"));
  EXPECT_EQ(AcceptedSequence(), installed + 1);
}

// Each attack on what the service serves: the release is refused as an
// unreachable service would be, the reason is one log line, nothing is
// updated and the installed core runs.
TEST_F(SignedReleaseTest, RefusedReleasesLeaveTheInstalledCoreRunning) {
  // The pair of the first publication, for the replay.
  ASSERT_NO_FATAL_FAILURE(
      Publish("launcher-core", "1.0", Release("core-1.0"), {TEST_RELEASE_KEY_FIRST}));
  const std::string old_manifest = ReadFile(ManifestFile());
  const std::string old_signature = ReadFile(ManifestFile() + ".sig");
  ASSERT_NO_FATAL_FAILURE(Publish("jre-x64", "17", Release("runtime"), {TEST_RELEASE_KEY_FIRST}));
  UseBundle(SIGNED_BUNDLE_BIN);
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));
  const std::uint64_t accepted = AcceptedSequence();
  const std::string accepted_state = ReadFile(StateFile());

  // Core 2.0, validly signed: each case spoils it in its own way.
  ASSERT_NO_FATAL_FAILURE(
      Publish("launcher-core", "2.0", Release("core-2.0"), {TEST_RELEASE_KEY_FIRST}));
  const std::string pending_manifest = ReadFile(ManifestFile());
  const std::string pending_signature = ReadFile(ManifestFile() + ".sig");
  const auto edit_core_2 = [&](const std::function<void(Json::Value&)>& change) {
    Json::Value document = ParseJson(pending_manifest);
    for (Json::Value& release : document["launcher-core"])
      if (release["version"]["name"] == "2.0") change(release["manifest"]);
    WriteFile(ManifestFile(), JsonText(document));
    Sign(accepted + 1, Now() + 3600, TEST_RELEASE_KEY_FIRST);
  };
  const std::string digests =
      "The release manifest lists launcher-core 2.0 without both the SHA-1 and the SHA-256 of "
      "its component manifest.";
  struct Case {
    const char* name;
    std::function<void()> attack;
    std::string reason;  // the log line, or its beginning
  };
  const Case cases[] = {
      {"tampered manifest byte",
       [&] {
         // At every name the manifest is served under.
         std::string text = pending_manifest;
         text.replace(text.find("\"2.0\""), 5, "\"2.9\"");
         WriteFile(ManifestFile(), text);
         WriteFile(ByDigestFile(pending_manifest), text);
       },
       "The release manifest does not match its signature (SHA-256 or size differs)."},
      {"tampered signature document byte",
       [&] {
         std::string text = pending_signature;
         const std::size_t at = text.find("\"sig\":\"") + 12;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         WriteFile(ManifestFile() + ".sig", text);
       },
       "The release manifest's signature is not valid."},
      {"wrong key", [&] { Resign(TEST_RELEASE_KEY_STRANGER, {"--new-key"}); },
       "The release manifest is not signed by a known key."},
      {"missing signature", [&] { fs::remove(ManifestFile() + ".sig"); },
       "The release manifest's signature could not be downloaded."},
      {"replayed older sequence",
       [&] {
         WriteFile(ManifestFile(), old_manifest);
         WriteFile(ManifestFile() + ".sig", old_signature);
       },
       "The release manifest is older than the one already accepted (sequence 1 < " +
           std::to_string(accepted) + ")."},
      {"same sequence, other bytes", [&] { Sign(accepted, Now() + 3600, TEST_RELEASE_KEY_FIRST); },
       "The release manifest differs from the one already accepted with the same sequence (" +
           std::to_string(accepted) + ")."},
      {"expired document", [&] { Sign(accepted + 1, Now() - 60, TEST_RELEASE_KEY_FIRST); },
       "The release manifest's signature expired at "},
      {"empty component sha1", [&] { edit_core_2([](Json::Value& m) { m["sha1"] = ""; }); },
       digests},
      {"absent component sha1",
       [&] { edit_core_2([](Json::Value& m) { m.removeMember("sha1"); }); }, digests},
      {"absent component sha256",
       [&] { edit_core_2([](Json::Value& m) { m.removeMember("sha256"); }); }, digests},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ManifestFile(), pending_manifest);
    WriteFile(ByDigestFile(pending_manifest), pending_manifest);
    WriteFile(ManifestFile() + ".sig", pending_signature);
    WriteFile(StateFile(), accepted_state);
    c.attack();
    const int manifests = ComponentManifestRequests();

    const Outcome outcome = Start();

    EXPECT_EQ(outcome.status, 0) << Describe(outcome);
    EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
    EXPECT_TRUE(Has(outcome.out, kCoreBanner)) << Describe(outcome);
    EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
    EXPECT_EQ(ComponentManifestRequests(), manifests);
    const std::string log = ReadFile(BootstrapLog());
    EXPECT_TRUE(Has(log, "\n" + c.reason)) << log;
    EXPECT_FALSE(Has(log, "We should change launcher-core")) << log;
    EXPECT_EQ(ReadFile(StateFile()), accepted_state);
  }
}

// The component manifest names, for a file of core 2.0, a SHA-256 other
// than that of the bytes the service sends, whose SHA-1 is right; the
// signed release manifest covers that component manifest. The updater
// refuses the file and nothing is installed.

TEST_F(SignedReleaseTest, FileWhoseSha256DiffersAlthoughItsSha1MatchesIsNotInstalled) {
  ASSERT_NO_FATAL_FAILURE(InstallSigned());
  ASSERT_NO_FATAL_FAILURE(ServeChangedCore([](Json::Value& component) {
    Json::Value& raw = component["files"]["README.txt"]["downloads"]["raw"];
    ASSERT_EQ(raw["sha1"].asString(), velkor::net::sha1("Sample launcher core 2.0\n"));
    raw["sha256"] = velkor::net::sha256("not the bytes the service sends");
  }));

  const Outcome outcome = Start();

  // Release 1.0 is whole, and nobody can be asked: it is played.
  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
  EXPECT_TRUE(Has(outcome.err, "CheckSHA256 failed to self-finish\n")) << Describe(outcome);
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "Nobody to ask: playing the installed version.\n"));
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()), "Some downloads failed, update will not proceed.\n"));
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core 1.0\n");
}

// Everything else a build with keys installs is covered through SHA-256: a
// component manifest with a file whose download names only its SHA-1 is
// refused whole, before any of its files is fetched.
TEST_F(SignedReleaseTest, ComponentManifestWithADownloadWithoutSha256IsRefused) {
  ASSERT_NO_FATAL_FAILURE(InstallSigned());
  ASSERT_NO_FATAL_FAILURE(ServeChangedCore([](Json::Value& component) {
    component["files"]["README.txt"]["downloads"]["raw"].removeMember("sha256");
  }));
  const int objects_before = ObjectRequests();

  const Outcome outcome = Start();

  // Release 1.0 is whole, and nobody can be asked: it is played.
  EXPECT_EQ(outcome.status, 0) << Describe(outcome);
  EXPECT_TRUE(Has(ReadFile(UpdaterLog()),
                  "The component manifest lists README.txt without the SHA-256 of each of its "
                  "downloads: it is refused.\n"))
      << ReadFile(UpdaterLog());
  EXPECT_EQ(ObjectRequests(), objects_before);
  EXPECT_EQ(ReadFile(LauncherDir() + "/.version"), "1.0");
  EXPECT_EQ(ReadFile(LauncherDir() + "/README.txt"), "Sample launcher core 1.0\n");
}

// A folder at the state file's name made every save fail, so the record was
// never kept again: it goes aside, and the record is written, readable by
// the player alone although the start's umask lets the group read and write.
TEST_F(SignedReleaseTest, AFolderAtTheStateFileIsMovedAsideAndTheRecordWrittenPrivate) {
  WriteFile(StateFile() + "/planted.txt", "kept");
  const mode_t previous = umask(002);
  InstallSigned();
  umask(previous);
  if (HasFatalFailure()) return;
  struct stat st {};
  ASSERT_EQ(lstat(StateFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AcceptedSequence(), 2u);
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(work_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("accepted_releases.json.", 0) == 0) aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0] + "/planted.txt"), "kept");
  EXPECT_TRUE(Has(ReadFile(BootstrapLog()),
                  StateFile() + " was not a file: moved aside to " + aside[0] + "\n"));
}

// Key rotation: a bootstrap built with the old and the new key accepts a
// release signed by either, so the publisher can move to the new key once
// such bootstraps are out.
TEST_F(SignedReleaseTest, BuildWithTwoKeysAcceptsEither) {
  ASSERT_NO_FATAL_FAILURE(
      Publish("launcher-core", "1.0", Release("core-1.0"), {TEST_RELEASE_KEY_FIRST}));
  ASSERT_NO_FATAL_FAILURE(Publish("jre-x64", "17", Release("runtime"), {TEST_RELEASE_KEY_FIRST}));
  UseBundle(ROTATED_BUNDLE_BIN);
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("1.0"));

  ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "2.0", Release("core-2.0"),
                                  {TEST_RELEASE_KEY_SECOND}, {"--new-key"}));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalls("2.0"));

  // The build that knows only the old key refuses the new one's signature.
  UseBundle(SIGNED_BUNDLE_BIN);
  fs::remove_all(work_);
  const Outcome outcome = Start();
  EXPECT_EQ(outcome.status, 1) << Describe(outcome);
  EXPECT_TRUE(
      Has(ReadFile(BootstrapLog()), "The release manifest is not signed by a known key.\n"));
}

// With nothing installed a refused release leaves nothing to run: the
// player is told that the update failed, and why. A service that does not
// answer at all is no refusal: the player is told it could not be reached.
TEST_F(SignedReleaseTest, FirstStartWithARefusedReleaseSaysTheUpdateFailed) {
  ASSERT_NO_FATAL_FAILURE(
      Publish("launcher-core", "1.0", Release("core-1.0"), {TEST_RELEASE_KEY_STRANGER}));
  const std::string stranger_signature = ReadFile(ManifestFile() + ".sig");
  UseBundle(SIGNED_BUNDLE_BIN);
  const std::string failed = "Tolvarine Launcher: Unable to update the Tolvarine Native Launcher";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string box;       // its beginning
    std::string fix = "";  // a part of its fix line
  };
  const Case cases[] = {
      {"unknown key", [] {},
       failed + "\n\nCause: The release manifest is not signed by a known key.\nWhat to do: The "
                "release is not signed by a key this program trusts"},
      {"missing signature", [&] { fs::remove(ManifestFile() + ".sig"); },
       failed + "\n\nCause: The release manifest's signature could not be downloaded.\nWhat to "
                "do: The service did not send the release's signature (could not download "},
      {"expired signature", [&] { Sign(1, Now() - 60, TEST_RELEASE_KEY_FIRST); },
       failed + "\n\nCause: The release manifest's signature expired at ",
       "\nWhat to do: Check this computer's date and time: it says "},
      {"unreachable service",
       [&] {
         env_.Set("TOLVARINE_MANIFEST_URL",
                  "https://127.0.0.1:" + std::to_string(velkor::testing::UnusedLoopbackPort()) +
                      ManifestPath());
       },
       "Tolvarine Launcher: Unable to download Tolvarine: the download service could not be "
       "reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ManifestFile() + ".sig", stranger_signature);
    c.prepare();

    const Outcome outcome = Start();

    EXPECT_EQ(outcome.status, 1) << Describe(outcome);
    EXPECT_TRUE(outcome.detached.empty()) << Describe(outcome);
    EXPECT_TRUE(Has(outcome.err, c.box)) << Describe(outcome);
    EXPECT_TRUE(Has(outcome.err, c.fix)) << Describe(outcome);
    EXPECT_FALSE(fs::exists(LauncherDir() + "/.version"));
    EXPECT_FALSE(Has(outcome.err, "is not present or failed to load"));
  }
}

}  // namespace
