// The update run against releases published by the real tolvarine-publish
// into a folder that the loopback HTTPS server serves.

#include "brevin/update_run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "brevin/applied_progress.h"
#include "brevin/manifest.h"
#include "brevin/release_manifest.h"
#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/net.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "testing/file_watch.h"
#include "testing/fresh_process.h"
#include "testing/http2_server.h"
#include "testing/https_server.h"
#include "testing/privileges.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace velkor::brevin {
namespace {

namespace fs = std::filesystem;
using filesystem::path;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

const char kProductId[] = "0123456789abcdef0123456789abcdef01234567";

void WriteFileWithMode(const std::string& name, const std::string& content, mode_t mode) {
  WriteFile(name, content);
  ASSERT_EQ(chmod(name.c_str(), mode), 0) << name;
}

void Link(const std::string& target, const std::string& name) {
  fs::create_directories(fs::path(name).parent_path());
  ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
}

// Bytes that LZMA cannot shrink, so that only the raw source is published.
std::string Incompressible(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

manifest Inspect(const std::string& folder) {
  filesystem::posix_filesystem fs;
  std::error_code ec;
  return manifest::fromInspectedFolder(fs, path::fromUnixyPath(folder), ec);
}

// Whether the inspected folder holds exactly what `wanted` describes.
void ExpectFolderIs(const std::string& folder, const manifest& wanted) {
  SCOPED_TRACE(folder);
  const manifest actual = Inspect(folder);
  ASSERT_TRUE(actual.valid);
  EXPECT_EQ(actual.directories, wanted.directories);
  ASSERT_EQ(actual.files.size(), wanted.files.size());
  for (const auto& [p, e] : wanted.files) {
    SCOPED_TRACE(p.toUnixyPath());
    ASSERT_EQ(actual.files.count(p), 1u);
    EXPECT_EQ(actual.files.at(p).sha1, e.sha1);
    EXPECT_EQ(actual.files.at(p).executable, e.executable);
    EXPECT_EQ(actual.files.at(p).size, e.size);
  }
  ASSERT_EQ(actual.links.size(), wanted.links.size());
  for (const auto& [p, e] : wanted.links) {
    SCOPED_TRACE(p.toUnixyPath());
    ASSERT_EQ(actual.links.count(p), 1u);
    EXPECT_EQ(actual.links.at(p).target, e.target);
  }
}

// As the programs run an update: "OK" on the standard output once every
// change is applied.
deployment_options SayingOk() {
  deployment_options options;
  options.applied = [] { std::cout << "OK\n" << std::flush; };
  return options;
}

int RunPublisher(const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> copies(args);
  std::string program = TOLVARINE_PUBLISH;
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The update run of a test that must switch users, in a fresh process (the
// run starts threads, which a forked copy of this one may not): the manifest
// URL, its SHA-1 and SHA-256, the target, the staging folder, the folder for
// the log and the standard streams, and the authority to trust.
int UpdateInFreshProcess(const std::vector<std::string>& args) {
  if (args.size() != 7) return 2;
  const std::string& work = args[5];
  setenv("CURL_CA_BUNDLE", args[6].c_str(), 1);
  const int out = open((work + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) return 2;
  net::initialize();
  filesystem::LogFile log(path::fromUnixyPath(work + "/log.txt"), false, false);
  const UpdateEntry entry{"1.0", args[0], args[1], args[2]};
  return brevinUpdate(entry, path::fromUnixyPath(args[3]), path::fromUnixyPath(args[4]), log,
                      nullptr, nullptr, SayingOk())
             ? 0
             : 1;
}
[[maybe_unused]] const bool kUpdateChild =
    velkor::testing::RegisterFreshChild("update", &UpdateInFreshProcess);

// What the two callbacks reported, in order. The download progress arrives
// on the engine's threads, one report at a time and all before the phase
// ends, so the two never write at once.
struct Event {
  std::string status;  // empty for a progress value
  double progress = 0;
};

struct RunResult {
  bool ok = false;
  std::string log;    // without the byte-order mark
  std::string out;    // standard output
  std::string cause;  // the first failure recorded in the run
  std::string fix;    // its fix, when the failure point gave one
  std::vector<Event> events;

  std::vector<std::string> statuses() const {
    std::vector<std::string> texts;
    for (const Event& e : events)
      if (!e.status.empty()) texts.push_back(e.status);
    return texts;
  }
  // The progress values reported after status `status` and before the next.
  std::vector<double> progress_after(const std::string& status) const {
    std::vector<double> values;
    bool inside = false;
    for (const Event& e : events) {
      if (!e.status.empty())
        inside = e.status == status;
      else if (inside)
        values.push_back(e.progress);
    }
    return values;
  }
};

// The downloads' progress: from 5, never going down, and at 85 when the
// step ends (before "Updating..." where the run goes on).
void ExpectDownloadProgressRisesTo85(const std::vector<double>& values) {
  ASSERT_FALSE(values.empty());
  EXPECT_GE(values.front(), 5);
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]) << i;
  EXPECT_DOUBLE_EQ(values.back(), 85);
}

// One loopback HTTPS server for the suite; each test publishes into a
// service folder of its own, served below a prefix of its own.
class UpdateRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net::initialize();
    server_ = new velkor::testing::HttpsServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    static int tests = 0;
    prefix_ = "/service-" + std::to_string(++tests);
    server_->ServeFolder(prefix_, service());
  }

  std::string service() const { return temp_ / "service"; }
  std::string target() const { return temp_ / "target"; }
  std::string staging() const { return temp_ / "tmp/BrevinStaging"; }
  std::string base_url() const { return server_->url(prefix_); }
  // The URL path on the server of a service URL.
  std::string url_path(const std::string& url) const { return url.substr(server_->url("").size()); }

  // Publishes `from` as `version` of the launcher core and returns its entry.
  UpdateEntry Publish(const std::string& version, const std::string& from) {
    const std::string output = temp_ / "publish.out";
    const int status = RunPublisher(
        {"--service", service(), "--base-url", base_url(), "--component", "launcher-core",
         "--version", version, "--from", from, "--product-id", kProductId},
        output);
    EXPECT_EQ(status, 0) << ReadFile(output);
    filesystem::posix_filesystem fs;
    std::error_code ec;
    const release_manifest releases = release_manifest::fromBrevinManifestFile(
        fs, path::fromUnixyPath(service() + "/v1/products/launcher/" + kProductId + "/linux.json"),
        ec);
    EXPECT_TRUE(releases.valid);
    UpdateEntry entry;
    for (const release& r : releases.componentsByName.at("launcher-core").releases) {
      if (r.version == version)
        entry = {r.version, r.manifestSource.url, r.manifestSource.sha1, r.manifestSource.sha256};
    }
    EXPECT_FALSE(entry.manifestUrl.empty());
    return entry;
  }

  // The component manifest as the service publishes it.
  manifest Published(const UpdateEntry& entry) const {
    const manifest m = manifest::fromBrevinManifestContents(
        ReadFile(service() + url_path(entry.manifestUrl).substr(prefix_.size())));
    EXPECT_TRUE(m.valid);
    return m;
  }

  // The URL of the first (smallest) source of the file `name` of a release.
  std::string SourceUrl(const UpdateEntry& entry, const std::string& name) const {
    const manifest m = Published(entry);
    return m.sources.at(m.files.at(path::fromUnixyPath(name)).sha1).begin()->url;
  }

  // Runs `body` with a fresh log, the callbacks recorded and the standard
  // streams captured.
  template <typename Body>
  RunResult Record(Body body) {
    RunResult result;
    const std::string log_file = temp_ / ("log-" + std::to_string(++runs_) + ".txt");
    {
      filesystem::LogFile log(path::fromUnixyPath(log_file), false, false);
      failure_sink failures;
      scoped_failure_sink installed(failures);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      result.ok = body(
          log,
          [&](double value) {
            result.events.push_back({"", value});
          },
          [&](const std::string& text) {
            result.events.push_back({text, 0});
          });
      result.out = ::testing::internal::GetCapturedStdout();
      stderr_ = ::testing::internal::GetCapturedStderr();
      if (failures.first()) result.cause = failures.first()->cause;
      if (failures.first()) result.fix = failures.first()->fix;
    }
    const std::string text = ReadFile(log_file);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    result.log = text.substr(3);
    return result;
  }

  RunResult Update(const UpdateEntry& entry) {
    return Record(
        [&](filesystem::LogFile& log, progress_callback progress, status_callback status) {
          return brevinUpdate(entry, path::fromUnixyPath(target()), path::fromUnixyPath(staging()),
                              log, progress, status, SayingOk());
        });
  }

  int ObjectRequests() const {
    int count = 0;
    for (const velkor::testing::RecordedRequest& request : server_->Requests())
      count += request.path.rfind(prefix_ + "/objects/", 0) == 0;
    return count;
  }

  static velkor::testing::HttpsServer* server_;
  TempDir temp_;
  std::string prefix_;
  std::string stderr_;
  int runs_ = 0;
};

velkor::testing::HttpsServer* UpdateRunTest::server_ = nullptr;

const std::vector<std::string> kStatuses = {
    "Downloading manifest...", "Inspecting current version and preparing for update...",
    "Downloading update files...", "Updating...", "Cleaning up..."};

TEST_F(UpdateRunTest, InstallsAndUpdatesToExactlyThePublishedContent) {
  const std::string v1 = temp_ / "v1", v2 = temp_ / "v2";
  const std::string tool1(30000, 'x'), tool2(30000, 'y');
  WriteFileWithMode(v1 + "/bin/tool", tool1, 0755);
  WriteFile(v1 + "/lib/a.txt", "a");
  WriteFile(v1 + "/lib/old.txt", "old");
  WriteFileWithMode(v1 + "/run.sh", "#!/bin/sh\n", 0644);
  WriteFile(v1 + "/cfg", "config");
  WriteFile(v1 + "/doc/readme", "readme");
  WriteFile(v1 + "/empty", "");
  fs::create_directories(v1 + "/cache");
  Link("lib", v1 + "/current");

  WriteFileWithMode(v2 + "/bin/tool", tool2, 0755);        // changed
  WriteFile(v2 + "/lib/a.txt", "a");                       // unchanged
  WriteFile(v2 + "/lib/new.txt", "new");                   // added; lib/old.txt removed
  WriteFile(v2 + "/lib/twin1", "twin");                    // two files of one content
  WriteFile(v2 + "/lib/twin2", "twin");                    //
  WriteFileWithMode(v2 + "/run.sh", "#!/bin/sh\n", 0755);  // re-permissioned
  Link("lib/a.txt", v2 + "/cfg");                          // a file becomes a link
  WriteFile(v2 + "/doc", "doc is a file now");             // a directory becomes a file
  WriteFile(v2 + "/empty", "");
  Link("bin", v2 + "/current");  // another target; cache/ removed

  const UpdateEntry first = Publish("1.0", v1);
  RunResult install = Update(first);
  ASSERT_TRUE(install.ok) << install.log << stderr_;
  EXPECT_EQ(install.out, "OK\n");
  EXPECT_EQ(install.statuses(), kStatuses);
  ExpectFolderIs(target(), Published(first));
  EXPECT_FALSE(fs::exists(staging()));
  // The compressible tool came as its LZMA stream.
  const std::string tool1_object = prefix_ + "/objects/" + net::SHA1::from_string(tool1);
  EXPECT_EQ(server_->RequestCount(tool1_object + ".lzma"), 1);
  EXPECT_EQ(server_->RequestCount(tool1_object), 0);

  // Nothing to do: nothing is downloaded, the staging folder comes and goes.
  const int objects_before = ObjectRequests();
  RunResult again = Update(first);
  ASSERT_TRUE(again.ok) << again.log;
  EXPECT_EQ(again.out, "OK\n");
  EXPECT_EQ(again.log, "Target path: " + target() + "\nStaging path: " + staging() + "\n");
  EXPECT_EQ(ObjectRequests(), objects_before);
  EXPECT_FALSE(fs::exists(staging()));

  const UpdateEntry second = Publish("2.0", v2);
  RunResult update = Update(second);
  ASSERT_TRUE(update.ok) << update.log << stderr_;
  EXPECT_EQ(update.out, "OK\n");
  ExpectFolderIs(target(), Published(second));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(fs::exists(fs::path(staging()).parent_path()));
  const std::string t = target() + "/", s = staging() + "/";
  for (const std::string& line :
       {"DeleteFile(" + t + "doc/readme)\n", "Rmdir(" + t + "doc)\n", "Rmdir(" + t + "cache)\n",
        "CopyFile(" + s + net::SHA1::from_string(tool2) + ", " + t + "bin/tool, executable)\n",
        "CopyFile(" + s + net::SHA1::from_string("doc is a file now") + ", " + t + "doc)\n",
        "DeleteFile(" + t + "cfg)\n", "Mklink(" + t + "cfg, lib/a.txt)\n",
        "SetPermissions(" + t + "run.sh, executable)\n"}) {
    EXPECT_THAT(update.log, HasSubstr(line));
  }
  EXPECT_LT(update.log.find("Rmdir(" + t + "doc)\n"), update.log.find(", " + t + "doc)\n"));
  // Unchanged contents are not fetched again, whatever their permissions.
  EXPECT_EQ(server_->RequestCount(prefix_ + "/objects/" + net::SHA1::from_string("#!/bin/sh\n")),
            1);
  EXPECT_EQ(server_->RequestCount(prefix_ + "/objects/" + net::SHA1::from_string("a")), 1);
  EXPECT_EQ(server_->RequestCount(prefix_ + "/objects/" + net::SHA1::from_string("twin")), 2);
}

// What the publisher makes the bootstrap takes: a changed program comes as
// its patch against the installed release, byte-exact.
TEST_F(UpdateRunTest, ChangedFilesComeAsThePublishedPatches) {
  const std::string v1 = temp_ / "v1", v2 = temp_ / "v2";
  const std::string tool1 = Incompressible(300000, 1);
  std::string tool2 = tool1;
  tool2.replace(5000, 100, Incompressible(100, 2));
  tool2.insert(200000, Incompressible(3000, 3));
  WriteFileWithMode(v1 + "/bin/tool", tool1, 0755);
  WriteFileWithMode(v2 + "/bin/tool", tool2, 0755);
  const UpdateEntry first = Publish("1.0", v1);
  ASSERT_TRUE(Update(first).ok);
  const UpdateEntry second = Publish("2.0", v2);
  const manifest published = Published(second);
  const std::string sha1 = net::SHA1::from_string(tool2);
  ASSERT_EQ(published.patches.count(sha1), 1u);
  const patch_entry& patch = published.patches.at(sha1).front();

  const int objects_before = ObjectRequests();
  RunResult update = Update(second);
  ASSERT_TRUE(update.ok) << update.log << stderr_;
  EXPECT_EQ(ReadFile(target() + "/bin/tool"), tool2);
  EXPECT_EQ(server_->RequestCount(url_path(patch.url)), 1);
  EXPECT_EQ(server_->RequestCount(prefix_ + "/objects/" + sha1), 0);
  EXPECT_EQ(ObjectRequests(), objects_before + 1);
  EXPECT_LT(patch.size * 50, tool2.size());
}

TEST_F(UpdateRunTest, FailedDownloadStopsTheRunBeforeAnythingIsApplied) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "first");
  WriteFile(from + "/b.txt", "second");
  WriteFile(from + "/c.txt", "third");
  const UpdateEntry entry = Publish("1.0", from);
  const std::string a = SourceUrl(entry, "a.txt"), b = SourceUrl(entry, "b.txt"),
                    c = SourceUrl(entry, "c.txt");
  server_->Serve(url_path(b), Reply::Body("gone", 404));
  WriteFile(target() + "/old.txt", "installed");
  const manifest before = Inspect(target());

  RunResult run = Update(entry);
  EXPECT_FALSE(run.ok);
  for (const std::string& url : {a, b, c}) EXPECT_EQ(server_->RequestCount(url_path(url)), 1);
  EXPECT_THAT(run.log, HasSubstr("Staging path: " + staging() + "\nDownload of " + b +
                                 " failed.\nCause: HTTP status 404\n"
                                 "Some downloads failed, update will not proceed.\n"));
  EXPECT_EQ(run.log.find("Download of "), run.log.rfind("Download of "));
  EXPECT_EQ(run.cause, "could not download " + b + ": HTTP status 404");
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.statuses(), ElementsAre(kStatuses[0], kStatuses[1], kStatuses[2]));
  ExpectFolderIs(target(), before);
  // What did arrive stays in the staging folder for the next attempt.
  EXPECT_EQ(ReadFile(staging() + "/" + net::SHA1::from_string("third")), "third");
}

