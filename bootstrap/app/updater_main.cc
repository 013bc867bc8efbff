// The updater: started by the bootstrap when something is due, it updates
// the components on the bootstrap's folders with a progress window and exits
// with 0 on success, 1 on failure.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bootstrap/common_main.h"
#include "bootstrap/failure_message.h"
#include "bootstrap/update_cancel.h"
#include "bootstrap/update_lock.h"
#include "bootstrap/window.h"
#include "bootstrap/zenity_window.h"
#include "credits/credits.h"
#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/net.h"
#include "platform/platform.h"
#include "settings/command_line.h"
using velkor::bootstrap::commonMain;
using velkor::bootstrap::kUpdateLockName;
using velkor::bootstrap::lockTimedOutHint;
using velkor::bootstrap::makeUpdaterWindow;
using velkor::bootstrap::UpdateCancel;
using velkor::bootstrap::UpdateLock;
using velkor::bootstrap::updateLockFolder;
using velkor::bootstrap::updateLockWaitLimit;
using velkor::bootstrap::Window;
using velkor::bootstrap::withCause;
using velkor::filesystem::LogFile;
using velkor::settings::splitOptionValues;

namespace {

constexpr const char* kTitle = "Tolvarine Launcher";
constexpr const char* kAlreadyRunningMessage =
    "Another update of Tolvarine is already running and has not finished. Start Tolvarine again "
    "once it is done.";

}  // namespace

int main(int argc, char** argv) {
  velkor::credits::registerLicenseTypes();
  velkor::net::initialize();
  velkor::filesystem::posix_filesystem fs;
  const velkor::filesystem::path appData = velkor::platform::getAppDataFolder();
  std::error_code ec;
  if (!fs.exists(appData, ec)) fs.recursive_mkdir(appData, ec);

  std::vector<std::string> args = splitOptionValues(std::vector<std::string>(argv, argv + argc));
  std::unique_ptr<Window> window = makeUpdaterWindow(kTitle);
  // From here the Cancel button stops the update; the log it writes to is
  // opened below, and a cancel before that reaches standard error only.
  UpdateCancel cancel(appData / "nativeupdaterlog.txt");
  UpdateCancel::install(&cancel);
  window->setCancelHandler([&cancel] { cancel.request(); });
  velkor::failure_sink failures;
  velkor::scoped_failure_sink recording(failures);
  // Before the log and before anything is planned: a second start waits here
  // and then decides from what the first one installed. An unusable work
  // folder is not locked; the flow refuses it.
  const velkor::filesystem::path workFolder = updateLockFolder(args);
  UpdateLock lock;
  UpdateLock::Result locked = UpdateLock::Result::Held;
  std::string problem;
  std::string waitNote;
  const std::chrono::milliseconds waitLimit = updateLockWaitLimit(waitNote);
  if (!(workFolder.root.empty() && workFolder.components.empty())) {
    locked = lock.acquire(
        workFolder, waitLimit,
        [&] { window->setStatus("Waiting for another update to finish..."); }, problem);
  }

  // A log of its own: the bootstrap truncates "nativelog.txt" when it
  // relaunches, which would erase the record of the update.
  LogFile log(appData / "nativeupdaterlog.txt", false, false);
  if (!waitNote.empty()) log << waitNote << std::endl;
  int status = 1;
  if (locked == UpdateLock::Result::TimedOut) {
    problem = std::string(kAlreadyRunningMessage) + " " +
              lockTimedOutHint(workFolder / kUpdateLockName) + ".";
  }
  if (locked == UpdateLock::Result::Held) {
    status = commonMain(window.get(), log, args);
  } else {
    log << "ERROR: " << problem << std::endl;
    // The problem is the message already; the failure adds its fix.
    std::optional<velkor::failure> failure = failures.first();
    if (failure) failure->cause.clear();
    velkor::platform::showMessageBox(
        failure ? withCause(problem, *failure, log) : withCause(problem, "", log), kTitle);
  }
  // The window's thread may still run the handler until the window is gone.
  window.reset();
  UpdateCancel::install(nullptr);
  return status;
}
