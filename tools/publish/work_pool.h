#pragma once

#include <cstddef>
#include <functional>

namespace velkor::publish {

// Runs `body(0)` to `body(count - 1)` on up to `threads` threads, each index
// once, and returns whether every call returned true. After the first false
// no new index is started; those already running finish.
bool run_parallel(size_t count, unsigned threads, const std::function<bool(size_t)>& body);

}  // namespace velkor::publish
