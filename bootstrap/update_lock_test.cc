/*
 * Drives the update lock on real files in a temporary folder, with real flock() calls, and the
 * wait limit through its environment variable. Each lock test first plants or holds something at
 * the lock's name, then asks acquire() for its result and compares the message, because the player
 * is to run the command in it. The fixture's helper never allows a wait; tests about waiting or
 * refusing early call acquire() with their own limit and callback. Checks that need a second user
 * are skipped where the process cannot switch users.
 */
#include "bootstrap/update_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/privileges.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velkor::bootstrap {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velkor::filesystem::path;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// `noted` tells a refused value from one that was not given: both yield 15 minutes, but only the
// refused one leaves a line for the log.
TEST(UpdateLockWaitLimitTest, TakesWholeSecondsFromOneToADayAndTheDefaultOtherwise) {
  const milliseconds fallback = std::chrono::minutes(15);
  struct Case {
    const char* value;  // null: unset
    milliseconds limit;
    bool noted;
  };
  // An empty value counts as unset, so it is not noted. Both bounds are inclusive: 1 and 86400 are
  // taken, 0 and 86401 refused. 100000000000000000 seconds fits in 64 bits, but times 1000 it is
  // 10^20, past the signed limit of about 9.2 * 10^18; the value of 23 nines does not fit even as
  // seconds.
  const Case cases[] = {{nullptr, fallback, false},
                        {"", fallback, false},
                        {"1", seconds(1), false},
                        {"86400", seconds(86400), false},
                        {"0", fallback, true},
                        {"-5", fallback, true},
                        {"86401", fallback, true},
                        // Would overflow as milliseconds and end the wait at once.
                        {"100000000000000000", fallback, true},
                        {"9223372036854775807", fallback, true},
                        {"99999999999999999999999", fallback, true},
                        {"1e17", fallback, true},
                        {"10s", fallback, true},
                        {" 10", fallback, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    velkor::testing::ScopedEnv env("TOLVARINE_UPDATE_LOCK_WAIT", c.value);
    std::string note;
    EXPECT_EQ(updateLockWaitLimit(note), c.limit);
    EXPECT_EQ(!note.empty(), c.noted) << note;
  }
}

// GoogleTest builds a new fixture for each test, so no lock file carries over from one test to the
// next.
class UpdateLockTest : public ::testing::Test {
 protected:
  // Spelled out instead of built from kUpdateLockName, so a changed lock name makes these tests
  // fail.
  std::string Lock() const { return dir_ / ".update.lock"; }

  // For cases that expect an answer at once: the limit is zero and there is no callback to tell of
  // a wait.
  UpdateLock::Result Acquire(UpdateLock& lock, std::string& problem) {
    return lock.acquire(path::fromUnixyPath(dir_.path()), milliseconds(0), nullptr, problem);
  }

  TempDir dir_;
};

TEST_F(UpdateLockTest, SomethingElseAtTheLocksNameIsNamedWithTheCommandThatClearsIt) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the lock's path
    // comes in as the argument.
    void (*plant)(const std::string& lock);
    const char* reason;
  };
  // Each reason ends with an open quote: the test adds the path and the closing quote. One link
  // has a target outside the folder and the other has none, so the refusal must come from the link
  // itself.
  const Case cases[] = {
      {"folder", [](const std::string& lock) { fs::create_directory(lock); },
       "it is a folder. Remove it with: rm -r '"},
      {"link", [](const std::string& lock) { fs::create_symlink("/etc/hostname", lock); },
       "it is a symbolic link, which is never followed. Remove it with: rm '"},
      {"dangling link", [](const std::string& lock) { fs::create_symlink("nowhere", lock); },
       "it is a symbolic link, which is never followed. Remove it with: rm '"},
      {"FIFO", [](const std::string& lock) { mkfifo(lock.c_str(), 0600); },
       "it is a named pipe (FIFO). Remove it with: rm '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. It may be a folder, hence remove_all(), which deletes
    // a link without touching its target.
    fs::remove_all(Lock());
    c.plant(Lock());
    UpdateLock lock;
    std::string problem;
    EXPECT_EQ(Acquire(lock, problem), UpdateLock::Result::Failed);
    EXPECT_EQ(problem, "Cannot lock \"" + Lock() + "\" against other updates: " + c.reason +
                           Lock() + "' and start Tolvarine again.");
    // The dangling link's target is relative to this folder, so creating a file through the link
    // would have made "nowhere" here.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

TEST_F(UpdateLockTest, IsMadeForThePlayerAloneAndAnotherUsersLockIsRefused) {
  // Made anew, or left readable by all by an earlier version.
  for (const int earlier_mode : {-1, 0666}) {
    SCOPED_TRACE(earlier_mode);
    fs::remove(Lock());
    if (earlier_mode >= 0) {
      WriteFile(Lock(), "");
      // The umask can trim the mode a file is created with but does not affect chmod(), so the
      // file really starts as 0666.
      chmod(Lock().c_str(), static_cast<mode_t>(earlier_mode));
    }
    UpdateLock lock;
    std::string problem;
    ASSERT_EQ(Acquire(lock, problem), UpdateLock::Result::Held) << problem;
    struct stat info;
    ASSERT_EQ(stat(Lock().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600);
  }
  // The skip leaves the test body here, after the mode checks above have already run for everyone.
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch users";
  // Nobody else can open it, so nobody else can hold it.
  chmod(dir_.path().c_str(), 0755);
  // With the folder at 0755 the other user can reach the file, so EACCES comes from the lock's own
  // 0600. The callback gives 0 for exactly that refusal.
  EXPECT_EQ(velkor::testing::RunAsUser(velkor::testing::OtherUser(),
                                       [&] {
                                         const int fd = open(Lock().c_str(), O_RDONLY);
                                         return fd < 0 && errno == EACCES ? 0 : 1;
                                       }),
            0);
  // A lock of another user's (the folder being the player's) is not used.
  const velkor::testing::TestUser other = velkor::testing::OtherUser();
  // The mode stays 0600 and root could still open the file, so only a check of its owner can
  // refuse it.
  ASSERT_EQ(chown(Lock().c_str(), other.uid, other.gid), 0);
  UpdateLock lock;
  std::string problem;
  EXPECT_EQ(Acquire(lock, problem), UpdateLock::Result::Failed);
  EXPECT_EQ(problem, "Cannot lock \"" + Lock() +
                         "\" against other updates: it belongs to the "
                         "user id " +
                         std::to_string(other.uid) + ". Remove it with: rm -f '" + Lock() +
                         "' and start Tolvarine again.");
}

TEST_F(UpdateLockTest, AnotherUsersProgramHoldingAnOldOpenLockIsNamedAtOnce) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch users";
  chmod(dir_.path().c_str(), 0755);
  // An earlier version left the lock readable by all; the attacker opened
  // it then and holds it.
  WriteFile(Lock(), "");
  chmod(Lock().c_str(), 0644);
  const velkor::testing::TestUser attacker = velkor::testing::OtherUser();
  velkor::testing::HeldAsUser holder(attacker, [&] {
    // flock() grants an exclusive lock on a descriptor opened just for reading, so read permission
    // is enough to hold the lock.
    const int fd = open(Lock().c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  // Without a real holder the acquire() below would have nothing to refuse.
  ASSERT_TRUE(holder.held());

  UpdateLock lock;
  std::string problem;
  bool waited = false;
  // Refused at once, not after the whole wait.
  EXPECT_EQ(
      lock.acquire(
          path::fromUnixyPath(dir_.path()), std::chrono::hours(1), [&] { waited = true; }, problem),
      UpdateLock::Result::Failed);
  EXPECT_FALSE(waited);
  // The process number is not known beforehand, so the message is checked in two pieces: the text
  // before it must start at position 0, the text after it may be found anywhere.
  EXPECT_EQ(problem.rfind("Cannot lock \"" + Lock() +
                              "\" against other updates: a program of "
                              "the user id " +
                              std::to_string(attacker.uid) + " (process ",
                          0),
            0u)
      << problem;
  EXPECT_NE(
      problem.find(") holds it. Remove it with: rm -f '" + Lock() + "' and start Tolvarine again."),
      std::string::npos)
      << problem;
  holder.Release();

  // The fix works: a new lock nobody else can open.
  fs::remove(Lock());
  // A flock belongs to the file, not to its name: once the name is removed, acquire() makes a new
  // file that old descriptors do not refer to.
  UpdateLock fresh;
  EXPECT_EQ(Acquire(fresh, problem), UpdateLock::Result::Held) << problem;
}

TEST_F(UpdateLockTest, ALockHeldByAnotherStartOfThePlayersIsWaitedFor) {
  // flock() locks belong to the open file description, so this second open conflicts with
  // acquire() even within one process. The owner is the same user, which makes it a wait and not a
  // refusal.
  const int held = open(Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  UpdateLock lock;
  std::string problem;
  int told = 0;
  EXPECT_EQ(lock.acquire(
                path::fromUnixyPath(dir_.path()), milliseconds(100), [&] { ++told; }, problem),
            UpdateLock::Result::TimedOut)
      << problem;
  // Once for the whole wait, however often the lock is tried in the 100 ms.
  EXPECT_EQ(told, 1);
  close(held);
}

}  // namespace

}  // namespace velkor::bootstrap
