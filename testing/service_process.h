#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace velkor::testing {

// The pieces the tests' real services share: finding a program, starting it
// as a process group of its own, seeing that it accepts, and stopping it.

// The program's full name in the usual folders, or empty.
std::string Program(const std::string& name);

// Starts `args` in a process group of its own (so that stopping it reaches
// any process it forks), its output into `output`; -1 when it cannot start.
// Until Stop(), IsServiceProcess() knows it.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output);

// Ends the group (SIGTERM, then SIGKILL after 3 s) and reaps `pid`; sets it
// to -1. Nothing when it is not above 0.
void Stop(pid_t& pid);

// Whether something on 127.0.0.1 accepts a connection on `port`.
bool Accepts(int port);

// Whether `pid` is a child that has not ended.
bool Running(pid_t pid);

// True for a process Spawn() started that Stop() has not ended: a test that
// waits for all its children leaves these alone.
bool IsServiceProcess(pid_t pid);

// Whether every socket that listens on each of `ports` (on 127.0.0.1 or on
// every address, at least one for each) belongs to a process of one of the
// process groups `groups` (as Spawn() makes them), and so none to another
// program that took the port. True where the system does not list its
// sockets (no /proc/net/tcp): there, what accepts has to do.
bool OwnsPorts(const std::vector<pid_t>& groups, const std::vector<int>& ports);

// Waits until each of `ports` accepts while all of `pids` run, up to 30 s
// (varnishd compiles its VCL first, slowly on a loaded machine); false when
// one of them ended, or when what accepts is not theirs (OwnsPorts()).
bool AwaitListening(const std::vector<pid_t>& pids, const std::vector<int>& ports);

// Runs `args` to its end, its output appended to `output`; its exit status,
// or -1 when it could not start or was killed.
int RunToExit(const std::vector<std::string>& args, const std::string& output);

// The published configuration file `file` (below docs/serving) with each
// of `replacements` (a line as published, the test's line) made once, so
// that a test runs the very file the README quotes. Throws
// std::runtime_error when the file no longer has one of those lines.
std::string ServingConfiguration(
    const std::string& file, const std::vector<std::pair<std::string, std::string>>& replacements);

}  // namespace velkor::testing
