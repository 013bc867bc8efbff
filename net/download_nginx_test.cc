// Downloads on one engine from the distribution's nginx with its defaults,
// which ends each connection after a number of requests (GOAWAY over
// HTTP/2), as a stock server in front of a download service does.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "net/download.h"
#include "net/net.h"
#include "net/node_test_util.h"
#include "net/sha1.h"
#include "net/transfer_engine.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"

namespace velkor::net {
namespace {

using test::Body;
using velkor::testing::NginxRequest;
using velkor::testing::NginxServer;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;

// Thousands of files over connections of 100 requests each: every stream
// that a GOAWAY leaves unanswered is retried on a new connection, and every
// file arrives whole. Some files are large enough to be spooled.
TEST(DownloadNginxTest, ThousandsOfFilesOverConnectionsThatEndEvery100Requests) {
  const std::string missing = NginxServer::Missing();
  if (!missing.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  initialize();
  constexpr int kFiles = 3000;
  constexpr int kPerConnection = 100;
  NginxServer server(kPerConnection);
  std::vector<std::string> digests;
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t size = i % 500 == 0 ? (2 << 20) + i : 1 + (i * 7919) % 30000;
    const std::string body = Body(size, i);
    server.Publish("/f/" + std::to_string(i), body);
    digests.push_back(SHA1::from_string(body));
  }
  TempDir staging;
  TransferEngine engine(TransferEngine::kMaxStreams);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<int, bool>> ended;
  std::map<int, std::unique_ptr<Download>> running;
  std::vector<std::string> failures;
  int next = 0;
  // As an update run does: a window of downloads, the next started as one
  // ends.
  const std::size_t window = 2 * engine.max_transfers();
  while (next < kFiles || !running.empty()) {
    while (next < kFiles && running.size() < window) {
      const int i = next++;
      auto download =
          make_download_file(server.url("/f/" + std::to_string(i)), digests[i],
                             filesystem::path::fromUnixyPath(staging / std::to_string(i)));
      download->setSpoolFolder(filesystem::path::fromUnixyPath(staging.path()));
      Download* started = download.get();
      running.emplace(i, std::move(download));
      started->start(engine, nullptr, [&, i](bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        ended.emplace_back(i, ok);
        changed.notify_all();
      });
    }
    std::deque<std::pair<int, bool>> batch;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return !ended.empty(); }));
      batch.swap(ended);
    }
    for (const auto& [i, ok] : batch) {
      if (!ok) failures.push_back(std::to_string(i) + ": " + running.at(i)->error_text());
      running.erase(i);
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first " << failures.front();
  for (int i = 0; i < kFiles; ++i) {
    if (SHA1::from_string(ReadFile(staging / std::to_string(i))) != digests[i])
      ADD_FAILURE() << "file " << i << " is not as served";
  }
  std::map<long, int> per_connection;
  for (const NginxRequest& request : server.Requests()) {
    ++per_connection[request.connection];
    EXPECT_EQ(request.protocol, "HTTP/2.0");
  }
  // The connections did end after their 100 requests, many times over.
  EXPECT_GE(per_connection.size(), static_cast<std::size_t>(kFiles / kPerConnection));
  for (const auto& [connection, count] : per_connection) EXPECT_LE(count, kPerConnection);
}

}  // namespace
}  // namespace velkor::net
