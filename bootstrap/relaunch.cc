#include "bootstrap/relaunch.h"

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "settings/log_file.h"

int relaunch(int argc, char** argv, LogFile& log, const Settings&) {
  log << "Bootstrap is relaunching because of an update." << std::endl;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // The bundle's file, not this process's image: a bootstrap update has just
  // replaced it.
  const velkor::filesystem::path program =
      velkor::platform::getApplicationBundleDir() / "bin" / "tolvarine";
  std::string error;
  if (!velkor::platform::startDetachedProcess(program, arguments, error))
    log << "Could not relaunch the bootstrap: " << error << std::endl;
  return 0;
}
