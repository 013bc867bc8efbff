#include "bootstrap/common_main.h"

#include <clocale>

#include "bootstrap/component_update.h"
#include "bootstrap/failure_message.h"
#include "bootstrap/folder_check.h"
#include "bootstrap/launcher_configuration.h"
#include "bootstrap/window.h"
#include "failure/failure_sink.h"
#include "filesystem/file.h"
#include "filesystem/log_file.h"
#include "platform/platform.h"
#include "plugin/start_launcher.h"
#include "settings/runtime_report.h"
#include "settings/settings.h"

namespace velkor::bootstrap {

namespace {

// The box that ends a failed run: the message, the run's first failure with
// its fix, and where the log is.
void showFailure(const std::string& message, const velkor::failure& failure,
                 const settings::Settings& settings, filesystem::LogFile& log) {
  velkor::platform::showMessageBox(withCause(message, failure, log), settings.dialogTitle);
}

enum class ComponentsOutcome { Updated, PlayInstalled, Failed };

// The folders that must hold a whole release for it to be played: the
// launcher's, and the runtime's when the release has one.
std::vector<velkor::filesystem::path> playableFolders(const settings::Settings& settings,
                                                      const LauncherConfiguration& configuration) {
  std::vector<velkor::filesystem::path> folders = {settings.launcherDir};
  if (configuration.javaRuntimeUpdate) folders.push_back(settings.javaDir);
  return folders;
}

// One component's failed update: a box that ends the run, or, with a whole
// release installed that the new one does not require to leave, the
// question whether to play it.

ComponentsOutcome afterFailedUpdate(const std::string& message, const UpdateEntry& entry,
                                    const LauncherConfiguration& configuration,
                                    const velkor::failure_sink& failures,
                                    const settings::Settings& settings, filesystem::LogFile& log) {
  const velkor::failure failure =
      failureOr(failures.first(), "the update stopped before it was complete");
  log << "The update failed (" << velkor::category_name(failure.category) << "): " << failure.cause
      << std::endl;
  if (!WholeReleaseInstalled(playableFolders(settings, configuration))) {
    showFailure(message, failure, settings, log);
    return ComponentsOutcome::Failed;
  }
  if (entry.required) {
    log << "The release " << entry.version << " is required: the installed version is not started."
        << std::endl;
    showFailure(message + "\n\nRelease " + entry.version +
                    " is required: the installed version cannot be played until it is installed.",
                failure, settings, log);
    return ComponentsOutcome::Failed;
  }
  const std::string text = withCause(
      message + "\n\nThe version installed before is whole and can be played.", failure, log);
  return AskAfterFailedUpdate(text, settings.dialogTitle, log) == FailedUpdateChoice::Play
             ? ComponentsOutcome::PlayInstalled
             : ComponentsOutcome::Failed;
}

// `window` is only used when something is to be updated.
ComponentsOutcome updateCommonComponents(const settings::Settings& settings, Window* window,
                                         filesystem::LogFile& log,
                                         const LauncherConfiguration& configuration) {
  const velkor::filesystem::path staging = settings.tmpDir / "BrevinStaging";
  // A component that is current now may still have the old tree of its
  // last update beside it, when that run died just after the switch.
  CleanUpInterruptedUpdates({settings.launcherDir, settings.javaDir}, log);
  // Each component's failure is its own: what failed before (an unreachable
  // release manifest that let the run go on) is not its cause.
  velkor::failure_sink failures;
  velkor::scoped_failure_sink installed(failures);
  if (configuration.shouldUpdateLauncher()) {
    log << "Game launcher outdated!" << std::endl;
    const bool jar = velkor::platform::shouldUseJar();
    const UpdateEntry& entry =
        jar ? *configuration.launcherJavaUpdate : *configuration.launcherCoreUpdate;
    if (!UpdateBrevinComponent(entry, jar ? "Legacy Java launcher" : "Tolvarine launcher",
                               settings.launcherDir, staging, *window, log))
      return afterFailedUpdate(settings.gameLauncherUpdateFailedMessage, entry, configuration,
                               failures, settings, log);
  }
  if (configuration.shouldUpdateJavaRuntime()) {
    log << "Runtime outdated!" << std::endl;
    failures.clear();
    if (!UpdateBrevinComponent(*configuration.javaRuntimeUpdate, "Java runtime", settings.javaDir,
                               staging, *window, log))
      return afterFailedUpdate(settings.runtimeUpdateFailedMessage,
                               *configuration.javaRuntimeUpdate, configuration, failures, settings,
                               log);
  }
  return ComponentsOutcome::Updated;
}

int exitStatus(ComponentsOutcome outcome) {
  switch (outcome) {
    case ComponentsOutcome::Updated:
      return 0;
    case ComponentsOutcome::PlayInstalled:
      return kPlayInstalledStatus;
    case ComponentsOutcome::Failed:
      break;
  }
  return 1;
}

// The bootstrap goes alone: the launcher and the runtime are decided again
// by the new bootstrap when it next runs. A failed update of a working
// bootstrap never keeps the player from the installed core: it is logged,
// and the core runs.
int updateBootstrapAlone(const settings::Settings& settings, Window& window,
                         filesystem::LogFile& log, const LauncherConfiguration& configuration) {
  log << "Updating bootstrap..." << std::endl;
  velkor::failure_sink failures;
  velkor::scoped_failure_sink installed(failures);
  if (UpdateBootstrap(*configuration.bootstrapUpdate, window, settings, log)) return 0;
  const velkor::failure failure =
      failureOr(failures.first(), "the update stopped before it was complete");
  log << "The bootstrap's update failed (" << velkor::category_name(failure.category)
      << "): " << failure.cause << std::endl;
  if (!velkor::platform::isWindows() &&
      WholeReleaseInstalled(playableFolders(settings, configuration))) {
    log << "Running the installed launcher with this bootstrap." << std::endl;
    return kPlayInstalledStatus;
  }
  showFailure(settings.nativeLauncherUpdateFailedMessage, failure, settings, log);
  return 1;
}

int windowsMain(const settings::Settings& settings, Window* window, filesystem::LogFile& log) {
  for (const std::string& argument : settings.args) {
    if (argument != "--clean") continue;
    // Relative to the current directory, which the settings made appDir.
    for (const std::string& entry : cleanRemovalList())
      filesystem::File(velkor::filesystem::path::fromUnixyPath(entry)).remove();
    return 0;
  }
  LauncherConfiguration configuration(settings, log);
  if (configuration.shouldUpdateBootstrap())
    return updateBootstrapAlone(settings, *window, log, configuration);
  const ComponentsOutcome outcome = updateCommonComponents(settings, window, log, configuration);
  if (outcome == ComponentsOutcome::Failed) return 1;
  const bool started = velkor::platform::shouldUseJar() ? velkor::StartJar(settings, log)
                                                        : velkor::StartLibrary(log, settings);
  if (started) return 0;
  velkor::platform::showMessageBox(withCause(settings.runtimeStartFailedMessage, "", log),
                                   settings.dialogTitle);
  return 1;
}

}  // namespace

const std::vector<std::string>& cleanRemovalList() {
  static const std::vector<std::string> list = {
      "tmp", "game", "runtime", "tools", "nativelog.txt", "launcherLog.txt", "launcher.dll"};
  return list;
}

int commonMain(Window* window, filesystem::LogFile& log, std::vector<std::string>& args) {
  // Before any thread; a locale that cannot be set leaves the "C" one, which
  // serves as well.
  (void)std::setlocale(LC_ALL, "");  // NOLINT(concurrency-mt-unsafe)
  settings::Settings settings(args);
  settings.createFolders();
  settings::printRuntimeInfo(log, settings);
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
  return exitStatus(updateCommonComponents(settings, window, log, configuration));
}

}  // namespace velkor::bootstrap
