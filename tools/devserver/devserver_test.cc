// The cache headers of the servers a service is published through, against
// the real programs: tolvarine-devserver, nginx with the published site
// configuration, and Varnish (behind hitch) with the published VCL in front
// of either origin.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/dev_server.h"
#include "testing/nginx_site.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/varnish_cache.h"

namespace {

namespace fs = std::filesystem;
using velkor::testing::DevServer;
using velkor::testing::NginxSite;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::VarnishCache;
using velkor::testing::WriteFile;

const char kImmutable[] = "public, max-age=31536000, immutable";
const char kChannelFiles[] = "max-age=60, stale-while-revalidate=86400";
const char kManifest[] = "/v1/products/launcher/5e1f/linux.json";

// One GET (or HEAD) of `url` ("https://127.0.0.1:<port>/path" or "http://...").
httplib::Result Get(const std::string& url, const httplib::Headers& headers = {},
                    bool head = false) {
  const std::size_t path_at = url.find('/', url.find("://") + 3);
  httplib::Client client(url.substr(0, path_at));
  client.set_ca_cert_path(velkor::testing::TrustedCertificateAuthority().ca_file().c_str());
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  const std::string path = url.substr(path_at);
  return head ? client.Head(path.c_str(), headers) : client.Get(path.c_str(), headers);
}

// The whole response, as sent, to `request` on 127.0.0.1:`port` in plain
// HTTP, the connection closed by the request.
std::string Exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) response.append(buffer, got);
  }
  close(fd);
  return response;
}

// Writes beside the place and renames, as the publisher does.
void Publish(const std::string& file, const std::string& content) {
  WriteFile(file + ".partial", content);
  fs::rename(file + ".partial", file);
}

// The two origins a publisher may run, each serving one folder over TLS,
// with the plain port a cache in front of it takes.
struct Origin {
  const char* name;
  std::function<std::string(const std::string& path)> url;
  int plain_port;
};

class CacheHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.path().c_str(), 0755);
    Publish(Service() + "/objects/ab/ab12", "object bytes");
    Publish(Service() + "/manifests/cd34.json", "{\"files\": {}}\n");
    Publish(Service() + "/releases/ef56.json", "{}\n");
    Publish(Service() + kManifest, "{\"launcher-core\": []}\n");
    Publish(Service() + std::string(kManifest) + ".sig", "{\"signed\": 1}\n");
  }

  std::string Service() const { return dir_.path() + "/service"; }

  // Runs `check` against the devserver and, where nginx is installed, nginx.
  void ForEachOrigin(const std::function<void(const Origin&)>& check) {
    {
      DevServer tls(TOLVARINE_DEVSERVER, Service(), DevServer::Transport::kTls);
      DevServer plain(TOLVARINE_DEVSERVER, Service(), DevServer::Transport::kPlain);
      const Origin origin{"devserver", [&](const std::string& path) { return tls.url(path); },
                          plain.port()};
      SCOPED_TRACE(origin.name);
      check(origin);
    }
    if (!NginxSite::Missing().empty()) {
      ADD_FAILURE() << NginxSite::Missing();
      return;
    }
    NginxSite nginx(Service());
    const Origin origin{"nginx", [&](const std::string& path) { return nginx.url(path); },
                        nginx.plain_port()};
    SCOPED_TRACE(origin.name);
    check(origin);
  }

  TempDir dir_;
};

TEST_F(CacheHeadersTest, EveryFileCarriesValidatorsAndTheCachingOfItsFolder) {
  struct Case {
    std::string path;
    std::string cache_control;
  };
  const Case cases[] = {
      {"/objects/ab/ab12", kImmutable},
      {"/manifests/cd34.json", kImmutable},
      {"/releases/ef56.json", kImmutable},
      {kManifest, kChannelFiles},
      {std::string(kManifest) + ".sig", kChannelFiles},
  };
  ForEachOrigin([&](const Origin& origin) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const httplib::Result result = Get(origin.url(c.path));
      ASSERT_TRUE(result) << httplib::to_string(result.error());
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, ReadFile(Service() + c.path));
      EXPECT_EQ(result->get_header_value("Cache-Control"), c.cache_control);
      EXPECT_FALSE(result->get_header_value("ETag").empty());
      EXPECT_FALSE(result->get_header_value("Last-Modified").empty());
      EXPECT_FALSE(result->get_header_value("Date").empty());
    }
  });
}

