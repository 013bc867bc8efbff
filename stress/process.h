#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velkor::stress {

// A program started by the driver, with its standard output and error in
// one file. Not waited for by the destructor: call Wait or Kill.
class Child {
 public:
  // Starts `argv[0]` in `directory` with exactly `environment` ("NAME=value"),
  // as the user `uid` and group `gid` when `uid` is not -1 (the driver must
  // run as root then).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::string& directory, const std::string& output_file,
        uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status, 128 + the signal when killed, or -1 after `limit` (the
  // child is then killed).
  int Wait(std::chrono::milliseconds limit);
  void Kill();
  // The child's peak resident memory in KiB, once it has ended.
  long max_rss_kb() const { return max_rss_kb_; }

 private:
  void Reap(int options);

  pid_t pid_ = -1;
  int status_ = -2;
  long max_rss_kb_ = 0;
};

// The processes running `executable` (compared by /proc/<pid>/exe).
std::vector<pid_t> ProcessesRunning(const std::string& executable);

// Waits until no process runs `executable`; false after `limit`, when the
// ones left are killed.
bool WaitUntilNoneRun(const std::string& executable, std::chrono::milliseconds limit);

}  // namespace velkor::stress
