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
#include <utility>
#include <vector>

#include "bootstrap/entry_test_support.h"
#include "net/sha1.h"
#include "testing/dev_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/varnish_cache.h"

namespace {

namespace fs = std::filesystem;
using velkor::entry_test::Describe;
using velkor::entry_test::Environment;
using velkor::entry_test::Outcome;
using velkor::entry_test::RealPath;
using velkor::entry_test::RunProgram;
using velkor::testing::DevServer;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::VarnishCache;
using velkor::testing::WriteFile;

const char kProductId[] = "7a3c1e5b9d2f4a6c8e0b1d3f5a7c9e2b4d6f8a01";
const std::string kCoreBanner = "Tolvarine sample launcher core\n";
const std::string kKeylessBin = fs::path(TOLVARINE_BOOTSTRAP).parent_path().string();

class CacheEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VarnishCache::Missing().empty()) GTEST_SKIP() << VarnishCache::Missing();
    ASSERT_TRUE(velkor::entry_test::BecomeSubreaper());
    root_ = RealPath(dir_.path());
    velkor::entry_test::LaySampleReleases(root_ + "/release");

    velkor::entry_test::UsePlayerFolders(env_, root_,
                                         velkor::testing::TrustedCertificateAuthority().ca_file());
  }

  // A new service folder, its origin and a cache in front, which the
  // bootstrap is pointed at.
  void Serve() {
    cache_.reset();
    origin_.reset();
    ++services_;
    fs::create_directories(Service());
    origin_ =
        std::make_unique<DevServer>(TOLVARINE_DEVSERVER, Service(), DevServer::Transport::kPlain);
    cache_ = std::make_unique<VarnishCache>(origin_->port());
    env_.Set("TOLVARINE_MANIFEST_URL", cache_->url(ManifestPath()));
  }

  std::string Service() const { return root_ + "/service-" + std::to_string(services_); }
  std::string ManifestPath() const {
    return std::string("/v1/products/launcher/") + kProductId + "/linux.json";
  }

  // Publishes a release signed with the test key, with the players' base
  // URL the cache's.
  void Publish(const std::string& component, const std::string& version, const std::string& from) {
    const Outcome outcome = RunProgram(
        {TOLVARINE_PUBLISH, "--service", Service(), "--base-url", cache_->url(""), "--component",
         component, "--version", version, "--from", root_ + "/release/" + from, "--product-id",
         kProductId, "--lzma-preset", "0", "--signing-key", TEST_RELEASE_KEY_FIRST},
        Environment(), "", root_ + "/publish");
    ASSERT_EQ(outcome.status, 0) << Describe(outcome);
  }

  void PublishFirstRelease() {
    ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "1.0", "core-1.0"));
    ASSERT_NO_FATAL_FAILURE(Publish("jre-x64", "17", "runtime"));
  }

  // A start with the bundle of `bin` in the work folder `work`, new or not.
  Outcome Start(const std::string& bin, const std::string& work) {
    fs::remove_all(root_ + "/bundle");
    fs::create_directories(root_ + "/bundle/bin");
    fs::copy_file(bin + "/tolvarine", root_ + "/bundle/bin/tolvarine");
    fs::copy_file(bin + "/tolvarine-updater", root_ + "/bundle/bin/tolvarine-updater");
    return RunProgram({root_ + "/bundle/bin/tolvarine", "--workDir", work}, env_, root_,
                      work + ".run");
  }

  // Start(): core `version` is then in place and ran.
  void ExpectStartWith(const std::string& bin, const std::string& work,
                       const std::string& version) {
    const Outcome outcome = Start(bin, work);
    ASSERT_EQ(outcome.status, 0) << Describe(outcome);
    ASSERT_TRUE(outcome.out.find(kCoreBanner) != std::string::npos) << Describe(outcome);
    ASSERT_EQ(ReadFile(work + "/launcher/.version"), version);
    ASSERT_EQ(ReadFile(work + "/launcher/README.txt"), "Sample launcher core " + version + "\n");
  }

  TempDir dir_;
  std::string root_;
  int services_ = 0;
  std::unique_ptr<DevServer> origin_;
  std::unique_ptr<VarnishCache> cache_;
  Environment env_;
};

// Once a cache has served an install, it serves the next ones without the
// origin: every file it fetched may be kept (the immutable ones for a year)
// or served stale (the channel files, for a day), as its log shows.
TEST_F(CacheEndToEndTest, FreshInstallSucceedsFromTheCacheWithTheOriginStopped) {
  Serve();
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  struct Bundle {
    const char* name;
    std::string bin;
  };
  const Bundle bundles[] = {{"keyless", kKeylessBin}, {"signed", SIGNED_BUNDLE_BIN}};
  for (const Bundle& bundle : bundles) {
    SCOPED_TRACE(bundle.name);
    ASSERT_NO_FATAL_FAILURE(ExpectStartWith(bundle.bin, root_ + "/warm-" + bundle.name, "1.0"));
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
    ASSERT_NO_FATAL_FAILURE(ExpectStartWith(bundle.bin, root_ + "/cold-" + bundle.name, "1.0"));
  }
}

