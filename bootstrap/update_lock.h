#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/path.h"

// The right to change what is installed for one work folder: an exclusive
// flock on the file kUpdateLockName in the work folder, held from acquire()
// until this object is destroyed or the process ends (a crash releases it).
// The updater takes it before it opens its log or plans anything, so two
// starts at once update one after the other and the second decides again
// from what the first installed. Main thread.
class UpdateLock {
 public:
  enum class Result { Held, TimedOut, Failed };

  UpdateLock() = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  // Waits at most `limit` for the lock of `workFolder`, calling `waiting`
  // once when another process holds it. Failed, with the player's message in
  // `problem`, when the folder could be changed by another user or the lock
  // file cannot be opened as a regular file of its own (a link planted at
  // its name is never followed).
  Result acquire(const velkor::filesystem::path& workFolder, std::chrono::milliseconds limit,
                 const std::function<void()>& waiting, std::string& problem);

 private:
  int fd_ = -1;
};

inline constexpr const char* kUpdateLockName = ".update.lock";

// The work folder the settings will choose for `args` (program path first):
// the first "--workDir" value in its absolute form, created when missing, or
// the application-data folder; the empty path when that value names no
// usable folder (the settings then refuse it).
velkor::filesystem::path updateLockFolder(const std::vector<std::string>& args);

// How long a second start waits for a running update: the whole seconds of
// TOLVARINE_UPDATE_LOCK_WAIT when set, else 15 minutes.
std::chrono::milliseconds updateLockWaitLimit();
