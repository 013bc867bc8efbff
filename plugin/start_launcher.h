#pragma once

#include "filesystem/log_file.h"
#include "settings/settings.h"

namespace velkor {

// The two ways of starting the launcher core once the components are
// current. Both block until the core has finished and log every step to
// `log`. Main thread only.

// Loads "launcher.so" from the launcher folder into this process and runs it.
// True when the core was loaded and has run, whatever its exit code (which is
// logged); false, after one log line, when it could not be started.
bool StartLibrary(filesystem::LogFile& log, const settings::Settings& settings);

// Runs the legacy "launcher.jar" in a Java process of the installed runtime,
// in the work folder. True when the process was started and has ended; its
// exit status is not examined.
bool StartJar(const settings::Settings& settings, filesystem::LogFile& log);

}  // namespace velkor