// A file whose SHA-1 is right but whose SHA-256 is not (as a made SHA-1
// collision would be) is a failed download: a chain checking only the SHA-1
// would install it. The component manifest names another SHA-256 for the
// raw file, or for the LZMA stream, than what the service sends.
TEST_F(UpdateRunTest, Sha256MismatchFailsTheDownloadAlthoughTheSha1Matches) {
  const std::string from = temp_ / "from";
  const std::string raw_only = Incompressible(5000, 1), compressible(20000, 'z');
  WriteFile(from + "/raw", raw_only);
  WriteFile(from + "/packed", compressible);
  const UpdateEntry published = Publish("1.0", from);
  const std::string text =
      ReadFile(service() + url_path(published.manifestUrl).substr(prefix_.size()));
  const manifest m = Published(published);
  const std::string raw_sha256 = m.files.at(path::fromUnixyPath("raw")).sha256;
  const auto& packed_sources = m.sources.at(net::SHA1::from_string(compressible));
  ASSERT_EQ(packed_sources.begin()->compression, compression_type_t::lzma);
  const std::string lzma_sha256 = packed_sources.begin()->sha256;
  ASSERT_EQ(raw_sha256, net::SHA256::from_string(raw_only));
  ASSERT_FALSE(lzma_sha256.empty());

  for (const std::string& genuine : {raw_sha256, lzma_sha256}) {
    SCOPED_TRACE(genuine == raw_sha256 ? "raw file" : "lzma stream");
    std::string tampered = text;
    const std::size_t at = tampered.find(genuine);
    ASSERT_NE(at, std::string::npos);
    tampered.replace(at, 64, net::SHA256::from_string("not these bytes"));
    server_->Serve(prefix_ + "/tampered.json", Reply::Body(tampered));
    const UpdateEntry entry{"1.0", base_url() + "/tampered.json", net::SHA1::from_string(tampered),
                            net::SHA256::from_string(tampered)};
    fs::remove_all(target());
    fs::remove_all(staging());
    RunResult run = Update(entry);
    EXPECT_FALSE(run.ok);
    EXPECT_THAT(run.log, HasSubstr("Some downloads failed, update will not proceed.\n"));
    EXPECT_THAT(stderr_, HasSubstr("CheckSHA256 failed to self-finish\n"));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Inspect(target()).files.empty());
  }
  // The genuine manifest installs both.
  fs::remove_all(staging());
  RunResult run = Update(published);
  ASSERT_TRUE(run.ok) << run.log << stderr_;
  ExpectFolderIs(target(), m);
}

