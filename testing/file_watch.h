#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velkor::testing {

// Waits until `file` holds `text`, for at most `limit`: woken by every
// change in the file's folder (inotify), so that a test can wait for what
// another process writes instead of sleeping. False when the limit passed
// first or the folder cannot be watched.
bool WaitForFileText(const std::string& file, const std::string& text,
                     std::chrono::milliseconds limit);

// Waits until `done` holds, for at most `limit`, asking it every
// millisecond: for what another thread makes happen where nothing can be
// watched (a file in folders that do not exist yet). False when the limit
// passed first.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace velkor::testing
