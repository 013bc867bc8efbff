/*
 * Spreads numbered calls over a few threads that draw indexes from one shared atomic counter, so a
 * slow call does not hold up the others.
 */
#include "tools/publish/work_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace velkor::publish {

bool run_parallel(size_t count, unsigned threads, const std::function<bool(size_t)>& body) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // An index drawn after a failure is dropped without being run.
    for (size_t i = next++; i < count && !failed; i = next++)
      if (!body(i)) failed = true;
  };
  // The caller works too, so 8 threads for 3 items start only 2. With a count of 0 none start and
  // the result is true.
  const size_t helpers = std::min<size_t>(std::max(threads, 1u), count);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < helpers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return !failed;
}

}  // namespace velkor::publish