TEST_F(CacheHeadersTest, ConditionalRequestsAreAnsweredWith304UntilTheFileIsReplaced) {
  ForEachOrigin([&](const Origin& origin) {
    const std::string url = origin.url(kManifest);
    const httplib::Result first = Get(url);
    ASSERT_TRUE(first);
    const std::string tag = first->get_header_value("ETag");
    const std::string modified = first->get_header_value("Last-Modified");
    struct Case {
      const char* name;
      httplib::Headers headers;
      int status;
    };
    const Case cases[] = {
        {"same tag", {{"If-None-Match", tag}}, 304},
        {"weak form of the tag", {{"If-None-Match", "W/" + tag}}, 304},
        {"tag in a list", {{"If-None-Match", "\"other\", " + tag}}, 304},
        {"other tag", {{"If-None-Match", "\"other\""}}, 200},
        {"not modified since", {{"If-Modified-Since", modified}}, 304},
        {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
        {"the tag wins over the date",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}},
         200},
    };
    // As HEAD requests: the test's client would wait for the body of a 304
    // to a GET that announces the file's length, as the standard allows.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const httplib::Result result = Get(url, c.headers, /*head=*/true);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(result->get_header_value("ETag"), tag);
      EXPECT_EQ(result->get_header_value("Cache-Control"), kChannelFiles);
    }
    // A 304 to a GET ends with its header: no body, and no length but the file's.
    const std::string not_modified =
        Exchange(origin.plain_port, std::string("GET ") + kManifest +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + tag +
                                        "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(not_modified.rfind("HTTP/1.1 304", 0), 0u) << not_modified;
    EXPECT_EQ(not_modified.find("\r\n\r\n"), not_modified.size() - 4) << not_modified;
    const std::size_t length = not_modified.find("Content-Length: ");
    if (length != std::string::npos) {
      const std::size_t end = not_modified.find("\r\n", length);
      EXPECT_EQ(not_modified.substr(length, end - length),
                "Content-Length: " + std::to_string(first->body.size()));
    }

    // A new publication replaces the file: the old tag no longer matches.
    const std::string content = ReadFile(Service() + kManifest);
    Publish(Service() + kManifest, "{\"launcher-core\": [1]}\n");
    const httplib::Result replaced = Get(url, {{"If-None-Match", tag}});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->status, 200);
    EXPECT_EQ(replaced->body, "{\"launcher-core\": [1]}\n");
    EXPECT_NE(replaced->get_header_value("ETag"), tag);
    Publish(Service() + kManifest, content);
  });
}

// The devserver serves the regular files below its root and nothing else,
// and dates every answer.
TEST_F(CacheHeadersTest, DevserverServesOnlyRegularFilesBelowItsRoot) {
  WriteFile(dir_.path() + "/secret", "outside the service\n");
  fs::create_symlink(dir_.path() + "/secret", Service() + "/v1/link");
  DevServer server(TOLVARINE_DEVSERVER, Service(), DevServer::Transport::kPlain);
  for (const char* path :
       {"/v1/link", "/v1/../../secret", "/v1/./link", "/v1/", "/", "/v1//x", "/objects/ab/none"}) {
    SCOPED_TRACE(path);
    const httplib::Result result = Get(server.url(path));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body.find("outside"), std::string::npos);
  }
  // What the server answers itself is dated as well.
  httplib::Client client(server.url(""));
  const httplib::Result posted = client.Post(kManifest, "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_GE(posted->status, 400);
  EXPECT_FALSE(posted->get_header_value("Date").empty());
}

// Varnish in front of either origin, with nothing in its VCL beyond the
// backend, keeps what the headers say: immutable files for a year, the
// channel files for a minute and then stale for a day, so that it goes on
// serving both once the origin is gone.
TEST_F(CacheHeadersTest, VarnishKeepsWhatTheOriginAllowsAndServesItWithTheOriginDown) {
  if (!VarnishCache::Missing().empty()) GTEST_SKIP() << VarnishCache::Missing();
  struct Case {
    std::string path;
    double ttl;
    double grace;
  };
  const Case cases[] = {
      {"/objects/ab/ab12", 31536000, 10},
      {"/releases/ef56.json", 31536000, 10},
      {kManifest, 60, 86400},
      {std::string(kManifest) + ".sig", 60, 86400},
  };
  const auto check = [&](int origin_port, const std::function<void()>& stop_origin) {
    VarnishCache cache(origin_port);
    for (const Case& c : cases) {
      const httplib::Result result = Get(cache.url(c.path));
      ASSERT_TRUE(result) << c.path;
      ASSERT_EQ(result->status, 200) << c.path;
    }
    const std::vector<velkor::testing::CacheFetch> fetches = cache.Fetches();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      int found = 0;
      for (const auto& fetch : fetches) {
        if (fetch.url != c.path) continue;
        ++found;
        EXPECT_EQ(fetch.ttl, c.ttl);
        EXPECT_EQ(fetch.grace, c.grace);
      }
      EXPECT_EQ(found, 1);
    }
    stop_origin();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const httplib::Result result = Get(cache.url(c.path));
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, ReadFile(Service() + c.path));
    }
  };
  {
    SCOPED_TRACE("devserver");
    DevServer origin(TOLVARINE_DEVSERVER, Service(), DevServer::Transport::kPlain);
    check(origin.port(), [&] { origin.Stop(); });
  }
  if (NginxSite::Missing().empty()) {
    SCOPED_TRACE("nginx");
    auto origin = std::make_unique<NginxSite>(Service());
    check(origin->plain_port(), [&] { origin.reset(); });
  }
}

}  // namespace
