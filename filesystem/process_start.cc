#include "filesystem/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace velkor::filesystem {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// Marks every descriptor above standard error close-on-exec: the log, the
// connections of finished requests and whatever a library left open must not
// reach the program. Only async-signal-safe calls.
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

}  // namespace

process_start::process_start(std::string program, std::vector<std::string> arguments,
                             process_options options)
    : program_(std::move(program)), environment_(std::move(options.environment)) {
  arguments_.reserve(arguments.size() + 1);
  arguments_.push_back(program_);
  for (std::string& argument : arguments) arguments_.push_back(std::move(argument));
  argv_ = pointers(arguments_);
  if (environment_) envp_ = pointers(*environment_);

  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  auto record = [this](int result) {
    if (setup_error_ == 0) setup_error_ = result;
  };
  const std::pair<int, int> redirections[] = {{options.input, STDIN_FILENO},
                                              {options.output, STDOUT_FILENO},
                                              {options.errors, STDERR_FILENO}};
  for (const auto& [from, to] : redirections) {
    if (from >= 0) record(posix_spawn_file_actions_adddup2(&actions_, from, to));
  }
  if (!options.working_directory.empty()) {
    record(posix_spawn_file_actions_addchdir_np(&actions_, options.working_directory.c_str()));
  }
  // After the redirections, which may take their descriptors from there.
  record(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
  if (options.new_session) record(posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID));
}

process_start::~process_start() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

char* const* process_start::environment() const { return environment_ ? envp_.data() : environ; }

pid_t process_start::start(int& error) const {
  if (setup_error_ != 0) {
    error = setup_error_;
    return -1;
  }
  pid_t child = -1;
  // glibc reports a failed chdir or exec of the child as the result here.
  const int result =
      posix_spawn(&child, program_.c_str(), &actions_, &attributes_, argv_.data(), environment());
  if (result != 0) {
    error = result;
    return -1;
  }
  return child;
}

int process_start::replace() const {
  close_descriptors_on_exec();
  execve(program_.c_str(), argv_.data(), environment());
  return errno;
}

}  // namespace velkor::filesystem
