#pragma once

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::settings {

class Settings;

// Writes the report about the environment that opens each log: the version,
// the operating system, the folders of `settings`, and a line per proxy
// setting in use.
void printRuntimeInfo(velkor::filesystem::LogFile& log, const Settings& settings);

}  // namespace velkor::settings
