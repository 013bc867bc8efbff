#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::filesystem {

// What a started program gets besides its arguments.
struct process_options {
  // The folder it starts in; empty for this process's current one. A
  // relative program path is then looked up from this folder.
  std::string working_directory;
  // Descriptors of ours (above standard error) that become its standard
  // input, output and error; -1 leaves that stream as this process's.
  int input = -1;
  int output = -1;
  int errors = -1;
  // Its environment as NAME=value entries; unset for this process's own, as
  // it is when the program starts.
  std::optional<std::vector<std::string>> environment;
  // A session and process group of its own, away from our terminal.
  bool new_session = false;
};

// One program made ready to start. Everything that allocates (the argument
// and environment vectors, the spawn's actions) happens on construction, so
// start() and replace() allocate nothing and may run in a forked child of a
// multi-threaded process. Nothing goes through a shell or a PATH search, and
// no descriptor above standard error reaches the program. Failures are errno
// values for the caller to word and log. Neither copied nor moved: the
// vectors point into its own strings.
class process_start {
 public:
  // `arguments` do not include the program's own name.
  process_start(std::string program, std::vector<std::string> arguments,
                process_options options = {});
  process_start(const process_start&) = delete;
  process_start& operator=(const process_start&) = delete;
  ~process_start();

  // Starts the program as a child; its pid, or -1 with the reason in
  // `error` (a working directory that cannot be entered and a program that
  // cannot be run are reported here, not as an exit status).
  pid_t start(int& error) const;
  // Replaces this process with the program (the same pid, terminal and
  // process group); the working directory, redirections and session are not
  // applied. Returns only when that failed, with the reason; the descriptors
  // above standard error are then still open but marked close-on-exec.
  int replace() const;

  const std::string& program() const { return program_; }

 private:
  char* const* environment() const;

  const std::string program_;
  std::vector<std::string> arguments_;
  std::optional<std::vector<std::string>> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  // An action that could not be recorded, reported by start().
  int setup_error_ = 0;
};

}  // namespace velkor::filesystem
