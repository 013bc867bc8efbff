#pragma once

#include <string>
#include <vector>

#include "testing/privileges.h"

namespace velkor::testing {

// A forked copy of a test program that runs threads (a test server, an
// engine) may not start threads of its own: the locks the other threads held
// stay held in it, and ThreadSanitizer ends it. A child that needs threads
// runs in a fresh copy of the test program instead: the fork only executes
// the program again, which runs the registered child in place of its tests.

using FreshChild = int (*)(const std::vector<std::string>& args);

// Registers `body` as the child `name` of this test program; call it from a
// static initializer. Returns true.
bool RegisterFreshChild(const char* name, FreshChild body);

// Runs the registered child `name` with `args` in a fresh copy of the test
// program, as `user` from its first step on, and waits for it. Returns what
// the body returned (0 to 254), or -1 when the child could not start or
// switch users, or died; its standard streams are the caller's. Call it from
// a running test.
int RunFreshChildAs(const TestUser& user, const std::string& name,
                    const std::vector<std::string>& args);

}  // namespace velkor::testing
