#pragma once

class LogFile;
class Settings;

// Starts a new, independent instance of the bootstrap from its bundle with
// argv[1] onwards, without waiting for it. Always 0; `settings` is not used.
int relaunch(int argc, char** argv, LogFile& log, const Settings& settings);
