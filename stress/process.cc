/*
 * Starts programs with a chosen environment, folder, output file and user, and follows each one
 * until it has been reaped. A status of -2 means not reaped yet; polling, waiting and killing all
 * go through one reaping step, which alone replaces that value. Processes can also be found by
 * their executable through /proc, which covers those that no Child object holds.
 */
#include "stress/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace velkor::stress {

namespace {

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The pointers lead into the given strings, which must stay alive and unchanged until exec. The
// closing null is what execve stops at.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& directory, const std::string& output_file, uid_t uid, gid_t gid) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment;
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(env);
  // Opened before the fork so that a failure can throw here. The descriptor closes at exec, while
  // its copies on 1 and 2 stay open.
  const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot write " + output_file);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The user id goes last: once root is given up, the groups can no longer be changed.
    if (uid != static_cast<uid_t>(-1) &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(125);
    // Runs after the switch, so that user must be able to enter the folder.
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  ::close(out);
}

// With WNOHANG a live child yields 0 and the status stays -2; with 0 the call blocks until the
// child ends.
void Child::Reap(int options) {
  int raw = 0;
  struct rusage usage;
  pid_t done = 0;
  while ((done = ::wait4(pid_, &raw, options, &usage)) < 0 && errno == EINTR) {
  }
  if (done == pid_) {
    status_ = StatusOf(raw);
    max_rss_kb_ = usage.ru_maxrss;
  }
}

// A reaped pid may be reused by the system, so it is not waited for again.
bool Child::running() {
  if (status_ != -2) return false;
  Reap(WNOHANG);
  return status_ == -2;
}

int Child::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

// The same guard keeps the signal from reaching a stranger with a reused pid.
void Child::Kill() {
  if (status_ != -2) return;
  ::kill(pid_, SIGKILL);
  Reap(0);
}

std::vector<pid_t> ProcessesRunning(const std::string& executable) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    // readlink adds no terminator, so the length comes from n. Processes whose link cannot be read
    // are skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<std::size_t>(n)) == executable) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Returns at once when nothing runs yet; it does not wait for a start.
bool WaitUntilNoneRun(const std::string& executable, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcessesRunning(executable).empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Only the instances of this run's own bundle: started by this driver.
      for (pid_t pid : ProcessesRunning(executable)) ::kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velkor::stress
