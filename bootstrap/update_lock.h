#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/unique_fd.h"

namespace velkor::bootstrap {

inline constexpr const char* kUpdateLockName = ".update.lock";

// The right to change what is installed for one folder: an exclusive flock
// on a lock file in that folder (kUpdateLockName in the work folder), held
// from acquire() until this object is destroyed or the process ends (a crash
// releases it). The updater takes it before it opens its log or plans
// anything, so two starts at once update one after the other and the second
// decides again from what the first installed. Main thread.
class UpdateLock {
 public:
  enum class Result { Held, TimedOut, Failed };

  explicit UpdateLock(std::string fileName = kUpdateLockName) : file_name_(std::move(fileName)) {}
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  // Waits at most `limit` for the lock of `folder`, calling `waiting` once
  // when another process holds it. Failed, with the player's message and its
  // fix in `problem`, when the folder could be changed by another user or
  // the lock file is not a regular file of this user's (a link planted at
  // its name is never followed). The lock file is made 0600, so no other
  // user can open it to hold it.
  Result acquire(const velkor::filesystem::path& folder, std::chrono::milliseconds limit,
                 const std::function<void()>& waiting, std::string& problem);

 private:
  std::string file_name_;
  velkor::filesystem::unique_fd fd_;
};

// The work folder the settings will choose for `args` (program path first):
// the first "--workDir" value in its absolute form, created when missing, or
// the application-data folder; the empty path when that value names no
// usable folder (the settings then refuse it).
velkor::filesystem::path updateLockFolder(const std::vector<std::string>& args);

// How long a start waits for a running update (or a running seed copy): the
// whole seconds of TOLVARINE_UPDATE_LOCK_WAIT when set and within 1 s to one
// day, else 15 minutes. A value that is set but refused gives the default
// and a line for the log in `note`.
std::chrono::milliseconds updateLockWaitLimit(std::string& note);

// The message of a wait for `lockFile` that gave up after `limit`: who may
// hold it and how to find them.
std::string lockTimedOutHint(const velkor::filesystem::path& lockFile);

}  // namespace velkor::bootstrap
