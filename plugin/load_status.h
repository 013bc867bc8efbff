#pragma once

#include <cstdint>
#include <ostream>

namespace velkor {

// The enumerators, kept in one list so that their names can be written out.
#define VELKOR_LOAD_STATUS_ENUMERATORS \
  NotLoaded = 0, LoadErrorNotPresent = 1, LoadErrorABIMismatch = 2, Loaded = 3

// The outcome of loading a launcher core library, decided once by
// LauncherPlugin's constructor.
enum class LoadStatus : std::int32_t { VELKOR_LOAD_STATUS_ENUMERATORS };

// Writes the enumerator's name ("LoadErrorNotPresent"); a value that is not
// an enumerator writes nothing.
std::ostream& operator<<(std::ostream& out, LoadStatus status);

}  // namespace velkor
