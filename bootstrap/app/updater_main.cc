// The updater: started by the bootstrap when something is due, it updates
// the components on the bootstrap's folders with a progress window and exits
// with 0 on success, 1 on failure.

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bootstrap/common_main.h"
#include "bootstrap/zenity_window.h"
#include "credits/credits.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/net.h"
#include "platform/platform.h"
#include "settings/command_line.h"

int main(int argc, char** argv) {
  registerLicenseTypes();
  velkor::net::initialize();
  velkor::filesystem::posix_filesystem fs;
  const velkor::filesystem::path appData = velkor::platform::getAppDataFolder();
  std::error_code ec;
  if (!fs.exists(appData, ec)) fs.recursive_mkdir(appData, ec);

  // A log of its own: the bootstrap truncates "nativelog.txt" when it
  // relaunches, which would erase the record of the update.
  LogFile log(appData / "nativeupdaterlog.txt", false, false);
  std::vector<std::string> args = splitOptionValues(std::vector<std::string>(argv, argv + argc));
  std::unique_ptr<Window> window = makeUpdaterWindow("Tolvarine Launcher");
  const int status = commonMain(window.get(), log, args);
  window.reset();
  return status;
}