// In a build that trusts its releases through SHA-256, a manifest with one
// download that names only its SHA-1 is refused whole, before any file is
// fetched; without that trust it installs as before.
TEST_F(UpdateRunTest, AManifestWithADownloadWithoutSha256IsRefusedWhenItMustHaveOne) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/raw", Incompressible(5000, 1));
  WriteFile(from + "/packed", std::string(20000, 'z'));
  const UpdateEntry published = Publish("1.0", from);
  Json::Value document;
  std::istringstream(
      ReadFile(service() + url_path(published.manifestUrl).substr(prefix_.size()))) >>
      document;
  ASSERT_TRUE(document["files"]["packed"]["downloads"].isMember("lzma"));
  for (const char* source : {"raw", "lzma"}) {
    SCOPED_TRACE(source);
    Json::Value stripped = document;
    const char* file = std::string(source) == "lzma" ? "packed" : "raw";
    stripped["files"][file]["downloads"][source].removeMember("sha256");
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), stripped);
    server_->Serve(prefix_ + "/stripped.json", Reply::Body(text));
    const UpdateEntry entry{"1.0", base_url() + "/stripped.json", net::SHA1::from_string(text),
                            net::SHA256::from_string(text)};
    fs::remove_all(target());
    const int objects = ObjectRequests();
    deployment_options options;
    options.require_sha256 = true;
    RunResult run =
        Record([&](filesystem::LogFile& log, progress_callback progress, status_callback status) {
          return brevinUpdate(entry, path::fromUnixyPath(target()), path::fromUnixyPath(staging()),
                              log, progress, status, options);
        });
    EXPECT_FALSE(run.ok);
    EXPECT_THAT(run.log, HasSubstr(std::string("The component manifest lists ") + file +
                                   " without the SHA-256 of each of its downloads: it is "
                                   "refused.\n"));
    EXPECT_EQ(run.cause, std::string("the component manifest lists ") + file +
                             " without the SHA-256 of each of its downloads");
    EXPECT_EQ(ObjectRequests(), objects);
    EXPECT_FALSE(fs::exists(target()));

    RunResult keyless = Update(entry);
    ASSERT_TRUE(keyless.ok) << keyless.log;
    EXPECT_EQ(ReadFile(target() + "/raw"), ReadFile(from + "/raw"));
  }
}

// A component folder moved to another disk and linked: updated where the link
// leads, the new tree made beside that folder, the link kept.
TEST_F(UpdateRunTest, ALinkedComponentIsUpdatedWhereTheLinkLeads) {
  const std::string v1 = temp_ / "v1", v2 = temp_ / "v2", disk = temp_ / "disk";
  WriteFile(v1 + "/a.txt", "a");
  WriteFile(v1 + "/old.txt", "old");
  WriteFile(v2 + "/a.txt", "a2");
  WriteFileWithMode(v2 + "/bin/tool", "#!/bin/sh\n", 0755);
  fs::create_directories(disk + "/runtime");
  ASSERT_EQ(chmod(disk.c_str(), 0755), 0);
  ASSERT_EQ(chmod((disk + "/runtime").c_str(), 0755), 0);
  Link("disk/runtime", target());
  for (const char* version : {"1.0", "2.0"}) {
    SCOPED_TRACE(version);
    const UpdateEntry entry = Publish(version, version == std::string("1.0") ? v1 : v2);
    RunResult run = Update(entry);
    ASSERT_TRUE(run.ok) << run.log;
    EXPECT_THAT(run.log, HasSubstr("The component folder \"" + target() + "\" links to \"" + disk +
                                   "/runtime\": it is updated there.\n"));
    ASSERT_TRUE(fs::is_symlink(target()));
    EXPECT_EQ(fs::read_symlink(target()), "disk/runtime");
    ExpectFolderIs(disk + "/runtime", Published(entry));
    std::vector<std::string> beside_target;
    for (const auto& entry : fs::directory_iterator(disk))
      beside_target.push_back(entry.path().filename().string());
    EXPECT_THAT(beside_target, ElementsAre("runtime"));
    EXPECT_FALSE(fs::exists(target() + ".new"));
  }
}

