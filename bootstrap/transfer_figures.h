#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace velkor::bootstrap {

// The figures a progress window shows for the downloads of one update: how
// much of how much in MB, the rate over the last few seconds and the time
// left at that rate. Not thread-safe: the window's lock guards it.
class TransferFigures {
 public:
  using Clock = std::chrono::steady_clock;

  void reset();
  // `done` of `total` bytes at `now`.
  void update(std::uint64_t done, std::uint64_t total, Clock::time_point now);
  // "12.3 MB of 45.6 MB, 2.1 MB/s, 16 s left"; the rate and the time left
  // only once there is a second's worth of samples. Empty before any update.
  std::string text() const;
  // True at most once a second: a window redraws its figures only then, and
  // at once for the first update and the last.
  bool due(Clock::time_point now);
  // update() now, then true when the figures are due, with their text kept
  // as shown().
  bool offer(std::uint64_t done, std::uint64_t total);
  // The text as last offered and due; what a window draws meanwhile.
  const std::string& shown() const { return shown_; }

 private:
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  bool seen_ = false;
  bool shown_last_ = false;
  Clock::time_point last_shown_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  std::string shown_;
};

// Seconds as the time left reads: "45 s", "3 min 20 s", "2 h 5 min".
std::string durationText(std::uint64_t seconds);

}  // namespace velkor::bootstrap
