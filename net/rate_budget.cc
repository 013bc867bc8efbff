/*
 * Keeps a byte account against the clock: passing time adds credit, chunks taken use it up, and a
 * level below zero is debt that time pays off. A separate watch judges one transfer's bytes over
 * its running time alone. The rate comes from an environment variable, parsed as text.
 */
#include "net/rate_budget.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace velkor::net {

namespace {
// The bucket never holds less than a chunk libcurl delivers at once, so a
// low rate still lets whole chunks through.
constexpr double kSmallestCapacity = 16384;
}  // namespace

// At 100000 bytes/s a tenth is 10000, so the capacity is 16384. A rate of 0 becomes 1, which keeps
// the division in until_room() defined.
RateBudget::RateBudget(std::uint64_t bytes_per_second, Clock::time_point now)
    : mRate(std::max<std::uint64_t>(1, bytes_per_second)),
      mCapacity(std::max(kSmallestCapacity, static_cast<double>(mRate) / 10)),
      mLevel(mCapacity),
      mFilled(now) {}

void RateBudget::refill(Clock::time_point now) {
  if (now <= mFilled) return;
  const double seconds = std::chrono::duration<double>(now - mFilled).count();
  mLevel = std::min(mCapacity, mLevel + seconds * static_cast<double>(mRate));
  mFilled = now;
}

bool RateBudget::has_room(Clock::time_point now) {
  refill(now);
  return mLevel > 0;
}

RateBudget::Clock::duration RateBudget::until_room(Clock::time_point now) {
  refill(now);
  if (mLevel > 0) return Clock::duration::zero();
  // Just past the moment the debt is paid.
  const double seconds = (1 - mLevel) / static_cast<double>(mRate);
  // A level of -50000 at 100000 bytes/s gives 50001 / 100000 s; the cast rounds down, so one tick
  // is added.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
         Clock::duration(1);
}

MinimumRateWatch::MinimumRateWatch(std::uint64_t bytes, std::uint32_t seconds,
                                   Clock::time_point now)
    : mMinimumBytes(bytes),
      mWindow(std::chrono::seconds(seconds)),
      mWindowStart(now),
      mLooked(now) {}

bool MinimumRateWatch::still_fast_enough(Clock::time_point now, bool paused,
                                         Clock::duration held_now) {
  if (paused && now > mLooked) mStopped += now - mLooked;
  mLooked = std::max(mLooked, now);
  // A hold still running is not yet in mStopped, so it is subtracted for this look only.
  if (now - mWindowStart - mStopped - held_now < mWindow) return true;
  const bool fast_enough = mBytes >= mMinimumBytes;
  mWindowStart = now;
  // held() later adds the whole hold: after 60 s here and then held(65 s), only 5 s count as
  // stopped in the new window.
  mStopped = -held_now;  // the part of the hold still to come belongs to the next window
  mBytes = 0;
  return fast_enough;
}

std::optional<std::uint64_t> parseRate(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  std::uint64_t value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  const std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  // Checked before the shift so that no bits are lost: with G the limit is 17179869183, which
  // 999999999999 exceeds.
  if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

std::optional<std::uint64_t> maximumDownloadRate() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
  const char* text = std::getenv("TOLVARINE_MAX_DOWNLOAD_RATE");
  if (text == nullptr) return std::nullopt;
  return parseRate(text);
}

}  // namespace velkor::net