// A component folder that is a mount point is changed in place, and the log
// says so once.
TEST_F(UpdateRunTest, AMountPointIsUpdatedInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::create_directories(target());
  if (system(("mount -t tmpfs -o size=1m,mode=0755 tmpfs " + target() + " 2>/dev/null").c_str()) !=
      0)
    GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  struct Unmount {
    std::string folder;
    ~Unmount() { (void)!system(("umount " + folder).c_str()); }
  } unmount{target()};
  const std::string v1 = temp_ / "v1", v2 = temp_ / "v2";
  WriteFile(v1 + "/a.txt", "a");
  WriteFile(v1 + "/old/file.txt", "old");
  WriteFile(v2 + "/a.txt", "a2");
  WriteFileWithMode(v2 + "/bin/tool", "#!/bin/sh\n", 0755);
  const std::string line = target() + " is a mount point, which cannot be switched";
  for (const char* version : {"1.0", "2.0"}) {
    SCOPED_TRACE(version);
    const UpdateEntry entry = Publish(version, version == std::string("1.0") ? v1 : v2);
    RunResult run = Update(entry);
    ASSERT_TRUE(run.ok) << run.log;
    ExpectFolderIs(target(), Published(entry));
    EXPECT_NE(run.log.find(line), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(line), run.log.rfind(line));
    EXPECT_FALSE(fs::exists(target() + ".new"));
    EXPECT_FALSE(fs::exists(target() + ".old"));
  }
}

// Another user (here root) left a new tree beside the player's component
// that the player cannot remove: it stays, and the update goes on in a tree
// of its own name.
TEST_F(UpdateRunTest, ANewTreeThePlayerCannotRemoveIsLeftAndTheUpdateGoesOn) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "new");
  const UpdateEntry entry = Publish("1.0", from);
  const std::string home = temp_ / "home", work = home + "/work";
  const std::string component = home + "/launcher", ca = temp_ / "ca.pem";
  WriteFile(component + "/a.txt", "old");
  WriteFile(component + ".new/stuck.txt", "root's");
  fs::create_directories(work);
  WriteFileWithMode(ca, ReadFile(velkor::testing::TrustedCertificateAuthority().ca_file()), 0644);
  const velkor::testing::TestUser player = velkor::testing::Nobody();
  for (const std::string& owned : {home, work, component, component + "/a.txt"})
    ASSERT_EQ(chown(owned.c_str(), player.uid, player.gid), 0);
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((component + ".new").c_str(), 0755), 0);

  const int result =
      velkor::testing::RunFreshChildAs(player, "update",
                                       {entry.manifestUrl, entry.manifestSha1, entry.manifestSha256,
                                        component, work + "/BrevinStaging", work, ca});
  const std::string log = ReadFile(work + "/log.txt");
  ASSERT_EQ(result, 0) << log << ReadFile(work + "/stdout");
  EXPECT_THAT(log, HasSubstr("Could not remove the leftover " + component + ".new ("));
  EXPECT_EQ(ReadFile(component + "/a.txt"), "new");
  EXPECT_EQ(ReadFile(component + ".new/stuck.txt"), "root's");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(home)) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_THAT(beside, ElementsAre("launcher", "launcher.new", "work"));
}

// Many files at once with faults in some: every download is attempted once,
// the failures are logged in list order whatever order they ended in, and
// nothing is applied; without the faults the next run installs them all.
// Progress from the many transfers never goes down and ends at 85.
TEST_F(UpdateRunTest, ConcurrentDownloadsWithFaultsFailInListOrder) {
  const std::string from = temp_ / "from";
  constexpr int kFiles = 30;
  auto name = [](int i) { return std::string("f") + (i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) WriteFile(from + "/" + name(i), Incompressible(20000 + i, i));
  const UpdateEntry entry = Publish("1.0", from);
  std::vector<std::string> urls;
  for (int i = 0; i < kFiles; ++i) urls.push_back(SourceUrl(entry, name(i)));
  // In list (path) order; the slow one ends last, the first fault first.
  const std::vector<std::pair<int, Reply>> faults = {
      {4, Reply::StallAfter(std::string(20004, 'x'), 100, std::chrono::milliseconds(800))},
      {11, Reply::Body("gone", 404)},
      {19, Reply::DropAfter(std::string(20019, 'y'), 5000)},
      {26, Reply::Body(std::string(20026, 'z'))},  // fails its digest
  };
  for (const auto& [i, reply] : faults) server_->Serve(url_path(urls[i]), reply);
  const int connections_before = server_->ConnectionCount();

  RunResult run = Update(entry);
  EXPECT_FALSE(run.ok);
  for (const std::string& url : urls) EXPECT_EQ(server_->RequestCount(url_path(url)), 1) << url;
  // One line each with its cause, in list order; the first is the run's cause.
  std::size_t at = 0;
  for (const auto& [i, reply] : faults) {
    at = run.log.find("Download of " + urls[i] + " failed.\nCause: ", at);
    EXPECT_NE(at, std::string::npos) << urls[i] << "\n" << run.log;
  }
  EXPECT_THAT(run.log, HasSubstr("Some downloads failed, update will not proceed.\n"));
  EXPECT_EQ(run.cause.rfind("could not download " + urls[4] + ": ", 0), 0u) << run.cause;
  EXPECT_THAT(run.statuses(), ElementsAre(kStatuses[0], kStatuses[1], kStatuses[2]));
  ExpectDownloadProgressRisesTo85(run.progress_after(kStatuses[2]));
  EXPECT_TRUE(Inspect(target()).files.empty());
  EXPECT_GT(server_->ConnectionCount() - connections_before, 1);

  for (const auto& [i, reply] : faults)
    server_->Serve(url_path(urls[i]), Reply::Body(Incompressible(20000 + i, i)));
  RunResult again = Update(entry);
  ASSERT_TRUE(again.ok) << again.log << stderr_;
  EXPECT_EQ(again.statuses(), kStatuses);
  ExpectDownloadProgressRisesTo85(again.progress_after(kStatuses[2]));
  ExpectFolderIs(target(), Published(entry));
}

// The largest downloads start first (ties in list order), so that on a far
// link they do not run alone at the end; one transfer at a time shows the
// order at the server.
TEST_F(UpdateRunTest, DownloadsStartLargestFirst) {
  velkor::testing::ScopedEnv one("TOLVARINE_PARALLEL_DOWNLOADS", "1");
  const std::string from = temp_ / "from";
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a", 3000}, {"b", 50000}, {"c", 10}, {"d", 20000}, {"e", 50000}, {"f", 700}};
  for (std::size_t i = 0; i < files.size(); ++i)
    WriteFile(from + "/" + files[i].first, Incompressible(files[i].second, 100 + i));
  const UpdateEntry entry = Publish("1.0", from);
  std::map<std::string, std::string> name_of;  // request path to file name
  for (const auto& [name, size] : files) name_of[url_path(SourceUrl(entry, name))] = name;

  RunResult run = Update(entry);
  ASSERT_TRUE(run.ok) << run.log << stderr_;
  std::vector<std::string> order;
  for (const velkor::testing::RecordedRequest& request : server_->Requests())
    if (name_of.count(request.path) != 0) order.push_back(name_of[request.path]);
  EXPECT_THAT(order, ElementsAre("b", "e", "d", "a", "f", "c"));
  ExpectFolderIs(target(), Published(entry));
}

// A file that trickles in fails by the minimum rate instead of holding the
// run; the other files still arrive.
TEST_F(UpdateRunTest, TricklingFileFailsItsDownloadInsteadOfHanging) {
  velkor::testing::ScopedEnv bytes("TOLVARINE_MINIMUM_RATE_BYTES", "1000");
  velkor::testing::ScopedEnv seconds("TOLVARINE_MINIMUM_RATE_SECONDS", "1");
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "first");
  WriteFile(from + "/b.txt", "second");
  const UpdateEntry entry = Publish("1.0", from);
  const std::string b = SourceUrl(entry, "b.txt");
  server_->Serve(url_path(b), Reply::Chunked("second", 1, std::chrono::milliseconds(700)));

  const auto start = std::chrono::steady_clock::now();
  RunResult run = Update(entry);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(run.ok);
  EXPECT_THAT(run.log, HasSubstr("Download of " + b + " failed.\nCause: Operation too slow"));
  EXPECT_THAT(stderr_, HasSubstr("Operation too slow"));
  EXPECT_EQ(ReadFile(staging() + "/" + net::SHA1::from_string("first")), "first");
  EXPECT_FALSE(fs::exists(target() + "/a.txt"));
}

