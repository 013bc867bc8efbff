#pragma once

class LogFile;
class Settings;

// Starts a new, independent instance of the bootstrap from its bundle with
// argv[1] onwards as `settings` holds them (the work folder absolute), less
// "--repair", without waiting for it. Always 0.
int relaunch(int argc, char** argv, LogFile& log, const Settings& settings);
