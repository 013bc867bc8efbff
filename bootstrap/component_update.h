#pragma once

#include <string>
#include <vector>

#include "filesystem/path.h"
#include "settings/update_entry.h"

class LogFile;
class Settings;
class Window;

// Updates the bootstrap's own bundle (the folder above the settings' appDir)
// to `entry`, showing progress on `window`. Writes no ".version": the new
// bundle carries its version in its build.
bool UpdateBootstrap(const UpdateEntry& entry, Window& window, const Settings& settings,
                     LogFile& log);

// Updates one component folder to `entry` and then records the version in
// its ".version" file. `displayName` only names the update on the window.
// False when the update or the version write failed; a failed update leaves
// the previous ".version" in place.
bool UpdateBrevinComponent(const UpdateEntry& entry, const std::string& displayName,
                           const velkor::filesystem::path& componentDir,
                           const velkor::filesystem::path& stagingDir, Window& window,
                           LogFile& log);

// Removes what interrupted updates left beside the component folders (a
// half-built or a replaced tree), and gives back a folder a crash left
// parked. Only under the update lock: a running update owns those trees.
void CleanUpInterruptedUpdates(const std::vector<velkor::filesystem::path>& componentDirs,
                               LogFile& log);