// A service that sends more than a manifest declares: endless bodies, a body
// announced too long, an LZMA stream that decodes to far more than its file
// (with honest digests) or whose header announces more. Each download fails
// without leaving its bytes in the staging folder; what passed stays.
TEST_F(UpdateRunTest, DeclaredSizesBoundWhatTheServiceMaySend) {
  const std::string from = temp_ / "from";
  const std::string zeros(16 << 20, '\0');
  WriteFile(from + "/ok.txt", "fine");
  WriteFile(from + "/bomb.bin", zeros);
  const UpdateEntry published = Publish("1.0", from);

  Json::Value document;
  {
    const std::string text =
        ReadFile(service() + url_path(published.manifestUrl).substr(prefix_.size()));
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(builder, in, &document, &errors)) << errors;
  }
  Json::Value& files = document["files"];
  // The bomb: honest digests and download size, a file declared 1000 bytes,
  // only the LZMA source to fetch.
  ASSERT_TRUE(files["bomb.bin"]["downloads"].isMember("lzma"));
  files["bomb.bin"]["downloads"]["raw"]["size"] = 1000;
  files["bomb.bin"]["downloads"]["raw"].removeMember("url");
  const std::string bomb_url = files["bomb.bin"]["downloads"]["lzma"]["url"].asString();
  // The same stream with its size in the header, for a file declared smaller
  // than that.
  std::string announcing = ReadFile(service() + url_path(bomb_url).substr(prefix_.size()));
  ASSERT_GT(announcing.size(), 13u);
  for (int i = 0; i < 8; ++i)
    announcing[5 + i] = static_cast<char>((std::uint64_t{zeros.size()} >> (8 * i)) & 0xff);
  server_->Serve(prefix_ + "/crafted/announcing", Reply::Body(announcing));
  files["announcing.bin"] = files["bomb.bin"];
  files["announcing.bin"]["downloads"]["raw"]["sha1"] = net::SHA1::from_string(zeros + "x");
  Json::Value& announcing_source = files["announcing.bin"]["downloads"]["lzma"];
  announcing_source["url"] = server_->url(prefix_ + "/crafted/announcing");
  announcing_source["sha1"] = net::SHA1::from_string(announcing);
  // Each of its own content, so that each has its own source.
  const auto raw_file = [&](const std::string& url_path, char content) {
    Json::Value entry;
    entry["type"] = "file";
    entry["downloads"]["raw"]["url"] = server_->url(url_path);
    entry["downloads"]["raw"]["sha1"] = net::SHA1::from_string(std::string(10, content));
    entry["downloads"]["raw"]["size"] = 10;
    return entry;
  };
  files["endless.bin"] = raw_file(prefix_ + "/crafted/endless", 'a');
  files["endless-chunks.bin"] = raw_file(prefix_ + "/crafted/endless-chunks", 'b');
  files["long.bin"] = raw_file(prefix_ + "/crafted/long", 'c');
  server_->Serve(prefix_ + "/crafted/endless", Reply::Endless(std::string(65536, 'x')));
  server_->Serve(prefix_ + "/crafted/endless-chunks", Reply::Endless("x"));
  server_->Serve(prefix_ + "/crafted/long", Reply::Body(std::string(1 << 20, 'x')));
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), document);
  server_->Serve(prefix_ + "/crafted/manifest.json", Reply::Body(text));
  const UpdateEntry entry{"1.0", server_->url(prefix_ + "/crafted/manifest.json"),
                          net::SHA1::from_string(text), ""};
  WriteFile(target() + "/old.txt", "installed");
  const manifest before = Inspect(target());

  RunResult run = Update(entry);
  EXPECT_FALSE(run.ok);
  for (const std::string& failed :
       {server_->url(prefix_ + "/crafted/endless"),
        server_->url(prefix_ + "/crafted/endless-chunks"), server_->url(prefix_ + "/crafted/long"),
        server_->url(prefix_ + "/crafted/announcing"), bomb_url}) {
    EXPECT_THAT(run.log, HasSubstr("Download of " + failed + " failed.\nCause: "));
  }
  EXPECT_THAT(stderr_, HasSubstr("More than the declared 1000 bytes arrived.\n"));
  EXPECT_THAT(stderr_, HasSubstr("The LZMA stream announces " + std::to_string(zeros.size()) +
                                 " bytes, more than the 1000 expected\n"));
  ExpectFolderIs(target(), before);
  // Only the file that passed is kept for the next run.
  EXPECT_EQ(velkor::testing::FolderEntries(staging()),
            std::set<std::string>{net::SHA1::from_string("fine")});
}

TEST_F(UpdateRunTest, ARerunReusesWhatTheFailedRunStaged) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "first");
  WriteFile(from + "/b.txt", "second");
  const UpdateEntry entry = Publish("1.0", from);
  const std::string a = SourceUrl(entry, "a.txt"), b = SourceUrl(entry, "b.txt");
  server_->Serve(url_path(b), Reply::Body("gone", 404));
  ASSERT_FALSE(Update(entry).ok);
  // A staged file that no longer has its digest is fetched again.
  WriteFile(staging() + "/" + net::SHA1::from_string("first"), "tampered");
  ASSERT_FALSE(Update(entry).ok);
  EXPECT_EQ(server_->RequestCount(url_path(a)), 2);

  server_->Serve(url_path(b), Reply::Body("second"));
  RunResult run = Update(entry);
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_EQ(server_->RequestCount(url_path(a)), 2);
  EXPECT_THAT(run.log, HasSubstr("Reusing staged " + net::SHA1::from_string("first") + "\n"));
  EXPECT_EQ(run.log.find("Reusing staged " + net::SHA1::from_string("second")), std::string::npos);
  ExpectFolderIs(target(), Published(entry));
}

