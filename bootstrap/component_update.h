#pragma once

#include <string>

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
