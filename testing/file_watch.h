#pragma once

#include <chrono>
#include <string>

namespace velkor::testing {

// Waits until `file` holds `text`, for at most `limit`: woken by every
// change in the file's folder (inotify), so that a test can wait for what
// another process writes instead of sleeping. False when the limit passed
// first or the folder cannot be watched.
bool WaitForFileText(const std::string& file, const std::string& text,
                     std::chrono::milliseconds limit);

}  // namespace velkor::testing
