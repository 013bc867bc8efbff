/*
 * Checks how a release's URLs are spread over several download hosts and how failing hosts drop
 * out. The first test rewrites URLs for each host index and takes the base out of a release
 * manifest URL. The second reports failures in a fixed order, since each expected next host
 * depends on those before it, then reads the log back.
 */
#include "brevin/service_hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/log_file.h"
#include "filesystem/path.h"
#include "testing/temp_dir.h"

namespace velkor::brevin {
namespace {

using velkor::testing::ReadFile;
using velkor::testing::TempDir;

// Both the base of the URLs and the last host, so moving a URL there gives it back unchanged. Its
// path lets "/gamesx" share its text without being below it.
const char kOrigin[] = "https://origin.example/games";

TEST(ServiceHostsTest, MovesUrlsBelowABaseOntoEachHost) {
  const service_hosts hosts({"https://cdn.example", "https://mirror.example/m", kOrigin}, kOrigin);
  struct Case {
    std::string url;
    std::vector<std::string> on_hosts;  // empty: fetched as written only
  };
  const Case cases[] = {
      {std::string(kOrigin) + "/objects/ab12",
       {"https://cdn.example/objects/ab12", "https://mirror.example/m/objects/ab12",
        std::string(kOrigin) + "/objects/ab12"}},
      {std::string(kOrigin) + "/manifests/x/y.json",
       {"https://cdn.example/manifests/x/y.json", "https://mirror.example/m/manifests/x/y.json",
        std::string(kOrigin) + "/manifests/x/y.json"}},
      // Below no base the publisher wrote: by the immutable folder it is in.
      {"https://old.example/svc/objects/cd34.lzma",
       {"https://cdn.example/objects/cd34.lzma", "https://mirror.example/m/objects/cd34.lzma",
        std::string(kOrigin) + "/objects/cd34.lzma"}},
      {"https://origin.example/gamesx/files/a", {}},
      {std::string(kOrigin) + "/objects/ab12?token=1", {}},
      {"https://else.example/files/a", {}},
      {"not a url", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> found;
    // Host order counts: the vectors are compared element by element. An empty result means the
    // URL cannot be moved to that host.
    for (std::size_t h = 0; h < hosts.size(); ++h) {
      const std::string url = hosts.on_host(c.url, h);
      if (!url.empty()) found.push_back(url);
    }
    EXPECT_EQ(found, c.on_hosts);
  }
  EXPECT_EQ(base_of_release_manifest("https://h.example/a/v1/products/launcher/p/linux.json?x"),
            "https://h.example/a");
  // Without the "/v1/products/" part there is no base to cut out, so the result is empty.
  EXPECT_EQ(base_of_release_manifest("https://h.example/linux.json"), "");
}

// Each host's first failure is logged, once; one that could not be reached
// is dropped at once, one that failed otherwise after its second failure;
// the only host of a service is never dropped.
TEST(ServiceHostsTest, DropsHostsThatFailedAndLogsEachOnce) {
  TempDir dir;
  const std::string log_file = dir / "log.txt";
  {
    filesystem::LogFile log(filesystem::path::fromUnixyPath(log_file), false, false);
    service_hosts hosts(
        {"https://a.example", "https://b.example", "https://c.example", "https://a.example"}, "");
    // The repeated a.example gets no index of its own: four names, three hosts.
    ASSERT_EQ(hosts.size(), 3u);
    hosts.failed(0, "a down", true, log);
    EXPECT_EQ(hosts.next_host(0), 1u);
    hosts.failed(1, "b corrupt", false, log);
    EXPECT_EQ(hosts.next_host(0), 1u);
    hosts.failed(1, "b corrupt again", false, log);
    EXPECT_EQ(hosts.next_host(0), 2u);
    // The host count itself is the end value, which a caller stepping past the last host compares
    // with size().
    EXPECT_EQ(hosts.next_host(3), 3u);

    service_hosts alone({"https://d.example"}, "");
    for (int i = 0; i < 3; ++i) alone.failed(0, "d down", true, log);
    EXPECT_EQ(alone.next_host(0), 0u);
  }
  const std::string log = ReadFile(log_file);
  for (const char* line : {"The download service at https://a.example failed: a down\n",
                           "The download service at https://b.example failed: b corrupt\n",
                           "The download service at https://d.example failed: d down\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // Equal first and last positions mean one occurrence; two misses would be equal too, hence the
    // check before.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
  EXPECT_EQ(log.find("again"), std::string::npos) << log;
}

}  // namespace
}  // namespace velkor::brevin
