#pragma once

#include <cstddef>

namespace velkor::brevin {

// The run's progress once `applied` of `count` changes are in the folder:
// the changes cover 85 to 100 in equal steps, ending at exactly 100 with the
// last. Never outside 85..100, whatever the arguments.
double applied_progress(std::size_t applied, std::size_t count);

}  // namespace velkor::brevin
