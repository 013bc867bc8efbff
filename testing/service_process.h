#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkor::testing {

// The pieces the tests' real services share: finding a program, starting it
// as a process group of its own, seeing that it accepts, and stopping it.

// The program's full name in the usual folders, or empty.
std::string Program(const std::string& name);

// Starts `args` in a process group of its own (so that stopping it reaches
// any process it forks), its output into `output`; -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output);

// Ends the group (SIGTERM, then SIGKILL after 3 s) and reaps `pid`; sets it
// to -1. Nothing when it is not above 0.
void Stop(pid_t& pid);

// Whether something on 127.0.0.1 accepts a connection on `port`.
bool Accepts(int port);

// Whether `pid` is a child that has not ended.
bool Running(pid_t pid);

}  // namespace velkor::testing
