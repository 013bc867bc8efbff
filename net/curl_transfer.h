#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "net/rate_budget.h"

namespace velkor::net::detail {

// What the network thread of a TransferEngine knows of one transfer. The
// owner creates and configures `easy` (callbacks included) before submit()
// and must not touch the handle again until transferEnded(); the fields
// below `easy` are the network thread's from submit() on, and the owner's
// callbacks (which run on that thread) may set them.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  virtual ~Transfer() = default;
  // On the network thread, once, after `easy` has left the multi handle:
  // `result` is libcurl's outcome, CURLE_ABORTED_BY_CALLBACK after cancel(),
  // CURLE_OPERATION_TIMEDOUT when the idle limit passed (with `reason`).
  // The engine does not touch the transfer afterwards; it may be deleted.
  virtual void transferEnded(CURLcode result, const char* reason) = 0;

  CURL* easy = nullptr;
  // No data (nor headers, nor upload progress) for this long ends the
  // transfer; not counted while it is paused. None when zero.
  std::chrono::milliseconds idle_limit{0};

  // Not started before this time: a retry's backoff, kept by the network
  // thread without holding a slot.
  Clock::time_point not_before{};

  Clock::time_point last_activity = Clock::now();
  // Set by a write callback that returned CURL_WRITEFUNC_PAUSE.
  bool paused = false;
  // The engine's rate budget, from the start on, when it has one. A write
  // callback that finds it empty pauses and sets `held` (and `held_since`);
  // the engine resumes held transfers, the longest held first, as the
  // budget fills. One that takes a chunk pays for it and counts it in
  // `rate_watch`, which stands in for libcurl's minimum rate.
  RateBudget* budget = nullptr;
  bool held = false;
  Clock::time_point held_since{};
  std::optional<MinimumRateWatch> rate_watch;
  // The engine's own: when it last asked libcurl to look at a quiet
  // transfer's socket again, and how often it has.
  Clock::time_point last_nudge{};
  int nudges = 0;
};

}  // namespace velkor::net::detail
