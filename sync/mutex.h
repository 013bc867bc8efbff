#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sync/thread_annotations.h"

namespace velkor::sync {

// std::mutex as a capability the thread-safety analysis knows: libstdc++'s
// own is not annotated. Members it guards say so with VELKOR_GUARDED_BY.
class VELKOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELKOR_ACQUIRE() { mutex_.lock(); }
  void unlock() VELKOR_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, like std::unique_lock: unlock() and lock()
// let go of it and take it again within the scope.
class VELKOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VELKOR_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() VELKOR_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() VELKOR_ACQUIRE() { lock_.lock(); }
  void unlock() VELKOR_RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable that waits with a MutexLock. Wait in a loop on the
// guarded condition: `while (!done) cond.wait(lock);` keeps the condition's
// reads where the analysis sees the lock held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets go of the lock while it sleeps and holds it again on return, which
  // may be spurious.
  void wait(MutexLock& lock) { condition_.wait(lock.lock_); }
  // As wait(), or returns false once `deadline` has passed.
  bool wait_until(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
    return condition_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void notify_one() { condition_.notify_one(); }
  void notify_all() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace velkor::sync
