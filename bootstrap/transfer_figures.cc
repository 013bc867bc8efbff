/*
 * Keeps recent (time, bytes) samples of a download and turns them into the text a window shows.
 * offer() is the path a window takes: it records a sample with update(), asks due() whether to
 * show it, and only then renders text() into the stored string. due() judges the amounts last
 * passed to update(), so it has to come after it.
 */
#include "bootstrap/transfer_figures.h"

#include <cmath>

#include "failure/failure.h"

namespace velkor::bootstrap {

namespace {

// The rate is taken over this much of the recent past, so that it follows a
// link that changes speed without jumping with every chunk.
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kRedrawEvery = std::chrono::seconds(1);

}  // namespace

// Assigning a fresh object also clears the samples and the time last shown, so the next update is
// due at once.
void TransferFigures::reset() { *this = TransferFigures(); }

void TransferFigures::update(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
  done_ = done;
  total_ = total;
  seen_ = true;
  samples_.emplace_back(now, done);
  // One sample older than the window stays, so the rate spans all of it.
  while (samples_.size() > 2 && now - samples_[1].first > kRateWindow) samples_.pop_front();
}

std::string TransferFigures::text() const {
  if (!seen_) return {};
  std::string text = velkor::megabytes(done_) + " of " + velkor::megabytes(total_);
  if (samples_.size() < 2) return text;
  const auto span = samples_.back().first - samples_.front().first;
  if (span < std::chrono::seconds(1)) return text;
  const double seconds = std::chrono::duration<double>(span).count();
  const double rate =
      static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
  text += ", " + velkor::megabytes(static_cast<std::uint64_t>(rate)) + "/s";
  // A rate of at least one byte a second keeps the division away from zero, and total_ > done_
  // keeps the unsigned subtraction from wrapping.
  if (rate >= 1 && total_ > done_)
    text += ", " +
            durationText(static_cast<std::uint64_t>(
                std::llround(static_cast<double>(total_ - done_) / rate))) +
            " left";
  return text;
}

bool TransferFigures::due(Clock::time_point now) {
  // A total of 0 does not count as finished, so such calls stay under the limit of one a second.
  const bool last = total_ > 0 && done_ >= total_;
  if (last && shown_last_) return false;
  if (!last && last_shown_ != Clock::time_point{} && now - last_shown_ < kRedrawEvery) return false;
  last_shown_ = now;
  shown_last_ = last;
  return true;
}

bool TransferFigures::offer(std::uint64_t done, std::uint64_t total) {
  const Clock::time_point now = Clock::now();
  update(done, total, now);
  if (!due(now)) return false;
  shown_ = text();
  return true;
}

// Units are cut, not rounded: 7500 seconds are 2 hours and 300 left over, so "2 h 5 min"; from an
// hour on the seconds are dropped.
std::string durationText(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600)
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

}  // namespace velkor::bootstrap
