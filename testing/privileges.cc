/*
 * Runs test code under another user's ids in forked children, so that the test process keeps its
 * own. RunAsUser() brings the result back as the child's exit status. HeldAsUser keeps its child
 * alive between two pipes: a byte on one reports how the setup went, and closing the other ends
 * the child.
 */
#include "testing/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::testing {

bool CanDropPrivileges() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

TestUser Nobody() {
  const passwd* nobody = getpwnam("nobody");
  return nobody != nullptr ? TestUser{nobody->pw_uid, nobody->pw_gid} : TestUser{65534, 65534};
}

TestUser OtherUser() {
  // High enough to be clear of the accounts a system or a site hands out.
  uid_t uid = 61234;
  while (getpwuid(uid) != nullptr) ++uid;
  gid_t gid = 61234;
  while (getgrgid(gid) != nullptr) ++gid;
  return TestUser{uid, gid};
}

int RunAsUser(const TestUser& user, const std::function<int()>& body) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The user id goes last: after setuid() the child may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(255);
    // An exit status holds eight bits: 256 arrives as 0, and 255 or -1 as the -1 that also means
    // failure.
    _exit(body() & 0xff);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

HeldAsUser::HeldAsUser(const TestUser& user, const std::function<bool()>& setup) {
  int ready[2];
  int done[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(done, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  child_ = fork();
  if (child_ == 0) {
    close(ready[0]);
    // While the child held this end itself, its read() below would never see end of file.
    close(done[1]);
    char state = 'n';
    if (setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0 && setup())
      state = 'y';
    if (write(ready[1], &state, 1) != 1) _exit(1);
    char ignored;
    // Ends when the test closes its end.
    while (read(done[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before reporting makes the read() below
  // return 0 instead of blocking.
  close(ready[1]);
  close(done[0]);
  done_ = done[1];
  char state = 'n';
  held_ = child_ > 0 && read(ready[0], &state, 1) == 1 && state == 'y';
  close(ready[0]);
}

HeldAsUser::~HeldAsUser() { Release(); }

void HeldAsUser::Release() {
  if (done_ >= 0) close(done_);
  done_ = -1;
  if (child_ > 0) waitpid(child_, nullptr, 0);
  child_ = -1;
}

int RunAsNobody(const std::function<int()>& body) {
  if (getpwnam("nobody") == nullptr) return -1;
  return RunAsUser(Nobody(), body);
}

}  // namespace velkor::testing
