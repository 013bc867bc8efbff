// The bootstrap, the program the player starts: decides whether anything
// must be updated, runs the updater and relaunches when it must, and
// otherwise loads the launcher core into this process and runs it.

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bootstrap/common_main.h"
#include "bootstrap/failure_message.h"
#include "bootstrap/folder_check.h"
#include "bootstrap/launcher_configuration.h"
#include "bootstrap/relaunch.h"
#include "bootstrap/seed_start.h"
#include "credits/credits.h"
#include "failure/failure_sink.h"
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
using velkor::bootstrap::checkFolderOwnership;
using velkor::bootstrap::checkFoldersWritable;
using velkor::bootstrap::failureOr;
using velkor::bootstrap::kPlayInstalledStatus;
using velkor::bootstrap::LauncherConfiguration;
using velkor::bootstrap::logIfNoDialogTool;
using velkor::bootstrap::relaunch;
using velkor::bootstrap::RelaunchKind;
using velkor::bootstrap::rootInAnotherUsersFolder;
using velkor::bootstrap::startFromSeed;
using velkor::bootstrap::takeRelaunchMark;
using velkor::bootstrap::takeSeedStartMark;
using velkor::bootstrap::withCause;
using velkor::filesystem::LogFile;
using velkor::filesystem::path;
using velkor::filesystem::posix_filesystem;
using velkor::settings::BuildConfig;
using velkor::settings::commandLineHelp;
using velkor::settings::CommandLineRequest;
using velkor::settings::commandLineRequest;
using velkor::settings::printRuntimeInfo;
using velkor::settings::Settings;
using velkor::settings::splitOptionValues;

