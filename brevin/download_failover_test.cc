// A release's files fetched from several hosts: the update run against a
// release published by the real tolvarine-publish, served by two loopback
// HTTPS servers, with faults made on the first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brevin/release_manifest.h"
#include "brevin/service_hosts.h"
#include "brevin/update_run.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/net.h"
#include "net/sha1.h"
#include "testing/https_server.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

namespace fs = std::filesystem;
using filesystem::path;
using velkor::testing::HttpsServer;
using velkor::testing::ReadFile;
using velkor::testing::Reply;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

const char kProductId[] = "00112233445566778899aabbccddeeff00112233";
const std::vector<std::string> kContents = {"alpha\n", "beta\n", "gamma\n", "delta\n", "epsilon\n"};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class DownloadFailoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net::initialize();
    first_ = new HttpsServer();
    second_ = new HttpsServer();
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
  }

  // Publishes kContents as files 0.txt, 1.txt, ... with the first server's
  // base; both servers serve the tree.
  void SetUp() override {
    static int tests = 0;
    prefix_ = "/failover-" + std::to_string(++tests);
    const std::string from = temp_ / "from";
    for (std::size_t i = 0; i < kContents.size(); ++i)
      WriteFile(from + "/" + std::to_string(i) + ".txt", kContents[i]);
    const std::string output = temp_ / "publish.out";
    const pid_t child = fork();
    if (child == 0) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
      execl(TOLVARINE_PUBLISH, TOLVARINE_PUBLISH, "--service", service().c_str(), "--base-url",
            first_->url(prefix_).c_str(), "--component", "launcher-core", "--version", "1.0",
            "--from", from.c_str(), "--product-id", kProductId, nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(output);
    first_->ServeFolder(prefix_, service());
    second_->ServeFolder(prefix_, service());
    filesystem::posix_filesystem fs;
    std::error_code ec;
    const release_manifest releases = release_manifest::fromBrevinManifestFile(
        fs, path::fromUnixyPath(service() + "/v1/products/launcher/" + kProductId + "/linux.json"),
        ec);
    ASSERT_TRUE(releases.valid);
    const release& r = releases.componentsByName.at("launcher-core").releases.front();
    entry_ = {r.version, r.manifestSource.url, r.manifestSource.sha1, r.manifestSource.sha256};
  }

  std::string service() const { return temp_ / "service"; }
  std::string target() const { return temp_ / "target"; }
  std::string staging() const { return temp_ / "staging"; }
  static std::string Object(std::size_t i) {
    return "/objects/" + net::SHA1::from_string(kContents[i]);
  }

  // One run over `bases`, the publisher's (the first server's) base last.
  bool Update(const std::vector<std::string>& bases, std::string& log) {
    std::vector<std::string> all = bases;
    all.push_back(first_->url(prefix_));
    UpdateEntry entry = entry_;
    entry.hosts = std::make_shared<service_hosts>(all, first_->url(prefix_));
    const std::string log_file = temp_ / "log.txt";
    bool ok = false;
    {
      filesystem::LogFile run_log(path::fromUnixyPath(log_file), false, false);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      ok = brevinUpdate(entry, path::fromUnixyPath(target()), path::fromUnixyPath(staging()),
                        run_log, nullptr, nullptr);
      ::testing::internal::GetCapturedStderr();
      ::testing::internal::GetCapturedStdout();
    }
    log = ReadFile(log_file);
    return ok;
  }

  void ExpectInstalled() {
    for (std::size_t i = 0; i < kContents.size(); ++i)
      EXPECT_EQ(ReadFile(target() + "/" + std::to_string(i) + ".txt"), kContents[i]);
    EXPECT_FALSE(fs::exists(staging()));
  }

  static HttpsServer* first_;
  static HttpsServer* second_;
  TempDir temp_;
  std::string prefix_;
  UpdateEntry entry_;
};

HttpsServer* DownloadFailoverTest::first_ = nullptr;
HttpsServer* DownloadFailoverTest::second_ = nullptr;

// Each kind of fault of one file on the first host moves that file alone
// to the next host; the first host's fault is logged once.
TEST_F(DownloadFailoverTest, EachFaultyFileMovesToTheNextHost) {
  first_->Serve(prefix_ + Object(0), Reply::Body("missing", 404));
  first_->Serve(prefix_ + Object(1), Reply::Body("broken", 500));
  first_->Serve(prefix_ + Object(2), Reply::Body(std::string(kContents[2].size(), 'x')));
  first_->Serve(prefix_ + Object(3), Reply::Body(kContents[3] + "and more"));
  std::string log;
  ASSERT_TRUE(Update({first_->url(prefix_), second_->url(prefix_)}, log)) << log;
  ExpectInstalled();
  for (std::size_t i = 0; i < kContents.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first_->RequestCount(prefix_ + Object(i)), 1);
    // Only what failed on the first host was asked of the second.
    EXPECT_EQ(second_->RequestCount(prefix_ + Object(i)), i < 4 ? 1 : 0);
  }
  EXPECT_EQ(Count(log, "The download service at " + first_->url(prefix_) + " failed: "), 1u) << log;
}

// A file that no host has fails the run as before, and nothing of it is
// left in the staging folder.
TEST_F(DownloadFailoverTest, AFileThatEveryHostFailsFailsTheRun) {
  for (HttpsServer* server : {first_, second_})
    server->Serve(prefix_ + Object(4), Reply::Body(std::string(kContents[4].size(), 'x')));
  std::string log;
  EXPECT_FALSE(Update({second_->url(prefix_)}, log));
  EXPECT_EQ(Count(log, "Download of " + first_->url(prefix_) + Object(4) + " failed.\n"), 1u)
      << log;
  EXPECT_EQ(Count(log, "The download service at " + second_->url(prefix_) + " failed: "), 1u);
  EXPECT_EQ(Count(log, "The download service at " + first_->url(prefix_) + " failed: "), 1u);
  EXPECT_FALSE(fs::exists(staging() + "/" + net::SHA1::from_string(kContents[4])));
  EXPECT_FALSE(fs::exists(target() + "/4.txt"));
}

// A host that cannot be reached costs one connection attempt in the run,
// not one per file.
TEST_F(DownloadFailoverTest, AnUnreachableHostIsTriedOnce) {
  velkor::testing::TcpListener dead;
  const std::string dead_base = "https://127.0.0.1:" + std::to_string(dead.port()) + prefix_;
  std::string log;
  ASSERT_TRUE(Update({dead_base, second_->url(prefix_)}, log)) << log;
  ExpectInstalled();
  EXPECT_EQ(dead.ConnectionCount(), 1) << log;
  for (std::size_t i = 0; i < kContents.size(); ++i)
    EXPECT_EQ(first_->RequestCount(prefix_ + Object(i)), 0);
}

}  // namespace
}  // namespace velkor::brevin
