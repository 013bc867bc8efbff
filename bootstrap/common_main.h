#pragma once

#include <string>
#include <vector>

class LogFile;
class Window;

// The updater's flow: builds the settings from `args` (which it extends),
// decides what is due, and updates either the bootstrap alone or the
// launcher and then the Java runtime, showing one message box for the first
// failure. On Windows it also handles "--clean" and starts the launcher core
// itself. Returns the exit status: 0 success, 1 failure. `window` must not be
// null when something is to be updated.
int commonMain(Window* window, LogFile& log, std::vector<std::string>& args);

// What "--clean" removes, relative to the application directory, in order.
const std::vector<std::string>& cleanRemovalList();