// A new tree is put together while the downloads go on, but nothing of
// that shows: an update in place of the same release, which changes
// nothing before every download is checked, logs the same lines in the
// same order and reports the same statuses and progress once the downloads
// are done. The plan has long runs of copies, a file used twice, a mode
// change of a file shared with the old tree, deletions, new folders and a
// link that changes.
TEST_F(UpdateRunTest, ANewTreePutTogetherDuringTheDownloadsLogsAsAnUpdateInPlace) {
  const std::string v1 = temp_ / "v1", v2 = temp_ / "v2";
  for (int i = 0; i < 200; ++i) {
    const std::string name = "/d" + std::to_string(i % 5) + "/f" + std::to_string(i);
    const mode_t mode = i % 7 == 0 ? 0755 : 0644;
    WriteFileWithMode(v1 + name, "one " + std::to_string(i), mode);
    WriteFileWithMode(v2 + name, (i % 2 == 0 ? "two " : "one ") + std::to_string(i), mode);
    if (i < 100) WriteFile(v2 + "/fresh/g" + std::to_string(i), "fresh " + std::to_string(i));
  }
  WriteFile(v1 + "/gone/x", "x");
  WriteFile(v2 + "/fresh/twin1", "twin");
  WriteFile(v2 + "/fresh/twin2", "twin");
  WriteFileWithMode(v1 + "/run.sh", "#!/bin/sh\n", 0644);
  WriteFileWithMode(v2 + "/run.sh", "#!/bin/sh\n", 0755);
  Link("d0", v1 + "/current");
  Link("d1", v2 + "/current");
  const UpdateEntry first = Publish("1.0", v1), second = Publish("2.0", v2);

  std::map<bool, RunResult> updates;
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "new tree");
    const std::string home = temp_ / (in_place ? "p" : "n");
    const auto update = [&](const UpdateEntry& entry) {
      return Record([&](filesystem::LogFile& log, progress_callback progress,
                        status_callback status) {
        deployment_options options = SayingOk();
        options.in_place = in_place;
        return brevinUpdate(entry, path::fromUnixyPath(home + "/launcher"),
                            path::fromUnixyPath(home + "/staging"), log, progress, status, options);
      });
    };
    ASSERT_TRUE(update(first).ok);
    RunResult run = update(second);
    ASSERT_TRUE(run.ok) << run.log << stderr_;
    ExpectFolderIs(home + "/launcher", Published(second));
    EXPECT_FALSE(fs::exists(home + "/launcher.new"));
    EXPECT_FALSE(fs::exists(home + "/staging"));
    // One log for both: the folders' names in it differ by one letter.
    std::string& log = run.log;
    for (std::size_t at = log.find(home); at != std::string::npos; at = log.find(home, at))
      log.replace(at, home.size(), "HOME");
    updates[in_place] = run;
  }
  const RunResult &in_place = updates[true], &new_tree = updates[false];
  EXPECT_THAT(new_tree.log, HasSubstr("CopyFile(HOME/staging/" + net::SHA1::from_string("twin") +
                                      ", HOME/launcher/fresh/twin2)\n"));
  EXPECT_THAT(new_tree.log, HasSubstr("SetPermissions(HOME/launcher/run.sh, executable)\n"));
  EXPECT_EQ(new_tree.log, in_place.log);
  EXPECT_EQ(new_tree.out, "OK\n");
  EXPECT_EQ(new_tree.statuses(), in_place.statuses());
  for (const std::string& step : {kStatuses[3], kStatuses[4]})
    EXPECT_EQ(new_tree.progress_after(step), in_place.progress_after(step)) << step;
}

