/*
 * Checks the figures' text, the rate window, the limit on redraws and the wording of durations.
 * update() and due() take the time as an argument, so the tests pass made-up times after a common
 * start and need no waiting.
 */
#include "bootstrap/transfer_figures.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velkor::bootstrap {

namespace {

using Clock = TransferFigures::Clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kMB = 1024 * 1024;

TEST(TransferFiguresTest, ShowsSizesThenTheRateAndTheTimeLeft) {
  const Clock::time_point t0 = Clock::now();
  TransferFigures figures;
  EXPECT_EQ(figures.text(), "");
  figures.update(0, 100 * kMB, t0);
  EXPECT_EQ(figures.text(), "0.0 MB of 100.0 MB");
  figures.update(kMB, 100 * kMB, t0 + milliseconds(500));
  // Half a second says nothing yet about the rate.
  EXPECT_EQ(figures.text(), "1.0 MB of 100.0 MB");
  // 4 MB in 2 seconds is 2 MB/s, and the remaining 96 MB take 48 seconds at that rate.
  figures.update(4 * kMB, 100 * kMB, t0 + milliseconds(2000));
  EXPECT_EQ(figures.text(), "4.0 MB of 100.0 MB, 2.0 MB/s, 48 s left");
  // 100 MB in 3 seconds is 33.3 MB/s; with nothing left to load, the time left is omitted.
  figures.update(100 * kMB, 100 * kMB, t0 + milliseconds(3000));
  EXPECT_EQ(figures.text(), "100.0 MB of 100.0 MB, 33.3 MB/s");
}

TEST(TransferFiguresTest, TheRateFollowsTheLastSecondsOnly) {
  const Clock::time_point t0 = Clock::now();
  TransferFigures figures;
  // 10 MB/s for ten seconds, then 1 MB/s for ten.
  std::uint64_t done = 0;
  for (int s = 0; s <= 20; ++s) {
    figures.update(done, 1000 * kMB, t0 + std::chrono::seconds(s));
    done += (s < 10 ? 10 : 1) * kMB;
  }
  // At second 20 the oldest sample kept is from second 14: 104 MB to 110 MB in 6 seconds is 1.0
  // MB/s. Over the whole run it would be 5.5.
  EXPECT_NE(figures.text().find(", 1.0 MB/s, "), std::string::npos) << figures.text();
}

TEST(TransferFiguresTest, IsDueAtMostOnceASecondAndForTheEnd) {
  const Clock::time_point t0 = Clock::now();
  TransferFigures figures;
  figures.update(1, 10, t0);
  EXPECT_TRUE(figures.due(t0));
  EXPECT_FALSE(figures.due(t0 + milliseconds(999)));
  EXPECT_TRUE(figures.due(t0 + milliseconds(1000)));
  // Only 100 ms after the last showing, but done has reached total, so it is due at once, and just
  // once.
  figures.update(10, 10, t0 + milliseconds(1100));
  EXPECT_TRUE(figures.due(t0 + milliseconds(1100)));
  EXPECT_FALSE(figures.due(t0 + milliseconds(1200)));
  figures.reset();
  figures.update(1, 10, t0 + milliseconds(1300));
  EXPECT_TRUE(figures.due(t0 + milliseconds(1300)));
}

TEST(TransferFiguresTest, DurationsReadAsAPlayerCountsThem) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 s"}, {59, "59 s"}, {60, "1 min 0 s"}, {200, "3 min 20 s"}, {7500, "2 h 5 min"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(durationText(seconds), text);
}

}  // namespace

}  // namespace velkor::bootstrap
