#include "net/rate_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/download.h"
#include "net/http_request.h"
#include "net/net.h"
#include "net/node.h"
#include "net/transfer_engine.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"

namespace velkor::net {
namespace {

using std::chrono::milliseconds;

TEST(RateBudgetTest, ReadsRatesWithTheirSuffixes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> rate;
  };
  const Case cases[] = {
      {"1048576", 1048576},  {"500k", 512000},
      {"500K", 512000},      {"2M", 2097152},
      {"2m", 2097152},       {"1G", 1ull << 30},
      {"0", std::nullopt},   {"", std::nullopt},
      {"2MB", std::nullopt}, {"1.5M", std::nullopt},
      {"-1", std::nullopt},  {" 2M", std::nullopt},
      {"K", std::nullopt},   {"999999999999G", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRate(c.text), c.rate);
  }
  velkor::testing::ScopedEnv unset("TOLVARINE_MAX_DOWNLOAD_RATE", nullptr);
  EXPECT_EQ(maximumDownloadRate(), std::nullopt);
  velkor::testing::ScopedEnv set("TOLVARINE_MAX_DOWNLOAD_RATE", "3K");
  EXPECT_EQ(maximumDownloadRate(), 3072u);
}

TEST(RateBudgetTest, AChunkTakenInDebtHoldsTheNextUntilItIsPaid) {
  const RateBudget::Clock::time_point start{};
  RateBudget budget(100000, start);  // a bucket of 16 KiB, the smallest
  ASSERT_TRUE(budget.has_room(start));
  budget.spend(16384 + 50000);  // half a second in debt
  EXPECT_FALSE(budget.has_room(start));
  const auto wait = budget.until_room(start);
  EXPECT_GE(wait, milliseconds(500));
  EXPECT_LT(wait, milliseconds(501));
  EXPECT_FALSE(budget.has_room(start + milliseconds(499)));
  EXPECT_TRUE(budget.has_room(start + wait));
  // A long pause fills the bucket no further than its size.
  budget.spend(1);
  EXPECT_TRUE(budget.has_room(start + std::chrono::seconds(60)));
  budget.spend(16384);
  EXPECT_FALSE(budget.has_room(start + std::chrono::seconds(60)));
}

TEST(MinimumRateWatchTest, CountsOnlyTheTimeTheTransferRan) {
  using std::chrono::seconds;
  const MinimumRateWatch::Clock::time_point start{};
  MinimumRateWatch watch(1000, 2, start);
  // Held back for a minute, then paused by its reader for another: nothing
  // counts.
  EXPECT_TRUE(watch.still_fast_enough(start + seconds(60), false, seconds(60)));
  watch.held(seconds(60));
  EXPECT_TRUE(watch.still_fast_enough(start + seconds(120), true, seconds(0)));
  watch.received(999);
  EXPECT_TRUE(watch.still_fast_enough(start + seconds(121), false, seconds(0)));
  EXPECT_FALSE(watch.still_fast_enough(start + seconds(122), false, seconds(0)));
  // A window that brings enough starts the next one.
  watch.received(1000);
  EXPECT_TRUE(watch.still_fast_enough(start + seconds(124), false, seconds(0)));
}

// Counts what reaches it and drops it.
class CountingNode : public Node {
 public:
  explicit CountingNode(std::shared_ptr<std::atomic<std::uint64_t>> count)
      : mCount(std::move(count)) {}
  bool write(std::string_view data) override {
    *mCount += data.size();
    return true;
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> mCount;
};

// The budget holds for the transfers together, not each: eight endless
// bodies at 2 MiB/s stay within 15 % of it as the server sees them, over 10 s
// once the connections' buffers have filled.
TEST(RateBudgetTest, EightTransfersTogetherKeepToTheBudget) {
  velkor::testing::ScopedEnv rate("TOLVARINE_MAX_DOWNLOAD_RATE", "2M");
  initialize();
  velkor::testing::HttpsServer server;
  server.Serve("/endless", velkor::testing::Reply::Endless(std::string(16384, 'x')));
  TransferEngine engine(8);
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::unique_ptr<Download>> downloads;
  for (int i = 0; i < 8; ++i) {
    downloads.push_back(std::make_unique<Download>(
        std::make_unique<InputNode>(std::make_unique<CountingNode>(received)),
        std::make_unique<HTTPRequest>(server.url("/endless"))));
    downloads.back()->start(engine, nullptr, [](bool) {});
  }
  // A rate is measured over time: there is no event to wait for instead.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::uint64_t before = server.EndlessBytesSent();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::uint64_t after = server.EndlessBytesSent();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const double rate_seen = static_cast<double>(after - before) / seconds;
  std::printf("8 transfers under a budget of 2 MiB/s: %.0f bytes/s at the server\n", rate_seen);
  EXPECT_GT(rate_seen, 0.85 * 2097152);
  EXPECT_LT(rate_seen, 1.15 * 2097152);
  EXPECT_EQ(server.ConnectionCount(), 8);
  downloads.clear();  // aborts them
}

// Time held back by the budget does not count against a transfer's minimum
// rate, and a service that trickles is still cut off under a budget.
TEST(RateBudgetTest, TheMinimumRateCountsOnlyTimeNotHeldBack) {
  velkor::testing::ScopedEnv env;
  env.Set("TOLVARINE_MAX_DOWNLOAD_RATE", "64K");
  env.Set("TOLVARINE_MINIMUM_RATE_BYTES", "12000");
  env.Set("TOLVARINE_MINIMUM_RATE_SECONDS", "1");
  initialize();
  velkor::testing::HttpsServer server;
  server.Serve("/endless", velkor::testing::Reply::Endless(std::string(16384, 'x')));
  // 100 bytes every 100 ms: 1000 bytes a second, below the minimum.
  server.Serve("/trickle",
               velkor::testing::Reply::Chunked(std::string(100000, 't'), 100, milliseconds(100)));
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<int> results;  // 1 ok, 0 failed, by end
  // After what the downloads' ends write to: the aborted ones still report
  // from the engine's workers until it stops them.
  TransferEngine engine(8);
  auto start = [&](const std::string& path) {
    auto download = std::make_unique<Download>(
        std::make_unique<InputNode>(std::make_unique<CountingNode>(received)),
        std::make_unique<HTTPRequest>(server.url(path)));
    download->start(engine, nullptr, [&](bool ok) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(ok);
      ended.notify_all();
    });
    return download;
  };
  // Alone, the trickling body is seldom held back, and is cut off.
  std::unique_ptr<Download> trickle = start("/trickle");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<int>{0});
  }
  EXPECT_NE(trickle->error_text().find("Operation too slow"), std::string::npos)
      << trickle->error_text();
  // Seven endless bodies share 64 KiB/s: about 9 400 bytes a second each,
  // below the minimum, and none is cut off for it.
  std::vector<std::unique_ptr<Download>> downloads;
  for (int i = 0; i < 7; ++i) downloads.push_back(start("/endless"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(results.size(), 1u);
  }
  EXPECT_GT(server.EndlessBytesSent(), 7u * 16384);
  downloads.clear();
}

}  // namespace
}  // namespace velkor::net