// The channel's two files are cached apart and may be refreshed apart: a
// cache that has one of the new release and the other of the old one. The
// signed build takes the release manifest by the digest the signature
// names, so it gets the pair of one release: the old one stays (or is
// installed) with the old signature, the new one with the new signature;
// the manifest's own URL never decides.
TEST_F(CacheEndToEndTest, ACacheHoldingOneOldAndOneNewChannelFileNeverGivesAMismatch) {
  struct Case {
    const char* name;
    std::string refreshed;  // the file the cache fetches again
    const char* version;    // the release the pair is of
    // What the keyless build, which reads the manifest's own URL, installs:
    // the cache holds the other release there.
    const char* keyless_version;
  };
  const Case cases[] = {
      {"old signature, new manifest", ManifestPath(), "1.0", "2.0"},
      {"new signature, old manifest", ManifestPath() + ".sig", "2.0", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve();
    ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
    const std::string installed = root_ + "/installed-" + std::to_string(services_);
    ASSERT_NO_FATAL_FAILURE(ExpectStartWith(SIGNED_BUNDLE_BIN, installed, "1.0"));
    // The signed build never asks for the manifest's own URL; the keyless
    // one puts it in the cache too.
    ASSERT_NO_FATAL_FAILURE(
        ExpectStartWith(kKeylessBin, root_ + "/warm-" + std::to_string(services_), "1.0"));
    ASSERT_NO_FATAL_FAILURE(Publish("launcher-core", "2.0", "core-2.0"));
    cache_->Evict(c.refreshed);

    ASSERT_NO_FATAL_FAILURE(ExpectStartWith(SIGNED_BUNDLE_BIN, installed, c.version));
    ASSERT_NO_FATAL_FAILURE(ExpectStartWith(
        SIGNED_BUNDLE_BIN, root_ + "/fresh-" + std::to_string(services_), c.version));
    const std::string log = ReadFile(root_ + "/data/tolvarine/nativelog.txt");
    EXPECT_EQ(log.find("does not match its signature"), std::string::npos) << log;
    ASSERT_NO_FATAL_FAILURE(ExpectStartWith(
        kKeylessBin, root_ + "/keyless-" + std::to_string(services_), c.keyless_version));
  }
}

// A cache keeps what it took from the origin under an immutable name for a
// year, corrupted or not (a hostile cache serves what it likes anyway). The
// digests refuse the bytes, so with the cache as the only host that file
// fails the install as long as the cache keeps it; with the origin listed
// after the cache, that one file comes from the origin and the install
// succeeds, the cache's fault logged once.
TEST_F(CacheEndToEndTest, AnObjectTheCacheHoldsCorruptedComesFromTheNextHost) {
  Serve();
  ASSERT_NO_FATAL_FAILURE(PublishFirstRelease());
  const std::string readme =
      Service() + "/objects/" + velkor::net::sha1(std::string("Sample launcher core 1.0\n"));
  std::vector<std::pair<std::string, std::string>> objects;
  for (const std::string& object : {readme, readme + ".lzma"})
    if (fs::exists(object)) objects.emplace_back(object, ReadFile(object));
  ASSERT_FALSE(objects.empty());
  for (const auto& [object, bytes] : objects) WriteFile(object, "not the bytes of the object");

  // The first start puts the corrupted bytes in the cache; the second finds
  // them there although the origin has the right ones again.
  for (const char* origin : {"corrupted", "repaired"}) {
    SCOPED_TRACE(origin);
    const std::string work = root_ + "/only-cache-" + origin;
    const Outcome outcome = Start(SIGNED_BUNDLE_BIN, work);
    EXPECT_NE(outcome.status, 0) << Describe(outcome);
    EXPECT_FALSE(fs::exists(work + "/launcher/.version"));
    for (const auto& [object, bytes] : objects) WriteFile(object, bytes);
  }

  DevServer direct(TOLVARINE_DEVSERVER, Service(), DevServer::Transport::kTls);
  env_.Set("TOLVARINE_MANIFEST_URL",
           cache_->url(ManifestPath()) + "," + direct.url(ManifestPath()));
  ASSERT_NO_FATAL_FAILURE(ExpectStartWith(SIGNED_BUNDLE_BIN, root_ + "/two-hosts", "1.0"));
  const std::string updater = ReadFile(root_ + "/data/tolvarine/nativeupdaterlog.txt");
  const std::string fault = "The download service at " + cache_->url("") + " failed: ";
  EXPECT_NE(updater.find(fault), std::string::npos) << updater;
  EXPECT_EQ(updater.find(fault), updater.rfind(fault)) << updater;
}

}  // namespace
