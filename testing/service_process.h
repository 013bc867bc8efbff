#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace velkor::testing {

// Running the real servers of a test (nghttpd, nghttpx, varnishd, hitch,
// nginx, the devserver) as processes of their own on loopback ports.

// The program's full name in the usual folders, or empty.
std::string FindProgram(const std::string& name);

// Starts `args` in a process group of its own (so that stopping it reaches
// any process it forks), its output appended to `output`; -1 when it cannot
// start.
pid_t SpawnService(const std::vector<std::string>& args, const std::string& output);

// Ends the group of `pid`: SIGTERM, then SIGKILL after 3 s; leaves -1 in
// `pid`. Does nothing for -1.
void StopService(pid_t& pid);

// Runs `args` to its end, its output appended to `output`; its exit status,
// or -1 when it could not start or was killed.
int RunToExit(const std::vector<std::string>& args, const std::string& output);

// True for a process SpawnService() started that StopService() has not
// ended: a test that waits for all its children leaves these alone.
bool IsServiceProcess(pid_t pid);

// True while `pid` has not exited.
bool ServiceRunning(pid_t pid);

// True when a connection to 127.0.0.1:`port` is accepted.
bool LoopbackAccepts(int port);

// Waits up to 10 s until each of `ports` accepts while all of `pids` run.
bool AwaitListening(const std::vector<pid_t>& pids, const std::vector<int>& ports);

// The published configuration file `file` (below docs/serving) with each
// of `replacements` (a line as published, the test's line) made once, so
// that a test runs the very file the README quotes. Throws
// std::runtime_error when the file no longer has one of those lines.
std::string ServingConfiguration(
    const std::string& file, const std::vector<std::pair<std::string, std::string>>& replacements);

}  // namespace velkor::testing
