#pragma once

#include <string>
#include <vector>

#include "filesystem/path.h"

namespace velkor::platform {

// Starting other programs. `arguments` never include the program's own name;
// the program runs with this process's environment. Nothing goes through a
// shell. Main thread only.

// Runs `program` in `workingDirectory` (the current one when empty) and
// waits for it. Its exit status, or 128 + the signal number when a signal
// ended it; -1 when it could not be started, with the reason in `error`.
int runProcess(const filesystem::path& program, const std::vector<std::string>& arguments,
               const filesystem::path& workingDirectory, std::string& error);

// Starts `program` as an independent process in a session of its own and
// returns without waiting; it is not this process's child and outlives it.
// False, with the reason in `error`, when it could not be started.
bool startDetachedProcess(const filesystem::path& program,
                          const std::vector<std::string>& arguments, std::string& error);

// Replaces this process with `program` (execv): the same process, terminal,
// process group and environment, so the exit status becomes the program's.
// Every descriptor above standard error is closed on the exec, whoever
// opened it. Returns only when the exec failed, with the reason in `error`;
// the descriptors are then still open (closed on a later exec only).
void replaceProcess(const filesystem::path& program, const std::vector<std::string>& arguments,
                    std::string& error);

}  // namespace velkor::platform