namespace {

// Runs the updater of this bundle on the bootstrap's folders and returns its
// exit status, or -1 when it could not be started, with why in `error`.
int runUpdater(const Settings& settings, int argc, LogFile& log, std::string& error) {
  const path bundle = velkor::platform::getApplicationBundleDir();
  std::vector<std::string> arguments = {
      "--nativePath",        bundle.toUnixyPath(),
      "--nativeStartupPath", (bundle / "bin").toUnixyPath(),
      "--nativeExecutable",  settings.executablePath.toUnixyPath()};
  // The settings' copy of argv[1] onwards: its "--workDir" is absolute, and
  // the updater starts in the bundle, not where the player started us.
  for (int i = 1; i < argc; ++i) arguments.push_back(settings.args[i]);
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
  argv.reserve(coreArgs.size() + 1);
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
  plugin.SetBootstrapLicenseInfo(velkor::credits::getSerializedCredits());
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

// One clause per component still due, for the log of a relaunched start.
std::string stillDueReason(const LauncherConfiguration& configuration) {
  std::string reason;
  const auto add = [&reason](const std::string& clause) {
    reason += (reason.empty() ? "" : ", ") + clause;
  };
  if (configuration.shouldUpdateBootstrap())
    add("launcher-bootstrap (the release is " + configuration.bootstrapUpdate->version +
        ", this program reports " + BuildConfig.version + ")");
  if (configuration.shouldUpdateLauncher()) {
    const auto& entry = velkor::platform::shouldUseJar() ? configuration.launcherJavaUpdate
                                                         : configuration.launcherCoreUpdate;
    add("the launcher (the release is " + entry->version + ")");
  }
  if (configuration.shouldUpdateJavaRuntime())
    add("the runtime (the release is " + configuration.javaRuntimeUpdate->version + ")");
  return reason;
}

// The update-failed message of the first component still due.
const std::string& stillDueMessage(const Settings& settings,
                                   const LauncherConfiguration& configuration) {
  if (configuration.shouldUpdateBootstrap()) return settings.nativeLauncherUpdateFailedMessage;
  if (configuration.shouldUpdateLauncher()) return settings.gameLauncherUpdateFailedMessage;
  return settings.runtimeUpdateFailedMessage;
}

void showFailure(const std::string& message, const std::string& cause, const Settings& settings,
                 const LogFile& log) {
  velkor::platform::showMessageBox(withCause(message, cause, log), settings.dialogTitle);
}

void showFailure(const std::string& message, const velkor::failure& failure,
                 const Settings& settings, const LogFile& log) {
  velkor::platform::showMessageBox(withCause(message, failure, log), settings.dialogTitle);
}

// What became of the updater's run.
enum class UpdateResult { Updated, PlayInstalled, Failed };

// Runs the updater. A failure is logged, and shown when the updater could
// not show it itself.
UpdateResult update(const Settings& settings, int givenCount, LogFile& log) {
  log << "We need to update - starting the updater." << std::endl;
  std::string error;
  const int status = runUpdater(settings, givenCount, log, error);
  if (status < 0) {
    const std::string updater =
        (velkor::platform::getApplicationBundleDir() / "bin" / "tolvarine-updater").toUnixyPath();
    showFailure(
        settings.nativeLauncherUpdateFailedMessage,
        velkor::failure{velkor::failure_category::local_file,
                        "the updater " + updater + " could not be started: " + error, updater, ""},
        settings, log);
    return UpdateResult::Failed;
  }
  if (status == kPlayInstalledStatus) {
    log << "The update did not finish: running the installed version." << std::endl;
    return UpdateResult::PlayInstalled;
  }
  if (status != 0) {
    log << "Updater failed for some reason... exiting with error." << std::endl;
    return UpdateResult::Failed;
  }
  log << "Updater succeeded and exited." << std::endl;
  return UpdateResult::Updated;
}

// An update this start did not carry out: the update-failed message of the
// first component still due, and why. No message when none is.
struct StillDue {
  const std::string* message = nullptr;
  std::string reason;
};

// Runs the updater when this start may: once, and never for an update an
// earlier instance of this start already tried. Returns false when the start
// ends here (a failure shown); true when the core is to be loaded, with
// `stillDue` set when an update was due but not run.
bool updateOnce(RelaunchKind relaunched, const Settings& settings,
                const LauncherConfiguration& configuration, int givenCount, LogFile& log,
                StillDue& stillDue) {
  if (relaunched == RelaunchKind::None) {
    const UpdateResult result = update(settings, givenCount, log);
    if (result == UpdateResult::Failed) return false;
    // Nothing new was installed: no new instance to start.
    if (result == UpdateResult::PlayInstalled) return true;
    std::string reason;
    relaunch(givenCount, log, settings,
             configuration.shouldUpdateBootstrap() ? RelaunchKind::AfterBootstrapUpdate
                                                   : RelaunchKind::AfterComponentUpdate,
             reason);
    showFailure(settings.nativeLauncherUpdateFailedMessage, reason, settings, log);
    return false;
  }
  if (relaunched == RelaunchKind::AfterBootstrapUpdate && !configuration.shouldUpdateBootstrap()) {
    // The new bootstrap's first look at the launcher and the runtime. This
    // program is already the new one, so no second relaunch: the core is
    // loaded once the updater is done.
    return update(settings, givenCount, log) != UpdateResult::Failed;
  }
  // Updating again would relaunch again, for ever when the release can never
  // satisfy the decision (a bootstrap that reports another version).
  stillDue.reason = stillDueReason(configuration);
  stillDue.message = &stillDueMessage(settings, configuration);
  log << "An update is still due after the relaunch: " << stillDue.reason
      << ". The updater is not run again in this start; running what is installed." << std::endl;
  return true;
}

// Loads the installed core and runs it. When it cannot be loaded, the box
// says why: nothing installed and no service, a refused release, an update
// that is still due (`stillDue`), or the library that failed.
int loadAndRunCore(const path& launcherDir, const Settings& settings,
                   const LauncherConfiguration& configuration, const StillDue& stillDue,
                   const std::vector<std::string>& givenArgs, const velkor::failure_sink& failures,
                   LogFile& log) {
  const path library = launcherDir / "launcher.so";
  LauncherPlugin plugin(library);
  if (plugin.status() == LoadStatus::Loaded)
    return runCore(plugin, settings, configuration, givenArgs);

  posix_filesystem fs;
  std::error_code ec;
  configuration.invalidateVersions();
  // Nothing installed: why no release came is the cause to tell.
  const bool nothingInstalled = !configuration.manifestProblem.empty() && !fs.exists(library, ec);
  if (nothingInstalled && !configuration.manifestDownloaded) {
    log << "Nothing is installed and the download service could not be reached." << std::endl;
    showFailure(settings.noConnectionMessage,
                failureOr(failures.first(), configuration.manifestProblem), settings, log);
  } else if (!configuration.releaseRefusal.empty()) {
    // A refused release counts as an unreachable service; the player learns
    // that the update failed, and why, rather than of a missing plugin.
    showFailure(settings.nativeLauncherUpdateFailedMessage,
                failureOr(failures.first(), configuration.releaseRefusal), settings, log);
  } else if (stillDue.message != nullptr) {
    showFailure(*stillDue.message, "still due after the update: " + stillDue.reason, settings, log);
  } else {
    const std::string message = loadFailureMessage(library, plugin.status());
    log << message << std::endl;
    showFailure(message, nothingInstalled ? configuration.manifestProblem : plugin.loadError(),
                settings, log);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = splitOptionValues(std::vector<std::string>(argv, argv + argc));
  switch (commandLineRequest(args)) {
    case CommandLineRequest::Help:
      // NOLINTNEXTLINE(cert-err33-c): nowhere to report a closed standard output.
      std::fputs(commandLineHelp(args.empty() ? "tolvarine" : args[0]).c_str(), stdout);
      return 0;
    case CommandLineRequest::Version:
      std::printf("%s\n", BuildConfig.version.c_str());
      return 0;
    case CommandLineRequest::Run:
      break;
  }
  std::string relaunchNote;
  const RelaunchKind relaunched = takeRelaunchMark(relaunchNote);
  const bool startedBySeed = takeSeedStartMark();

  velkor::credits::registerLicenseTypes();
  velkor::net::initialize();
  posix_filesystem fs;
  const path appData = velkor::platform::getAppDataFolder();
  // Before anything is made there, a log included.
  const std::string rootProblem = rootInAnotherUsersFolder(appData);
  if (!rootProblem.empty()) {
    velkor::platform::showMessageBox(rootProblem, Settings::getStringFromGame("<game> Launcher"));
    return 1;
  }
  std::error_code ec;
  if (!fs.exists(appData, ec)) fs.recursive_mkdir(appData, ec);

  // Declared in the reverse of the order they are destroyed in: the log last.
  // A relaunched instance continues the log of the one that updated, and
  // a seed's copy the log of the seed start that made it.
  LogFile log(appData / "nativelog.txt", relaunched != RelaunchKind::None || startedBySeed, false);
  if (!relaunchNote.empty()) log << relaunchNote << std::endl;
  // A package's read-only seed runs the player's own copy instead, with the
  // arguments as given; returns only when it is not a seed or the copy
  // cannot be made.
  const std::string seedProblem = startFromSeed(argv, appData, log);
  if (!seedProblem.empty()) {
    // Going on from the seed would only blame its read-only folder.
    velkor::platform::showMessageBox(withCause(seedProblem, "", log),
                                     Settings::getStringFromGame("<game> Launcher"));
    return 1;
  }
  if (relaunched == RelaunchKind::None) logIfNoDialogTool(log);
  // The arguments as given, before the settings extend the list.
  const std::vector<std::string> givenArgs = args;
  const int givenCount = static_cast<int>(args.size());
  Settings settings(args);
  settings.createFolders();
  // The repair was done before the relaunch, also where "--repair" stood as
  // another option's value and so was passed on.
  if (relaunched != RelaunchKind::None && settings.updateBehaviour == UpdateBehaviour::Repair)
    settings.updateBehaviour = UpdateBehaviour::Normal;
  printRuntimeInfo(log, settings);

  if (!fs.is_writable(settings.executablePath, ec)) {
    log << "ERROR: main executable is not writable: " << settings.executablePath.toUnixyPath()
        << std::endl;
    showFailure(settings.notWritableMessage,
                settings.executablePath.toUnixyPath() + " is not writable", settings, log);
    return -1;
  }
  // Else the folders would be relative ones below the bundle, where no update
  // ever installed anything.
  if (!settings.checkValidStartDirectory()) {
    log << "ERROR: " << settings.startDirectoryError << std::endl;
    showFailure(settings.startDirectoryError, "", settings, log);
    return 1;
  }
  // Else a folder root made in a start as root ends this one with no word
  // of why, at the launcher folder that could not be made. Who may change a
  // folder comes first: the fix for another user's folder is not to take it.
  if (!checkFolderOwnership(settings, log) || !checkFoldersWritable(settings, log)) return 1;
  ec.clear();
  const path launcherDir = fs.absolute_path(settings.launcherDir, ec);
  if (ec) {
    log << "ERROR: could not determine absolute path for the core launcher component!" << std::endl;
    return -1;
  }

  // What the release fetch records, for the box of a start that cannot run.
  velkor::failure_sink failures;
  velkor::scoped_failure_sink recording(failures);
  LauncherConfiguration configuration(settings, log);
  StillDue stillDue;
  if (configuration.needsUpdate() &&
      !updateOnce(relaunched, settings, configuration, givenCount, log, stillDue))
    return 1;
  return loadAndRunCore(launcherDir, settings, configuration, stillDue, givenArgs, failures, log);
}
