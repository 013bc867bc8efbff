#pragma once

// Running the bundle's programs and the publisher from the entry tests: a
// program runs in an environment of the test's choosing with its output in
// files, and the test waits for it and for every process it left running.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/service_process.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace velkor::entry_test {

// A copy of this process's environment with some variables set or removed.
class Environment {
 public:
  Environment() {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) values_[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  void Set(const std::string& name, const std::string& value) { values_[name] = value; }
  void Unset(const std::string& name) { values_.erase(name); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    for (const auto& [name, value] : values_) entries.push_back(name + "=" + value);
    return entries;
  }

 private:
  std::map<std::string, std::string> values_;
};

// A command line with its environment and folder, laid out for execve before
// the fork: a child of this multi-threaded process may only exec.
class PreparedCommand {
 public:
  PreparedCommand(const std::vector<std::string>& command, const Environment& environment,
                  const std::string& directory)
      : arguments_(command), environment_(environment.Entries()), directory_(directory) {
    for (std::string& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    for (std::string& entry : environment_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  PreparedCommand(const PreparedCommand&) = delete;
  PreparedCommand& operator=(const PreparedCommand&) = delete;

  // Forks a child in a process group of its own that writes its standard
  // output and error to `out` and `err` and execs the command. -1 when the
  // fork failed; an exec failure ends the child with 127.
  pid_t Spawn(int out, int err) const {
    const pid_t child = fork();
    if (child != 0) return child;
    setpgid(0, 0);
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    if (!directory_.empty() && chdir(directory_.c_str()) != 0) _exit(126);
    execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::string directory_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The exit status of a waited-for process, 128 + the signal when one ended it.
inline int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Makes this process the reaper of its orphaned descendants: a relaunched
// bootstrap, detached from the instance that started it, then becomes this
// process's child, so RunProgram() can wait for it and see its exit status.
inline bool BecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// What one run of a program left behind.
struct Outcome {
  pid_t pid = -1;   // of the program started
  int status = -1;  // of the program started, as ExitCode() gives it
  // Exit statuses of the processes it left running (relaunched instances),
  // in the order they ended.
  std::vector<int> detached;
  std::string out;  // standard output of the program and of all it started
  std::string err;
  bool timed_out = false;
};

namespace detail {

// The children of this process, by /proc.
inline std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  const std::string own = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = velkor::testing::ReadFile("/proc/" + pid + "/stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const std::size_t ppid_start = stat.find(' ', close + 3);
    if (ppid_start == std::string::npos) continue;
    const std::string ppid =
        stat.substr(ppid_start + 1, stat.find(' ', ppid_start + 1) - ppid_start - 1);
    if (ppid == own) children.push_back(std::atoi(pid.c_str()));
  }
  closedir(proc);
  return children;
}

// Kills the children this process has inherited, which may be relaunched
// instances that keep relaunching.
inline void KillAdoptedChildren() {
  for (pid_t child : Children()) kill(child, SIGKILL);
}

// True when every child left is a server the test runs (a cache, an origin).
inline bool OnlyServicesLeft() {
  for (pid_t child : Children())
    if (!velkor::testing::IsServiceProcess(child)) return false;
  return true;
}

}  // namespace detail

// Runs `command` and waits for it and for every process it left running,
// at most `timeout`; after that everything is killed and `timed_out` set.
// The program's standard output and error go to `output` + ".out" and
// ".err", appended to by everything it starts, and are read back at the end.
// Only one RunProgram() at a time: it reaps every child of this process but
// the servers the test started with velkor::testing::Spawn().
inline Outcome RunProgram(const std::vector<std::string>& command, const Environment& environment,
                          const std::string& directory, const std::string& output,
                          std::chrono::seconds timeout = std::chrono::seconds(60)) {
  Outcome outcome;
  const std::string out_file = output + ".out";
  const std::string err_file = output + ".err";
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  const int out = open(out_file.c_str(), flags, 0644);
  const int err = open(err_file.c_str(), flags, 0644);
  PreparedCommand prepared(command, environment, directory);
  const pid_t child = out >= 0 && err >= 0 ? prepared.Spawn(out, err) : -1;
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  if (child < 0) return outcome;
  outcome.pid = child;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool child_ended = false;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended == child) {
      outcome.status = ExitCode(status);
      child_ended = true;
    } else if (ended > 0) {
      outcome.detached.push_back(ExitCode(status));
    } else if (ended == 0) {
      // What it left running is this process's child by now.
      if (child_ended && detail::OnlyServicesLeft()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        outcome.timed_out = true;
        kill(-child, SIGKILL);
        detail::KillAdoptedChildren();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(outcome.timed_out ? 50 : 5));
    } else if (errno != EINTR) {
      break;  // ECHILD: nothing of it is left
    }
  }
  outcome.out = velkor::testing::ReadFile(out_file);
  outcome.err = velkor::testing::ReadFile(err_file);
  return outcome;
}

// Runs `command` in a child that `run_as` puts under another user (as
// velkor::testing::RunAsNobody does) and waits for it; no relaunched
// instances are followed. Standard output and error go to `output` + ".out"
// and ".err" and are read back; `status` stays -1 when the child could not
// be started or could not report.
inline Outcome RunProgramAs(const std::function<int(const std::function<int()>&)>& run_as,
                            const std::vector<std::string>& command, const Environment& environment,
                            const std::string& directory, const std::string& output) {
  Outcome outcome;
  const std::string out_file = output + ".out";
  const std::string err_file = output + ".err";
  const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int report[2];
  if (out < 0 || err < 0 || pipe(report) != 0) {
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return outcome;
  }
  const PreparedCommand prepared(command, environment, directory);
  // The exit status crosses back through a pipe: the body's own result only
  // says whether it could wait for the program.
  const int body = run_as([&] {
    const pid_t child = prepared.Spawn(out, err);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    const int code = ExitCode(status);
    return write(report[1], &code, sizeof code) == sizeof code ? 0 : 1;
  });
  close(out);
  close(err);
  close(report[1]);
  int code = -1;
  if (body == 0 && read(report[0], &code, sizeof code) == sizeof code) outcome.status = code;
  close(report[0]);
  outcome.out = velkor::testing::ReadFile(out_file);
  outcome.err = velkor::testing::ReadFile(err_file);
  return outcome;
}

// `path` with its links resolved, as the programs report their folders.
inline std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string result = real != nullptr ? real : path;
  free(real);
  return result;
}

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What a run left behind, for a failed expectation's message.
inline std::string Describe(const Outcome& outcome) {
  std::string text = "exit status " + std::to_string(outcome.status) + ", detached:";
  for (int status : outcome.detached) text += " " + std::to_string(status);
  if (outcome.timed_out) text += " (timed out)";
  return text + "\n--- stdout:\n" + outcome.out + "--- stderr:\n" + outcome.err;
}

// A player's environment below `root`: home, data and cache folders there,
// `ca_file` as the one extra authority to trust, no proxy for loopback, no
// display, and none of the variables that would move the temporary folder.
inline void UsePlayerFolders(Environment& environment, const std::string& root,
                             const std::string& ca_file) {
  environment.Set("XDG_DATA_HOME", root + "/data");
  environment.Set("XDG_CACHE_HOME", root + "/cache");
  environment.Set("HOME", root + "/home");
  environment.Set("CURL_CA_BUNDLE", ca_file);
  environment.Set("NO_PROXY", "127.0.0.1,localhost");
  environment.Set("no_proxy", "127.0.0.1,localhost");
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TMPDIR", "TMP", "TEMP", "TEMPDIR",
                           "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    environment.Unset(name);
  }
}

// The releases the tests publish, below `folder`: core-1.0 and core-2.0 of
// the sample launcher core (its library and a README that names the
// version) and runtime, a java that echoes its arguments.
inline void LaySampleReleases(const std::string& folder) {
  for (const char* version : {"1.0", "2.0"}) {
    const std::string core = folder + "/core-" + version;
    std::filesystem::create_directories(core);
    std::filesystem::copy_file(SAMPLE_LAUNCHER_CORE, core + "/launcher.so");
    velkor::testing::WriteFile(core + "/README.txt",
                               std::string("Sample launcher core ") + version + "\n");
  }
  velkor::testing::WriteFile(folder + "/runtime/bin/java",
                             "#!/bin/sh\necho \"sample runtime $*\"\n");
  chmod((folder + "/runtime/bin/java").c_str(), 0755);
}

// A fresh bundle in `root`/bundle of the two programs of the build folder
// `bin`.
inline void InstallBundle(const std::string& bin, const std::string& root) {
  std::filesystem::remove_all(root + "/bundle");
  std::filesystem::create_directories(root + "/bundle/bin");
  for (const char* program : {"tolvarine", "tolvarine-updater"})
    std::filesystem::copy_file(bin + "/" + program, root + "/bundle/bin/" + program);
}

// Publishes `version` of `component` from the folder `from` into the service
// tree `service_dir`, served at `base_url`, with the release publisher. False
// with the publisher's output in `problem` when it failed. `options` go on
// the publisher's command line as well.
inline bool Publish(const std::string& service_dir, const std::string& base_url,
                    const std::string& component, const std::string& version,
                    const std::string& from, std::string& problem,
                    const std::vector<std::string>& options = {}) {
  std::vector<std::string> command = {TOLVARINE_PUBLISH,
                                      "--service",
                                      service_dir,
                                      "--base-url",
                                      base_url,
                                      "--component",
                                      component,
                                      "--version",
                                      version,
                                      "--from",
                                      from,
                                      "--lzma-preset",
                                      "0"};
  command.insert(command.end(), options.begin(), options.end());
  const Outcome outcome = RunProgram(command, Environment(), "", service_dir + ".publish");
  problem = "exit status " + std::to_string(outcome.status) + ": " + outcome.out + outcome.err;
  return outcome.status == 0;
}

}  // namespace velkor::entry_test
