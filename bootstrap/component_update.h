#pragma once

#include <string>
#include <vector>

#include "filesystem/path.h"
#include "settings/update_entry.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem
namespace velkor::settings {
class Settings;
}  // namespace velkor::settings

namespace velkor::bootstrap {
class Window;

// Updates the bootstrap's own bundle (the folder above the settings' appDir)
// to `entry`, showing progress on `window`. Writes no ".version": the new
// bundle carries its version in its build.
bool UpdateBootstrap(const UpdateEntry& entry, Window& window, const settings::Settings& settings,
                     filesystem::LogFile& log);

// Updates one component folder to `entry` and then records the version in
// its ".version" file. `displayName` only names the update on the window.
// False when the update or the version write failed; a failed update leaves
// the previous ".version" in place.
bool UpdateBrevinComponent(const UpdateEntry& entry, const std::string& displayName,
                           const velkor::filesystem::path& componentDir,
                           const velkor::filesystem::path& stagingDir, Window& window,
                           filesystem::LogFile& log);

// Removes what interrupted updates left beside the component folders (a
// half-built or a replaced tree), and gives back a folder a crash left
// parked. Only under the update lock: a running update owns those trees.
void CleanUpInterruptedUpdates(const std::vector<velkor::filesystem::path>& componentDirs,
                               filesystem::LogFile& log);

// Whether each of `componentDirs` holds a whole release: its ".version",
// which only a finished update writes, switched in with the tree it names.
bool WholeReleaseInstalled(const std::vector<velkor::filesystem::path>& componentDirs);

enum class FailedUpdateChoice { Play, Quit };

// After a failed update, with a whole release installed: asks the player,
// with `text` saying what failed and why, whether to play the installed
// version or quit; in a box with a display and a dialog tool, else on a
// terminal. Without either, logs and plays.
FailedUpdateChoice AskAfterFailedUpdate(const std::string& text, const std::string& title,
                                        filesystem::LogFile& log);

}  // namespace velkor::bootstrap
