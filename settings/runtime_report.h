#pragma once

class LogFile;
class Settings;

// Writes the report about the environment that opens each log: the version,
// the operating system, the folders of `settings`, and a line per proxy
// setting in use.
void printRuntimeInfo(LogFile& log, const Settings& settings);
