// A service published through a cache, against the real programs: the
// bootstrap (the keyless build and the one with test release keys), the
// publisher, the devserver as the origin, and Varnish with the published VCL
// behind hitch as the players' HTTPS front.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/entry_test_support.h"
#include "testing/dev_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/varnish_cache.h"

namespace {

namespace fs = std::filesystem;
using velkor::entry_test::Environment;
using velkor::entry_test::Outcome;
using velkor::entry_test::RunProgram;
using velkor::testing::DevServer;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::VarnishCache;
using velkor::testing::WriteFile;

const char kProductId[] = "7a3c1e5b9d2f4a6c8e0b1d3f5a7c9e2b4d6f8a01";
const std::string kCoreBanner = "Tolvarine sample launcher core\n";
const std::string kKeylessBin = fs::path(TOLVARINE_BOOTSTRAP).parent_path().string();

std::string Describe(const Outcome& outcome) {
  return "exit status " + std::to_string(outcome.status) + "\n--- stdout:\n" + outcome.out +
         "--- stderr:\n" + outcome.err;
}

class CacheEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VarnishCache::Missing().empty()) GTEST_SKIP() << VarnishCache::Missing();
    ASSERT_TRUE(velkor::entry_test::BecomeSubreaper());
    char* real = realpath(dir_.path().c_str(), nullptr);
    root_ = real;
    free(real);
    fs::create_directories(Service());
    origin_ =
        std::make_unique<DevServer>(TOLVARINE_DEVSERVER, Service(), DevServer::Transport::kPlain);
    cache_ = std::make_unique<VarnishCache>(origin_->port());

    fs::create_directories(root_ + "/release/core");
    fs::copy_file(SAMPLE_LAUNCHER_CORE, root_ + "/release/core/launcher.so");
    WriteFile(root_ + "/release/core/README.txt", "Sample launcher core 1.0\n");
    WriteFile(root_ + "/release/runtime/bin/java", "#!/bin/sh\necho \"sample runtime $*\"\n");
    chmod((root_ + "/release/runtime/bin/java").c_str(), 0755);

    env_.Set("XDG_DATA_HOME", root_ + "/data");
    env_.Set("XDG_CACHE_HOME", root_ + "/cache");
    env_.Set("HOME", root_ + "/home");
    env_.Set("TOLVARINE_MANIFEST_URL", cache_->url(ManifestPath()));
    env_.Set("CURL_CA_BUNDLE", velkor::testing::TrustedCertificateAuthority().ca_file());
    env_.Set("NO_PROXY", "127.0.0.1,localhost");
    env_.Set("no_proxy", "127.0.0.1,localhost");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TMPDIR", "TMP", "TEMP", "TEMPDIR",
                             "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.Unset(name);
    }
  }

  std::string Service() const { return root_ + "/service"; }
  std::string ManifestPath() const {
    return std::string("/v1/products/launcher/") + kProductId + "/linux.json";
  }

  // Publishes core 1.0 and the runtime, with the players' base URL the cache's.
  void PublishRelease(const std::vector<std::string>& options) {
    for (const auto& [component, version, from] :
         {std::tuple<std::string, std::string, std::string>{"launcher-core", "1.0", "core"},
          {"jre-x64", "17", "runtime"}}) {
      std::vector<std::string> arguments = {TOLVARINE_PUBLISH,
                                            "--service",
                                            Service(),
                                            "--base-url",
                                            cache_->url(""),
                                            "--component",
                                            component,
                                            "--version",
                                            version,
                                            "--from",
                                            root_ + "/release/" + from,
                                            "--product-id",
                                            kProductId,
                                            "--lzma-preset",
                                            "0"};
      arguments.insert(arguments.end(), options.begin(), options.end());
      const Outcome outcome = RunProgram(arguments, Environment(), "", root_ + "/publish");
      ASSERT_EQ(outcome.status, 0) << Describe(outcome);
    }
  }

  // A first start with the bundle of `bin` in a new work folder: core 1.0
  // is installed and runs.
  void ExpectFreshInstall(const std::string& bin, const std::string& work) {
    fs::remove_all(root_ + "/bundle");
    fs::create_directories(root_ + "/bundle/bin");
    fs::copy_file(bin + "/tolvarine", root_ + "/bundle/bin/tolvarine");
    fs::copy_file(bin + "/tolvarine-updater", root_ + "/bundle/bin/tolvarine-updater");
    const Outcome outcome = RunProgram({root_ + "/bundle/bin/tolvarine", "--workDir", work}, env_,
                                       root_, work + ".run");
    ASSERT_EQ(outcome.status, 0) << Describe(outcome);
    ASSERT_TRUE(outcome.out.find(kCoreBanner) != std::string::npos) << Describe(outcome);
    ASSERT_EQ(ReadFile(work + "/launcher/.version"), "1.0");
    ASSERT_EQ(ReadFile(work + "/launcher/README.txt"), "Sample launcher core 1.0\n");
  }

  TempDir dir_;
  std::string root_;
  std::unique_ptr<DevServer> origin_;
  std::unique_ptr<VarnishCache> cache_;
  Environment env_;
};

// Once a cache has served an install, it serves the next ones without the
// origin: every file it fetched may be kept (the immutable ones for a year)
// or served stale (the channel files, for a day), as its log shows.
TEST_F(CacheEndToEndTest, FreshInstallSucceedsFromTheCacheWithTheOriginStopped) {
  ASSERT_NO_FATAL_FAILURE(PublishRelease({"--signing-key", TEST_RELEASE_KEY_FIRST}));
  struct Bundle {
    const char* name;
    std::string bin;
  };
  const Bundle bundles[] = {{"keyless", kKeylessBin}, {"signed", SIGNED_BUNDLE_BIN}};
  for (const Bundle& bundle : bundles) {
    SCOPED_TRACE(bundle.name);
    ASSERT_NO_FATAL_FAILURE(ExpectFreshInstall(bundle.bin, root_ + "/warm-" + bundle.name));
  }
  const std::vector<velkor::testing::CacheFetch> fetches = cache_->Fetches();
  ASSERT_FALSE(fetches.empty());
  for (const auto& fetch : fetches) {
    SCOPED_TRACE(fetch.url);
    if (fetch.url.rfind("/v1/", 0) == 0) {
      EXPECT_GE(fetch.ttl, 60);
      EXPECT_GE(fetch.grace, 86400);
    } else {
      EXPECT_GE(fetch.ttl, 31536000);
    }
  }
  EXPECT_GE(origin_->RequestCount(ManifestPath() + ".sig"), 1);

  origin_->Stop();
  for (const Bundle& bundle : bundles) {
    SCOPED_TRACE(bundle.name);
    ASSERT_NO_FATAL_FAILURE(ExpectFreshInstall(bundle.bin, root_ + "/cold-" + bundle.name));
  }
}

}  // namespace
