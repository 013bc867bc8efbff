#pragma once

#include <string>
#include <vector>

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::bootstrap {
class Window;

// The updater's exit status when an update failed and the player chose to
// play the whole release installed before (or nobody could be asked, or the
// bootstrap's own update failed): the bootstrap then runs what is installed.
constexpr int kPlayInstalledStatus = 2;

// The updater's flow: builds the settings from `args` (which it extends),
// decides what is due, and updates either the bootstrap alone or the
// launcher and then the Java runtime. The first failure is shown in one
// message box with its cause and fix, or, when a whole release is installed
// and the failed one is not required, asked about: play that or quit. On
// Windows it also handles "--clean" and starts the launcher core itself.
// Returns the exit status: 0 success, 1 failure, kPlayInstalledStatus.
// `window` must not be null when something is to be updated.
int commonMain(Window* window, filesystem::LogFile& log, std::vector<std::string>& args);

// What "--clean" removes, relative to the application directory, in order.
const std::vector<std::string>& cleanRemovalList();

}  // namespace velkor::bootstrap
