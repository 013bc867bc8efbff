// Must not build with -Werror=thread-safety: scripts/test checks that it
// does not, so that an analysis turned off (by a macro gone empty, a flag
// lost) cannot pass for a clean one.
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace {

struct Counter {
  velkor::sync::Mutex mutex;
  int value VELKOR_GUARDED_BY(mutex) = 0;
};

}  // namespace

int main() {
  Counter counter;
  {
    velkor::sync::MutexLock lock(counter.mutex);
    ++counter.value;
  }
  ++counter.value;  // outside the lock
  return 0;
}
