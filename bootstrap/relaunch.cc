#include "bootstrap/relaunch.h"

#include <string>
#include <vector>

#include "filesystem/log_file.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "settings/settings.h"

int relaunch(int argc, char** /*argv*/, LogFile& log, const Settings& settings) {
  log << "Bootstrap is relaunching because of an update." << std::endl;
  // The settings' copy of argv[1] onwards, whose "--workDir" is absolute: the
  // new instance starts in the application directory, not where the player
  // started this one. Without "--repair": the repair is done, and repeating
  // it would update and relaunch for ever.
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    if (settings.args[i] != "--repair") arguments.push_back(settings.args[i]);
  }
  // The bundle's file, not this process's image: a bootstrap update has just
  // replaced it. Found from the folder of this start, since the image may
  // now lie in the old bundle that a bootstrap update switched out.
  const velkor::filesystem::path program = settings.appDir.parent_path() / "bin" / "tolvarine";
  std::string error;
  if (!velkor::platform::startDetachedProcess(program, arguments, error))
    log << "Could not relaunch the bootstrap: " << error << std::endl;
  return 0;
}
