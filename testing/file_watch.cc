/*
 * Gives tests two bounded waits, one woken by inotify events and one that polls a condition; both
 * check at least once, even with a limit of zero.
 */
#include "testing/file_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>

#include "testing/temp_dir.h"

namespace velkor::testing {

bool WaitForFileText(const std::string& file, const std::string& text,
                     std::chrono::milliseconds limit) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  const std::size_t slash = file.rfind('/');
  // The folder is watched because the file may not exist yet: "/tmp/x/log" gives "/tmp/x/", a bare
  // "log" gives ".".
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  bool found = false;
  // Watched before the first read: a write between the two still wakes us.
  if (inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ReadFile(file).find(text) != std::string::npos) {
        found = true;
        break;
      }
      // Rounded up, so that a last 0.4 ms becomes a 1 ms poll instead of counting as passed.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready = {watch, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      char events[4096];
      // Empties the queue, or the next poll() would return at once for old events; the descriptor
      // is non-blocking, so the loop ends when nothing is left.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velkor::testing
