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

// A process of `user`'s that keeps running while the test goes on, as an
// attacker's program would: the constructor forks it, runs `setup` there
// (a file opened, a lock taken) and waits until it is done; the process
// then waits until Release() or the destructor ends it. held() tells
// whether `setup` returned true. `setup` must not use gtest assertions.
class HeldAsUser {
 public:
  HeldAsUser(const TestUser& user, const std::function<bool()>& setup);
  ~HeldAsUser();
  HeldAsUser(const HeldAsUser&) = delete;
  HeldAsUser& operator=(const HeldAsUser&) = delete;

  bool held() const { return held_; }
  void Release();

 private:
  pid_t child_ = -1;
  int done_ = -1;  // closed to end the process
  bool held_ = false;
};

}  // namespace velkor::testing
