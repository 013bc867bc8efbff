/*
 * Runs a check as another user in a forked child and carries its result back in the child's exit
 * status.
 */
#include "testing/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // The groups go first, because after setuid() to an ordinary user the child may no longer
    // change them.
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(255);
    // One byte survives: a result of 256 comes back as 0, and -1 becomes 255, which the parent
    // reports as -1, just like a failed switch.
    _exit(body() & 0xff);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

int RunAsNobody(const std::function<int()>& body) {
  if (getpwnam("nobody") == nullptr) return -1;
  return RunAsUser(Nobody(), body);
}

}  // namespace velkor::testing