// Files that arrived are linked into the new tree while another download
// is still on its way; when that one fails, the tree goes, the folder is
// as it was and the staged files stay whole for the next run, which reuses
// them.
TEST_F(UpdateRunTest, ADownloadFailingAfterEarlyCopiesLeavesTheFolderAndTheStagedFiles) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "first");
  WriteFile(from + "/b.txt", "second");
  WriteFile(from + "/sub/c.txt", "third");
  const UpdateEntry entry = Publish("1.0", from);
  const std::string b = SourceUrl(entry, "b.txt");
  WriteFile(target() + "/old.txt", "installed");
  const manifest before = Inspect(target());

  // The failure waits until the others are in the new tree.
  bool linked_early = false;
  Reply late = Reply::Body("gone", 404);
  late.before = [&] {
    linked_early = velkor::testing::WaitUntil(
        [&] {
          return fs::exists(target() + ".new/a.txt") && fs::exists(target() + ".new/sub/c.txt");
        },
        std::chrono::minutes(1));
  };
  server_->Serve(url_path(b), late);
  RunResult run = Update(entry);
  EXPECT_FALSE(run.ok);
  EXPECT_TRUE(linked_early);
  EXPECT_THAT(run.log, HasSubstr("Download of " + b +
                                 " failed.\nCause: HTTP status 404\n"
                                 "Some downloads failed, update will not proceed.\n"));
  EXPECT_THAT(run.log, Not(HasSubstr("CopyFile(")));
  EXPECT_THAT(run.log, Not(HasSubstr("DeleteFile(")));
  ExpectFolderIs(target(), before);
  EXPECT_FALSE(fs::exists(target() + ".new"));
  for (const std::string content : {"first", "third"}) {
    const std::string staged = staging() + "/" + net::SHA1::from_string(content);
    EXPECT_EQ(ReadFile(staged), content);
    struct stat st {};
    ASSERT_EQ(lstat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << content;
  }

  server_->Serve(url_path(b), Reply::Body("second"));
  RunResult rerun = Update(entry);
  ASSERT_TRUE(rerun.ok) << rerun.log;
  for (const std::string content : {"first", "third"})
    EXPECT_THAT(rerun.log, HasSubstr("Reusing staged " + net::SHA1::from_string(content) + "\n"));
  ExpectFolderIs(target(), Published(entry));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UpdateRunTest, RefusesAStagingFolderThatIsALinkOrAnotherUsers) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "first");
  const UpdateEntry entry = Publish("1.0", from);
  const std::string elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(fs::path(staging()).parent_path());
  Link(elsewhere, staging());
  RunResult run = Update(entry);
  EXPECT_FALSE(run.ok);
  EXPECT_THAT(run.log, HasSubstr(staging() + " could not be created as a directory.\nError: "));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(target() + "/a.txt"));

  if (!velkor::testing::CanDropPrivileges()) return;
  fs::remove(staging());
  fs::create_directories(staging());
  const passwd* nobody = getpwnam("nobody");
  ASSERT_EQ(chown(staging().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  run = Update(entry);
  EXPECT_FALSE(run.ok);
  EXPECT_THAT(run.log, HasSubstr(" could not be created as a directory.\nError: " +
                                 std::generic_category().message(EPERM)));
}

TEST_F(UpdateRunTest, RefusesAPlanThatDoesNotFitBeforeDownloading) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  const std::string small = temp_ / "small";
  fs::create_directories(small);
  if (system(("mount -t tmpfs -o size=256k tmpfs " + small + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  struct Unmount {
    std::string folder;
    ~Unmount() { (void)!system(("umount " + folder).c_str()); }
  } unmount{small};

  const std::string from = temp_ / "from";
  WriteFile(from + "/big.bin", Incompressible(400000, 7));
  WriteFile(from + "/small.txt", "small");
  const UpdateEntry entry = Publish("1.0", from);
  RunResult run =
      Record([&](filesystem::LogFile& log, progress_callback progress, status_callback status) {
        return brevinUpdate(entry, path::fromUnixyPath(target()),
                            path::fromUnixyPath(small + "/BrevinStaging"), log, progress, status);
      });
  EXPECT_FALSE(run.ok);
  EXPECT_THAT(run.log, HasSubstr("Not enough free space for the update: 400005 bytes needed, "));
  // The player is told which folder lacks how much, in MB.
  EXPECT_THAT(run.cause, HasSubstr("in " + small + "/BrevinStaging: 0.4 MB needed, "));
  EXPECT_THAT(run.fix, HasSubstr(" MB on the disk of " + small + "/BrevinStaging"));
  EXPECT_EQ(ObjectRequests(), 0);
  EXPECT_FALSE(fs::exists(target() + "/small.txt"));
}

TEST_F(UpdateRunTest, ManifestProblemsStopBeforeTheFolderIsTouched) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "a");
  const UpdateEntry good = Publish("1.0", from);
  server_->Serve(prefix_ + "/bad.json", Reply::Body("{\"files\": {\"x\": {\"type\": \"pipe\"}}}"));
  const std::string backend = "Could not get manifest from brevin backend.\ncould not download ";
  const std::string missing = base_url() + "/manifests/none.json";
  struct Case {
    const char* name;
    UpdateEntry entry;
    std::string log;  // empty when the run succeeds
  };
  const Case cases[] = {
      {"digest mismatch",
       {"1.0", good.manifestUrl, net::SHA1::from_string("other"), ""},
       backend + good.manifestUrl + ": The downloaded data did not pass its checks\n"},
      // The SHA-1 is right: only the SHA-256 tells these bytes from the wanted ones.
      {"sha256 mismatch",
       {"1.0", good.manifestUrl, good.manifestSha1, net::SHA256::from_string("other")},
       backend + good.manifestUrl + ": The downloaded data did not pass its checks\n"},
      {"missing manifest", {"1.0", missing, "", ""}, backend + missing + ": HTTP status 404\n"},
      {"invalid manifest",
       {"1.0", base_url() + "/bad.json", "", ""},
       "Specified file is not a valid manifest or there was an error while reading the file.\n"},
      {"no digest to check", {"1.0", good.manifestUrl, "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    RunResult run = Update(c.entry);
    if (c.log.empty()) {
      EXPECT_TRUE(run.ok) << run.log;
      ExpectFolderIs(target(), Published(good));
      continue;
    }
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.log, c.log);
    // The cause a message box shows.
    const std::string last_line = c.log.substr(c.log.rfind('\n', c.log.size() - 2) + 1);
    if (c.entry.manifestUrl == base_url() + "/bad.json")
      EXPECT_EQ(run.cause, "the component manifest " + c.entry.manifestUrl + " is not valid");
    else
      EXPECT_EQ(run.cause + "\n", last_line);
    EXPECT_THAT(run.statuses(), ElementsAre(kStatuses[0]));
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(fs::exists(staging()));
  }
}

// The folder is inspected and cloned while the manifest is fetched: a
// refused manifest or a failed inspection still ends the run as it would
// one step after the other, and leaves neither a new tree nor the other's
// messages behind.
TEST_F(UpdateRunTest, ProblemsWhileTheFolderIsInspectedEndTheRunAsBefore) {
  const std::string from = temp_ / "from";
  WriteFile(from + "/a.txt", "a");
  ASSERT_TRUE(Update(Publish("1.0", from)).ok);
  WriteFile(from + "/b.txt", "b");
  const UpdateEntry next = Publish("2.0", from);
  // Long enough to digest that a refusal comes while it is read.
  WriteFile(target() + "/big.bin", "");
  fs::resize_file(target() + "/big.bin", 64 << 20);
  const manifest installed = Inspect(target());
  const std::string refused = "Could not get manifest from brevin backend.\ncould not download " +
                              next.manifestUrl + ": The downloaded data did not pass its checks\n";
  const std::string unhandled = " is something we can't handle yet\n";
  struct Case {
    const char* name;
    bool manifest_refused;
    bool inspection_fails;
  };
  const Case cases[] = {
      {"refused manifest", true, false},
      {"refused manifest, folder that cannot be inspected", true, true},
      {"folder that cannot be inspected", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pipe = target() + "/pipe";
    if (c.inspection_fails) {
      ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    }
    UpdateEntry entry = next;
    if (c.manifest_refused) entry.manifestSha1 = net::SHA1::from_string("other");
    RunResult run = Update(entry);
    EXPECT_FALSE(run.ok);
    if (c.manifest_refused) {
      EXPECT_EQ(run.log, refused);
      EXPECT_THAT(run.statuses(), ElementsAre(kStatuses[0]));
      EXPECT_THAT(stderr_, Not(HasSubstr(unhandled)));
    } else {
      EXPECT_THAT(run.log, HasSubstr("Inspection of " + target() + " failed.\n"));
      EXPECT_THAT(stderr_, HasSubstr(unhandled));
    }
    fs::remove(pipe);
    ExpectFolderIs(target(), installed);
    EXPECT_FALSE(fs::exists(target() + ".new"));
    EXPECT_FALSE(fs::exists(staging()));
  }
}

TEST_F(UpdateRunTest, ApplyingThatFailsLeavesTheFolderAsItWas) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  const std::string from = temp_ / "from";
  WriteFile(from + "/locked/new.txt", "new");
  Link("locked", from + "/zlink");
  const UpdateEntry entry = Publish("1.0", from);

  // Nobody owns the component folder, the work folder and a copy of the test
  // authority it can read, but may not write beside the component folder,
  // where the new tree is made.
  const std::string work = temp_ / "work";
  const std::string staging_folder = work + "/BrevinStaging";
  const std::string ca = temp_ / "ca.pem";
  WriteFile(target() + "/gone.txt", "old");
  fs::create_directories(target() + "/locked");
  fs::create_directories(work);
  WriteFileWithMode(ca, ReadFile(velkor::testing::TrustedCertificateAuthority().ca_file()), 0644);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const std::string& owned : {target(), target() + "/gone.txt", work})
    ASSERT_EQ(chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((target() + "/locked").c_str(), 0755), 0);

  const int result =
      velkor::testing::RunFreshChildAs(velkor::testing::Nobody(), "update",
                                       {entry.manifestUrl, entry.manifestSha1, entry.manifestSha256,
                                        target(), staging_folder, work, ca});
  const std::string log = ReadFile(work + "/log.txt");
  ASSERT_EQ(result, 1) << log << ReadFile(work + "/stdout");
  const std::string sha1 = net::SHA1::from_string("new");
  EXPECT_THAT(log, EndsWith("Could not prepare " + target() + ".new from " + target() + ": " +
                            std::strerror(EACCES) + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("DeleteFile(")));
  EXPECT_EQ(ReadFile(work + "/stdout").find("OK\n"), std::string::npos);
  EXPECT_EQ(ReadFile(target() + "/gone.txt"), "old");
  EXPECT_FALSE(fs::exists(target() + "/locked/new.txt"));
  EXPECT_FALSE(fs::is_symlink(target() + "/zlink"));
  EXPECT_FALSE(fs::exists(target() + ".new"));
  EXPECT_EQ(ReadFile(staging_folder + "/" + sha1), "new");
}

TEST_F(UpdateRunTest, ProgressFollowsTheFormulasOfEachStep) {
  // Four downloads (d1/f1, d1/f2, d2/f3, f4 in path order) and ten
  // operations: two Mkdir, four CopyFile, four Mklink.
  const std::string from = temp_ / "from";
  const std::string third = Incompressible(4000, 3);
  WriteFile(from + "/d1/f1", Incompressible(3000, 1));
  WriteFile(from + "/d1/f2", Incompressible(3000, 2));
  WriteFile(from + "/d2/f3", third);
  WriteFile(from + "/f4", Incompressible(3000, 4));
  for (const char* name : {"l1", "l2", "l3", "l4"}) Link("f4", from + "/" + name);
  const UpdateEntry entry = Publish("1.0", from);
  const std::string third_path = url_path(SourceUrl(entry, "d2/f3"));
  ASSERT_EQ(third_path, prefix_ + "/objects/" + net::SHA1::from_string(third));

  // Download 2 stops at half its announced length and then fails: the
  // downloads still end at 85, never going down, and the run stops.
  server_->Serve(third_path,
                 Reply::StallAfter(third, third.size() / 2, std::chrono::milliseconds(300)));
  RunResult stopped = Update(entry);
  EXPECT_FALSE(stopped.ok);
  std::vector<double> downloads = stopped.progress_after(kStatuses[2]);
  ASSERT_FALSE(downloads.empty());
  for (std::size_t i = 1; i < downloads.size(); ++i) EXPECT_LT(downloads[i - 1], downloads[i]);
  EXPECT_GE(downloads.front(), 5);
  EXPECT_DOUBLE_EQ(downloads.back(), 85);

  server_->Serve(third_path, Reply::Body(third));
  RunResult run = Update(entry);
  ASSERT_TRUE(run.ok) << run.log;
  for (double value : run.progress_after(kStatuses[0])) {
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 5);
  }
  EXPECT_THAT(run.progress_after(kStatuses[1]), ElementsAre(-1));
  ExpectDownloadProgressRisesTo85(run.progress_after(kStatuses[2]));
  std::vector<::testing::Matcher<double>> operations;
  for (std::size_t k = 1; k <= 10; ++k) operations.push_back(DoubleEq(applied_progress(k, 10)));
  EXPECT_THAT(run.progress_after(kStatuses[3]), ::testing::ElementsAreArray(operations));
  EXPECT_DOUBLE_EQ(run.progress_after(kStatuses[3]).back(), 100);
  EXPECT_THAT(run.progress_after(kStatuses[4]), ElementsAre(-1));
}

