// The bootstrap, the program the player starts: decides whether anything
// must be updated, runs the updater and relaunches when it must, and
// otherwise loads the launcher core into this process and runs it.

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bootstrap/folder_check.h"
#include "bootstrap/launcher_configuration.h"
#include "bootstrap/relaunch.h"
#include "bootstrap/seed_start.h"
#include "credits/credits.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "plugin/launcher_plugin.h"
#include "settings/build_config.h"
#include "settings/command_line.h"
#include "settings/runtime_report.h"
#include "settings/settings.h"

using velkor::LauncherPlugin;
using velkor::LoadStatus;
using velkor::filesystem::path;
using velkor::filesystem::posix_filesystem;

namespace {

// Runs the updater of this bundle on the bootstrap's folders and returns its
// exit status, or -1 when it could not be started.
int runUpdater(const Settings& settings, int argc, LogFile& log) {
  const path bundle = velkor::platform::getApplicationBundleDir();
  std::vector<std::string> arguments = {
      "--nativePath",        bundle.toUnixyPath(),
      "--nativeStartupPath", (bundle / "bin").toUnixyPath(),
      "--nativeExecutable",  settings.executablePath.toUnixyPath()};
  // The settings' copy of argv[1] onwards: its "--workDir" is absolute, and
  // the updater starts in the bundle, not where the player started us.
  for (int i = 1; i < argc; ++i) arguments.push_back(settings.args[i]);
  std::string error;
  const int status =
      velkor::platform::runProcess(bundle / "bin" / "tolvarine-updater", arguments, bundle, error);
  if (status < 0) log << "The updater could not be started: " << error << std::endl;
  return status;
}

// `coreArgs` as given, program path first: the bootstrap's options with
// their values split off, everything else unchanged.
int runCore(const LauncherPlugin& plugin, const Settings& settings,
            const LauncherConfiguration& configuration, std::vector<std::string> coreArgs) {
  std::vector<char*> argv;
  for (std::string& item : coreArgs) argv.push_back(item.data());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  posix_filesystem fs;
  std::error_code ec;
  const path workDir = fs.absolute_path(settings.gameDataDir, ec);
  std::string lockDir;
  if (settings.lockDir) lockDir = fs.absolute_path(*settings.lockDir, ec).toUnixyPath();
  // The runtime folder made absolute, not the executable: a link at bin/java
  // stays as it is, and a missing one still gives its path.
  ec.clear();
  const path runtimeDir = fs.absolute_path(settings.javaDir, ec);
  const path javaExecutable =
      (ec ? settings.javaDir : runtimeDir) / velkor::platform::getJavaExecutablePath();

  plugin.SetBootstrapVersionInfo(BuildConfig.version, BuildConfig.buildId, BuildConfig.buildTime);
  plugin.SetBootstrapLicenseInfo(getSerializedCredits());
  const int result = plugin.RunLauncher(workDir.toUnixyPath(), javaExecutable.toUnixyPath(),
                                        lockDir, argc, argv.data());
  // A core that failed may be damaged: have the next start check it again.
  if (result != 0) configuration.invalidateVersions();
  return result;
}

std::string loadFailureMessage(const path& library, LoadStatus status) {
  std::ostringstream message;
  message << "Launcher plugin " << library;
  switch (status) {
    case LoadStatus::NotLoaded:
      message << " did not even attempt to load!";
      break;
    case LoadStatus::LoadErrorNotPresent:
      message << " is not present or failed to load.";
      break;
    case LoadStatus::LoadErrorABIMismatch:
      message << " has different ABI than expected.";
      break;
    default:
      break;
  }
  message << "\n\n"
          << "Launcher components will be re-checked on next launch. Try starting the launcher "
             "again.";
  return message.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = splitOptionValues(std::vector<std::string>(argv, argv + argc));
  switch (commandLineRequest(args)) {
    case CommandLineRequest::Help:
      std::fputs(commandLineHelp(args.empty() ? "tolvarine" : args[0]).c_str(), stdout);
      return 0;
    case CommandLineRequest::Version:
      std::printf("%s\n", BuildConfig.version.c_str());
      return 0;
    case CommandLineRequest::Run:
      break;
  }

  registerLicenseTypes();
  velkor::net::initialize();
  posix_filesystem fs;
  const path appData = velkor::platform::getAppDataFolder();
  std::error_code ec;
  if (!fs.exists(appData, ec)) fs.recursive_mkdir(appData, ec);

  // Declared in the reverse of the order they are destroyed in: the log last.
  LogFile log(appData / "nativelog.txt", false, false);
  // A package's read-only seed runs the player's own copy instead, with the
  // arguments as given; returns only when it is not a seed or the copy
  // cannot be made.
  startFromSeed(argv, appData, log);
  // The arguments as given, before the settings extend the list.
  const std::vector<std::string> givenArgs = args;
  const int givenCount = static_cast<int>(args.size());
  Settings settings(args);
  printRuntimeInfo(log, settings);

  if (!fs.is_writable(settings.executablePath, ec)) {
    log << "ERROR: main executable is not writable: " << settings.executablePath.toUnixyPath()
        << std::endl;
    velkor::platform::showMessageBox(settings.notWritableMessage, settings.dialogTitle);
    return -1;
  }
  // Else the folders would be relative ones below the bundle, where no update
  // ever installed anything.
  if (!settings.checkValidStartDirectory()) {
    log << "ERROR: " << settings.startDirectoryError << std::endl;
    velkor::platform::showMessageBox(settings.startDirectoryError, settings.dialogTitle);
    return 1;
  }
  ec.clear();
  const path launcherDir = fs.absolute_path(settings.launcherDir, ec);
  if (ec) {
    log << "ERROR: could not determine absolute path for the core launcher component!" << std::endl;
    return -1;
  }

  if (!checkFolderOwnership(settings, log)) return 1;

  LauncherConfiguration configuration(settings, log);
  if (configuration.needsUpdate()) {
    log << "We need to update - starting the updater." << std::endl;
    const int status = runUpdater(settings, givenCount, log);
    if (status < 0) {
      velkor::platform::showMessageBox(settings.nativeLauncherUpdateFailedMessage,
                                       settings.dialogTitle);
      return 1;
    }
    if (status != 0) {
      log << "Updater failed for some reason... exiting with error." << std::endl;
      return 1;
    }
    log << "Updater succeeded and exited." << std::endl;
    relaunch(givenCount, argv, log, settings);
    return 0;
  }

  const path library = launcherDir / "launcher.so";
  LauncherPlugin plugin(library);
  if (plugin.status() == LoadStatus::Loaded)
    return runCore(plugin, settings, configuration, givenArgs);

  // A refused release counts as an unreachable service; with nothing to run
  // the player learns that the update failed, and why, rather than of a
  // missing plugin.
  if (!configuration.releaseRefusal.empty()) {
    configuration.invalidateVersions();
    velkor::platform::showMessageBox(
        settings.nativeLauncherUpdateFailedMessage + "\n\n" + configuration.releaseRefusal,
        settings.dialogTitle);
    return 1;
  }
  const std::string message = loadFailureMessage(library, plugin.status());
  configuration.invalidateVersions();
  log << message << std::endl;
  velkor::platform::showMessageBox(message, settings.dialogTitle);
  return 1;
}
