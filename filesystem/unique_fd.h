#pragma once

#include <unistd.h>

namespace velkor::filesystem {

// Owns one file descriptor and closes it when it goes, or when another takes
// its place. Moving hands the descriptor over; the moved-from object then
// owns nothing. Not thread-safe.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up, open, to whoever takes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead. The close's
  // result is not examined: callers that must know (a written file) close
  // with close() instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's result (0, or -1 with errno set);
  // the descriptor is given up either way.
  int close() { return fd_ < 0 ? 0 : ::close(release()); }

 private:
  int fd_;
};

// A pipe whose two ends close on exec (a child gets one only through an
// explicit redirection). False, with errno set, when the pipe could not be
// made; both are then left as they were.
bool make_pipe(unique_fd& read_end, unique_fd& write_end);

}  // namespace velkor::filesystem
