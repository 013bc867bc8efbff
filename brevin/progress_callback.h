#pragma once

#include <functional>

namespace velkor::brevin {

// Percent of the whole run, 0 to 100; -1 while a step of unknown length runs.
using progress_callback = std::function<void(double)>;

}  // namespace velkor::brevin
