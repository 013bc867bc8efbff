#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velkor::net {

// The bytes per second all transfers of one engine may bring together: a
// bucket that fills at that rate, from which every chunk a transfer takes
// is paid. A chunk may be taken while anything is in the bucket, so the
// bucket can go into debt by one chunk; a transfer that finds it empty is
// held back until it fills again. Used on the engine's network thread only.
class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateBudget(std::uint64_t bytes_per_second, Clock::time_point now = Clock::now());

  // Whether a chunk may be taken now.
  bool has_room(Clock::time_point now);
  // Pays for `bytes` taken.
  void spend(std::size_t bytes) { mLevel -= static_cast<double>(bytes); }
  // How long until has_room() holds again; zero when it does now.
  Clock::duration until_room(Clock::time_point now);

  std::uint64_t bytes_per_second() const { return mRate; }

 private:
  void refill(Clock::time_point now);

  const std::uint64_t mRate;
  // What the bucket holds at most: a tenth of a second, so that a pause
  // does not let a burst through afterwards.
  const double mCapacity;
  double mLevel;
  Clock::time_point mFilled;
};

// The minimum-rate rule of one transfer under a budget, counted over the
// time it ran: not while the budget held it back, nor while its reader
// paused it. libcurl's own rule restarts its clock at every resume, and a
// budget resumes transfers many times a second. Network thread only.
class MinimumRateWatch {
 public:
  using Clock = std::chrono::steady_clock;

  MinimumRateWatch(std::uint64_t bytes, std::uint32_t seconds, Clock::time_point now);

  void received(std::size_t bytes) { mBytes += bytes; }
  // The budget held the transfer back for `time`, now over.
  void held(Clock::duration time) { mStopped += time; }
  // At a look: `paused` by its reader since the last look (counted as
  // stopped), and held back by the budget for `held_now` so far. False when
  // `seconds` of running time brought fewer than `bytes` bytes.
  bool still_fast_enough(Clock::time_point now, bool paused, Clock::duration held_now);

 private:
  const std::uint64_t mMinimumBytes;
  const Clock::duration mWindow;
  Clock::time_point mWindowStart;
  Clock::time_point mLooked;
  Clock::duration mStopped{};  // of the window so far
  std::uint64_t mBytes = 0;
};

// "TOLVARINE_MAX_DOWNLOAD_RATE": a whole number of bytes per second,
// optionally followed by K, M or G (powers of 1024, either case). None when
// unset, and for any other text or zero.
std::optional<std::uint64_t> maximumDownloadRate();
std::optional<std::uint64_t> parseRate(const std::string& text);

}  // namespace velkor::net
