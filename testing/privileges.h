#pragma once

#include <sys/types.h>

#include <functional>

namespace velkor::testing {

// True when the process may switch to another user (it runs as root), so that
// a test about refused permissions can run its check as an ordinary user.
bool CanDropPrivileges();

// Runs `body` in a forked child that has switched to the user "nobody" and
// returns the child's result: the value `body` returned, or -1 when the child
// could not switch or died. Only the child loses its privileges. `body` must
// not use gtest assertions; report through the returned value instead.
int RunAsNobody(const std::function<int()>& body);

// An unprivileged user a test can switch to.
struct TestUser {
  uid_t uid;
  gid_t gid;
};
// "nobody": the player in tests about other users.
TestUser Nobody();
// A second unprivileged user, the attacker: an id and a group no account of
// the user database has, so it shares nothing with the player.
TestUser OtherUser();
// RunAsNobody() for `user`.
int RunAsUser(const TestUser& user, const std::function<int()>& body);

}  // namespace velkor::testing