TEST_F(UpdateRunTest, GetSingleFileFetchesOneListedFile) {
  const std::string from = temp_ / "from";
  const std::string tool(20000, 't');
  WriteFileWithMode(from + "/bin/tool", tool, 0755);
  WriteFile(from + "/doc.txt", "documentation");
  const UpdateEntry entry = Publish("1.0", from);
  server_->Serve(url_path(SourceUrl(entry, "doc.txt")), Reply::Body("", 404));
  struct Case {
    const char* wanted;
    bool ok;
    std::string log;
  };
  const std::string destination = temp_ / "single";
  const Case cases[] = {
      {"bin/tool", true, ""},
      {"nope/x", false, "The manifest does not contain the requested file (nope/x).\n"},
      {"doc.txt", false,
       "The requested file (doc.txt) has failed to download to " + destination + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    fs::remove_all(destination);
    RunResult run =
        Record([&](filesystem::LogFile& log, progress_callback progress, status_callback status) {
          return brevinGetSingleFile(entry, path::fromUnixyPath(c.wanted),
                                     path::fromUnixyPath(destination), log, progress, status);
        });
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.front().status, "");
    EXPECT_EQ(run.events.front().progress, 0);
    if (!c.ok && std::string(c.wanted) == "nope/x") {
      EXPECT_THAT(run.statuses(), ElementsAre("Downloading manifest"));
      EXPECT_FALSE(fs::exists(destination));
      continue;
    }
    EXPECT_THAT(run.statuses(),
                ElementsAre("Downloading manifest", "Downloading " + std::string(c.wanted)));
    for (double value : run.progress_after("Downloading manifest")) {
      EXPECT_GE(value, 0);
      EXPECT_LE(value, 10);
    }
    for (double value : run.progress_after("Downloading " + std::string(c.wanted))) {
      EXPECT_GE(value, 10);
      EXPECT_LE(value, 100);
    }
    if (c.ok) {
      EXPECT_EQ(ReadFile(destination), tool);
      EXPECT_DOUBLE_EQ(run.events.back().progress, 100);
    }
  }
}

// The run against a service that speaks HTTP/2, as the download service
// does: the objects come multiplexed, the one above 4 MiB too. Missing
// objects fail in list order and nothing is applied; once they are there,
// the rerun installs it all.
TEST(UpdateRunHttp2Test, MissingObjectsFailInListOrderThenTheRerunInstalls) {
  const std::string missing_programs = velkor::testing::Http2Server::Missing();
  if (!missing_programs.empty()) {
    // CI installs it with the other test packages: there it must run.
    if (std::getenv("CI") != nullptr) FAIL() << missing_programs;
    GTEST_SKIP() << missing_programs;
  }
  net::initialize();
  velkor::testing::Http2Server server;
  TempDir temp;
  const std::string service = server.folder() + "/svc", from = temp / "from",
                    target = temp / "target", staging = temp / "tmp/BrevinStaging";
  constexpr int kFiles = 24;
  auto name = [](int i) { return std::string("f") + (i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) WriteFile(from + "/" + name(i), Incompressible(9000 + i, i));
  WriteFile(from + "/large", Incompressible((5 << 20) + 7, 77));
  ASSERT_EQ(RunPublisher(
                {"--service", service, "--base-url", server.url("/svc"), "--component",
                 "launcher-core", "--version", "1.0", "--from", from, "--product-id", kProductId},
                temp / "publish.out"),
            0)
      << ReadFile(temp / "publish.out");
  filesystem::posix_filesystem fs;
  std::error_code ec;
  const release_manifest releases = release_manifest::fromBrevinManifestFile(
      fs, path::fromUnixyPath(service + "/v1/products/launcher/" + kProductId + "/linux.json"), ec);
  ASSERT_TRUE(releases.valid);
  const release& published = releases.componentsByName.at("launcher-core").releases.at(0);
  const UpdateEntry entry{published.version, published.manifestSource.url,
                          published.manifestSource.sha1, published.manifestSource.sha256};
  const std::string root = server.url("");
  const manifest wanted = manifest::fromBrevinManifestContents(
      ReadFile(server.folder() + entry.manifestUrl.substr(root.size())));
  ASSERT_TRUE(wanted.valid);
  auto url_of = [&](const std::string& file) -> std::string {
    return wanted.sources.at(wanted.files.at(path::fromUnixyPath(file)).sha1).begin()->url;
  };
  // In list (path) order.
  const std::vector<std::string> gone = {url_of("f03"), url_of("f11"), url_of("f20")};
  for (const std::string& url : gone) {
    const std::string file = server.folder() + url.substr(root.size());
    ASSERT_EQ(rename(file.c_str(), (file + ".away").c_str()), 0) << file;
  }

  auto update = [&](const std::string& log_name, bool& ok) {
    const std::string log_file = temp / log_name;
    {
      filesystem::LogFile log(path::fromUnixyPath(log_file), false, false);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      ok = brevinUpdate(entry, path::fromUnixyPath(target), path::fromUnixyPath(staging), log,
                        nullptr, nullptr);
      ::testing::internal::GetCapturedStderr();
      ::testing::internal::GetCapturedStdout();
    }
    return ReadFile(log_file);
  };
  bool ok = true;
  const std::string log = update("log-1.txt", ok);
  EXPECT_FALSE(ok);
  std::size_t at = 0;
  for (const std::string& url : gone) {
    at = log.find("Download of " + url + " failed.\nCause: HTTP status 404\n", at);
    EXPECT_NE(at, std::string::npos) << url << "\n" << log;
  }
  EXPECT_THAT(log, HasSubstr("Some downloads failed, update will not proceed.\n"));
  EXPECT_THAT(log, Not(HasSubstr("Download of " + url_of("f04"))));
  EXPECT_TRUE(Inspect(target).files.empty());

  for (const std::string& url : gone) {
    const std::string file = server.folder() + url.substr(root.size());
    ASSERT_EQ(rename((file + ".away").c_str(), file.c_str()), 0) << file;
  }
  const std::string again = update("log-2.txt", ok);
  ASSERT_TRUE(ok) << again;
  ExpectFolderIs(target, wanted);

  // Every object over HTTP/2, the large one too (fetched once: the rerun
  // keeps what the first run staged).
  const std::string large_path = url_of("large").substr(root.size());
  int large_requests = 0;
  for (const velkor::testing::Http2Request& request : server.Requests()) {
    if (request.path.rfind("/svc/objects/", 0) != 0) continue;
    SCOPED_TRACE(request.path);
    if (request.path == large_path) ++large_requests;
    EXPECT_EQ(request.protocol, "HTTP/2");
  }
  EXPECT_EQ(large_requests, 1);
}

}  // namespace
}  // namespace velkor::brevin
