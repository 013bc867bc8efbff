#include "bootstrap/update_cancel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "filesystem/unique_fd.h"

namespace velkor::bootstrap {

namespace {

constexpr const char* kCancelledMessage = "The update was cancelled.\n";

std::atomic<UpdateCancel*> installed{nullptr};

void writeAll(int fd, const char* text) {
  std::size_t done = 0;
  const std::size_t size = std::strlen(text);
  while (done < size) {
    const ssize_t n = ::write(fd, text + done, size - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

UpdateCancel* UpdateCancel::current() { return installed.load(); }
void UpdateCancel::install(UpdateCancel* cancel) { installed.store(cancel); }

void UpdateCancel::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_ = true;
  // Holding the lock: the updater's thread cannot begin a change meanwhile.
  if (!changing_) exitNow();
}

bool UpdateCancel::beginChange() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requested_) return false;
  changing_ = true;
  return true;
}

void UpdateCancel::endChange() {
  std::lock_guard<std::mutex> lock(mutex_);
  changing_ = false;
  if (requested_) exitNow();
}

bool UpdateCancel::requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

void UpdateCancel::report() const {
  writeAll(STDERR_FILENO, kCancelledMessage);
  // A descriptor of its own in append mode: the log's lines from the
  // updater's thread are whole writes too, so the two do not mix.
  // O_NONBLOCK: a FIFO planted at the log's name must not hold the exit up.
  const velkor::filesystem::unique_fd fd(
      ::open(logFile_.toUnixyPath().c_str(),
             O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return;
  struct stat info;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) writeAll(fd.get(), kCancelledMessage);
}

void UpdateCancel::exitNow() const {
  report();
  // No destructors, no atexit: the other threads are still at work, and the
  // update lock goes with the process.
  ::_exit(1);
}

}  // namespace velkor::bootstrap
