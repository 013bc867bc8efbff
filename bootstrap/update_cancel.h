#pragma once

#include <mutex>
#include <string>

#include "filesystem/path.h"

namespace velkor::bootstrap {

// What the progress window's Cancel button does to the running update. While
// no component folder is being changed (the downloads, the inspection), the
// process ends at once with exit status 1: the folders are as they were, and
// the files staged so far stay for the next start. While a folder or the new
// tree beside it is being changed, the cancel waits for the change's end
// (and the caller refuses to switch a new tree in). The message "The update
// was cancelled." goes to standard error and the log.
//
// request() comes from the window's thread; the rest from the updater's.
class UpdateCancel {
 public:
  explicit UpdateCancel(velkor::filesystem::path logFile) : logFile_(std::move(logFile)) {}

  // The process's cancel, for the component updates; null when none.
  static UpdateCancel* current();
  static void install(UpdateCancel* cancel);

  void request();
  // A folder is about to change: a cancel now waits for endChange(). False
  // when the update was cancelled already.
  bool beginChange();
  // Ends the process when a cancel came during the change.
  void endChange();
  bool requested() const;

  // Writes the message to standard error and the log.
  void report() const;

 private:
  [[noreturn]] void exitNow() const;

  const velkor::filesystem::path logFile_;
  mutable std::mutex mutex_;
  bool requested_ = false;
  bool changing_ = false;
};

}  // namespace velkor::bootstrap
