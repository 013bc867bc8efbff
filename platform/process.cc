#include "platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velkor::platform {
namespace {

// Marks every descriptor above standard error close-on-exec: the log, the
// connections of finished requests and whatever a library left open must not
// reach the program started next. Only async-signal-safe calls, for a child
// of a forked multi-threaded process.
void close_descriptors_on_exec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag.
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::vector<char*> make_argv(const std::string& program,
                             const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Forks a child that changes to `directory` (when not empty), optionally
// starts a session of its own, and execs. The exec's failure travels back
// through a close-on-exec pipe, so a missing or non-executable program is
// reported here rather than as an exit status of the child.
// `argv` is built by the caller, so that a child of a forked child need not
// allocate.
pid_t spawn(const std::string& program, std::vector<char*>& argv, const std::string& directory,
            bool new_session, std::string& error) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe failed: ") + std::strerror(errno);
    return -1;
  }
  pid_t child = fork();
  if (child < 0) {
    error = std::string("fork failed: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    close(report[0]);
    int failure = 0;
    if (new_session && setsid() < 0) failure = errno;
    if (failure == 0 && !directory.empty() && chdir(directory.c_str()) != 0) failure = errno;
    if (failure == 0) {
      close_descriptors_on_exec();
      execve(program.c_str(), argv.data(), environ);
      failure = errno;
    }
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int failure = 0;
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    error = std::string("cannot start ") + program + ": " + std::strerror(failure);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int runProcess(const filesystem::path& program, const std::vector<std::string>& arguments,
               const filesystem::path& workingDirectory, std::string& error) {
  const std::string directory = workingDirectory.components.empty() && workingDirectory.root.empty()
                                    ? std::string()
                                    : workingDirectory.toUnixyPath();
  const std::string file = program.toUnixyPath();
  std::vector<char*> argv = make_argv(file, arguments);
  pid_t child = spawn(file, argv, directory, false, error);
  if (child < 0) return -1;
  int status = wait_for(child);
  if (status < 0) error = std::string("waitpid failed: ") + std::strerror(errno);
  return status;
}

bool startDetachedProcess(const filesystem::path& program,
                          const std::vector<std::string>& arguments, std::string& error) {
  // An intermediate child starts the program and exits at once, so the
  // program is adopted by init and never becomes a zombie of ours.
  const std::string file = program.toUnixyPath();
  std::vector<char*> argv = make_argv(file, arguments);
  std::string child_error;
  child_error.reserve(512);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe failed: ") + std::strerror(errno);
    return false;
  }
  pid_t middle = fork();
  if (middle < 0) {
    error = std::string("fork failed: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (middle == 0) {
    close(report[0]);
    pid_t child = spawn(file, argv, std::string(), true, child_error);
    if (child < 0) {
      ssize_t ignored = write(report[1], child_error.data(), child_error.size());
      (void)ignored;
      _exit(1);
    }
    _exit(0);
  }
  close(report[1]);
  char buffer[512];
  ssize_t got;
  while ((got = read(report[0], buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    child_error.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  int status = wait_for(middle);
  if (status != 0) {
    error = child_error.empty() ? "cannot start " + program.toUnixyPath() : child_error;
    return false;
  }
  return true;
}

void replaceProcess(const filesystem::path& program, const std::vector<std::string>& arguments,
                    std::string& error) {
  const std::string file = program.toUnixyPath();
  std::vector<char*> argv = make_argv(file, arguments);
  close_descriptors_on_exec();
  execv(file.c_str(), argv.data());
  error = "cannot start " + file + ": " + std::strerror(errno);
}

}  // namespace velkor::platform
