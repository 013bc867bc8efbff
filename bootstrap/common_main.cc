#include "bootstrap/common_main.h"

#include <clocale>

#include "bootstrap/component_update.h"
#include "bootstrap/failure_message.h"
#include "bootstrap/folder_check.h"
#include "bootstrap/launcher_configuration.h"
#include "bootstrap/window.h"
#include "filesystem/file.h"
#include "filesystem/log_file.h"
#include "platform/platform.h"
#include "plugin/start_launcher.h"
#include "settings/runtime_report.h"
#include "settings/settings.h"

namespace {

// The box that ends a failed run: the message, the cause of the last failure
// logged and where the log is.
void showFailure(const std::string& message, const Settings& settings, LogFile& log) {
  velkor::platform::showMessageBox(withCause(message, log.takeCause(), log), settings.dialogTitle);
}

// `window` is only used when something is to be updated.
bool updateCommonComponents(const Settings& settings, Window* window, LogFile& log,
                            const LauncherConfiguration& configuration) {
  const velkor::filesystem::path staging = settings.tmpDir / "BrevinStaging";
  // A component that is current now may still have the old tree of its
  // last update beside it, when that run died just after the switch.
  CleanUpInterruptedUpdates({settings.launcherDir, settings.javaDir}, log);
  if (configuration.shouldUpdateLauncher()) {
    log << "Game launcher outdated!" << std::endl;
    if (velkor::platform::shouldUseJar()) {
      if (!UpdateBrevinComponent(*configuration.launcherJavaUpdate, "Legacy Java launcher",
                                 settings.launcherDir, staging, *window, log)) {
        showFailure(settings.gameLauncherUpdateFailedMessage, settings, log);
        return false;
      }
    } else if (!UpdateBrevinComponent(*configuration.launcherCoreUpdate, "Tolvarine launcher",
                                      settings.launcherDir, staging, *window, log)) {
      showFailure(settings.gameLauncherUpdateFailedMessage, settings, log);
      return false;
    }
  }
  if (configuration.shouldUpdateJavaRuntime()) {
    log << "Runtime outdated!" << std::endl;
    if (!UpdateBrevinComponent(*configuration.javaRuntimeUpdate, "Java runtime", settings.javaDir,
                               staging, *window, log)) {
      showFailure(settings.runtimeUpdateFailedMessage, settings, log);
      return false;
    }
  }
  return true;
}

// The bootstrap goes alone: the launcher and the runtime are decided again
// by the new bootstrap when it next runs.
int updateBootstrapAlone(const Settings& settings, Window& window, LogFile& log,
                         const LauncherConfiguration& configuration) {
  log << "Updating bootstrap..." << std::endl;
  if (UpdateBootstrap(*configuration.bootstrapUpdate, window, settings, log)) return 0;
  showFailure(settings.nativeLauncherUpdateFailedMessage, settings, log);
  return 1;
}

int windowsMain(const Settings& settings, Window* window, LogFile& log) {
  for (const std::string& argument : settings.args) {
    if (argument != "--clean") continue;
    // Relative to the current directory, which the settings made appDir.
    for (const std::string& entry : cleanRemovalList())
      File(velkor::filesystem::path::fromUnixyPath(entry)).remove();
    return 0;
  }
  LauncherConfiguration configuration(settings, log);
  if (configuration.shouldUpdateBootstrap())
    return updateBootstrapAlone(settings, *window, log, configuration);
  if (!updateCommonComponents(settings, window, log, configuration)) return 1;
  const bool started = velkor::platform::shouldUseJar() ? velkor::StartJar(settings, log)
                                                        : velkor::StartLibrary(log, settings);
  if (started) return 0;
  showFailure(settings.runtimeStartFailedMessage, settings, log);
  return 1;
}

}  // namespace

const std::vector<std::string>& cleanRemovalList() {
  static const std::vector<std::string> list = {
      "tmp", "game", "runtime", "tools", "nativelog.txt", "launcherLog.txt", "launcher.dll"};
  return list;
}

int commonMain(Window* window, LogFile& log, std::vector<std::string>& args) {
  std::setlocale(LC_ALL, "");
  Settings settings(args);
  printRuntimeInfo(log, settings);
  if (!settings.checkValidStartDirectory()) {
    velkor::platform::showMessageBox(withCause(settings.startDirectoryError, "", log),
                                     settings.dialogTitle);
    return 1;
  }
  if (!checkFolderOwnership(settings, log) || !checkStagingFolder(settings, log)) return 1;
  if (velkor::platform::isWindows()) return windowsMain(settings, window, log);

  LauncherConfiguration configuration(settings, log);
  if (configuration.shouldUpdateBootstrap())
    return updateBootstrapAlone(settings, *window, log, configuration);
  return updateCommonComponents(settings, window, log, configuration) ? 0 : 1;
}
