#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "failure/error_text.h"
#include "filesystem/process_start.h"
#include "filesystem/unique_fd.h"

namespace velkor::platform {
namespace {

using filesystem::process_options;
using filesystem::process_start;
using filesystem::unique_fd;

std::string cannot_start(const std::string& program, int error) {
  return "cannot start " + program + ": " + velkor::error_text(error);
}

std::string failed(const char* call, int error) {
  return std::string(call) + " failed: " + velkor::error_text(error);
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
  process_options options;
  if (!workingDirectory.components.empty() || !workingDirectory.root.empty()) {
    options.working_directory = workingDirectory.toUnixyPath();
  }
  const process_start process(program.toUnixyPath(), arguments, std::move(options));
  int failure = 0;
  const pid_t child = process.start(failure);
  if (child < 0) {
    error = cannot_start(process.program(), failure);
    return -1;
  }
  const int status = wait_for(child);
  if (status < 0) error = failed("waitpid", errno);
  return status;
}

bool startDetachedProcess(const filesystem::path& program,
                          const std::vector<std::string>& arguments, std::string& error) {
  // An intermediate child starts the program and exits at once, so the
  // program is adopted by init and never becomes a zombie of ours. All is
  // made ready here: the intermediate child of a multi-threaded process may
  // not allocate.
  process_options options;
  options.new_session = true;
  const process_start process(program.toUnixyPath(), arguments, std::move(options));
  unique_fd report_read;
  unique_fd report_write;
  if (!filesystem::make_pipe(report_read, report_write)) {
    error = failed("pipe", errno);
    return false;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    error = failed("fork", errno);
    return false;
  }
  if (middle == 0) {
    int failure = 0;
    if (process.start(failure) < 0) {
      (void)!write(report_write.get(), &failure, sizeof failure);
      _exit(1);
    }
    _exit(0);
  }
  report_write.reset();
  int failure = 0;
  ssize_t got;
  do {
    got = read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  const int status = wait_for(middle);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    error = cannot_start(process.program(), failure);
    return false;
  }
  if (status != 0) {
    error = "cannot start " + process.program();
    return false;
  }
  return true;
}

void replaceProcess(const filesystem::path& program, const std::vector<std::string>& arguments,
                    std::string& error) {
  const process_start process(program.toUnixyPath(), arguments);
  error = cannot_start(process.program(), process.replace());
}

}  // namespace velkor::platform
