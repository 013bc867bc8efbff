#pragma once

#include <cstdint>
#include <ostream>

namespace velkor::net {

enum class RequestState : std::int32_t {
  NotStarted = 0,
  InProgress = 1,
  Done = 2,     // the response finished loading, whatever its status code
  Aborted = 3,  // abort() cancelled a running attempt
  Failed = 4,   // transport error, time-out, refused URL or certificate
};

// Writes the state's name, for diagnostics.
std::ostream& operator<<(std::ostream& out, RequestState state);

}  // namespace velkor::net
