#pragma once

#include <mutex>
#include <optional>

#include "failure/failure.h"

namespace velkor {

// Collects the failures of one run, so that the code which ends the run can
// tell the player the first one: that is the cause, whatever was logged
// after it. A failure point calls record_failure() beside the log line it
// writes; a run installs a sink for its length with scoped_failure_sink.
// Thread-safe: downloads fail on the transfer threads.
class failure_sink {
 public:
  void record(failure f);
  // The first failure recorded since the last clear(), if any.
  std::optional<failure> first() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<failure> first_;
};

// Installs `sink` as the process's current one for its own lifetime, and
// puts back the one before. Made and destroyed on one thread, with no
// failure point running on another.
class scoped_failure_sink {
 public:
  explicit scoped_failure_sink(failure_sink& sink);
  ~scoped_failure_sink();
  scoped_failure_sink(const scoped_failure_sink&) = delete;
  scoped_failure_sink& operator=(const scoped_failure_sink&) = delete;

 private:
  failure_sink* previous_;
};

// Hands `f` to the current sink; dropped when none is installed.
void record_failure(failure f);
inline void record_failure(failure_category category, std::string cause, std::string object = {},
                           std::string fix = {}) {
  record_failure(failure{category, std::move(cause), std::move(object), std::move(fix)});
}

}  // namespace velkor
