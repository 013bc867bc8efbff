#include "settings/settings.h"

#include <cstdio>

#include "filesystem/file.h"
#include "filesystem/posix_filesystem.h"
#include "platform/platform.h"
#include "settings/build_config.h"

namespace velkor::settings {

using filesystem::path;

namespace {

constexpr const char* kGameName = "Tolvarine";
constexpr const char* kTemporaryFolderName = "TolvarineLauncher";

bool isEmptyPath(const path& p) { return p.root.empty() && p.components.empty(); }

// The default temporary folder, private to this user. A folder of that name
// that is a link or belongs to someone else is not used, since the staging
// of updates runs through it: the user's cache folder stands in.
path makeDefaultTemporaryFolder() {
  path folder = platform::getTemporaryDirectory() / kTemporaryFolderName;
  std::error_code ec;
  if (platform::createPrivateDirectory(folder, ec)) return folder;
  // A note for whoever watches standard error: nothing to do when it is gone.
  (void)fprintf(stderr, "Cannot use the temporary folder %s: %s\n", folder.toUnixyPath().c_str(),
                ec.message().c_str());
  (void)fflush(stderr);
  path fallback = platform::getCacheDirectory() / kTemporaryFolderName;
  // Even when it cannot be made either: failing there is safer than staging
  // in a folder another user controls.
  if (fallback != folder) platform::createPrivateDirectory(fallback, ec);
  return fallback;
}

}  // namespace

Settings::Settings(std::vector<std::string>& arguments) : args(arguments) {
  velkor::filesystem::posix_filesystem fs;
  std::error_code ec;

  executablePath = platform::getApplicationExecutableName(args);
  jarName = "launcher.jar";
  updateBehaviour = UpdateBehaviour::Normal;

  // An option given last has no value: the appended pair must not become
  // one, or a trailing "--workDir" would make "--nativeLauncherVersion" the
  // work folder.
  const size_t givenCount = args.size();
  args.push_back("--nativeLauncherVersion");
  args.push_back(BuildConfig.version);

  readOptions(givenCount);

  // Without the appended pair: a "--nativeStartupPath" given last has no
  // value and falls back to the executable's folder.
  appDir = platform::getApplicationDir(
      std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(givenCount)));
  fs.chdir(appDir, ec);

  x64 = platform::is64Compatible();
  jreName = x64 ? "jre-x64" : "jre-x86";

  gameDataDir = platform::getAppDataFolder();
  for (size_t i = 0; i + 1 < givenCount; ++i) {
    if (args[i] != "--workDir") continue;
    gameDataDir = path::fromUnixyPath(args[i + 1]);
    uncheckedWorkDir = true;
    break;
  }
  layOutComponentFolders();

  if (isEmptyPath(tmpDir)) {
    tmpDir = platform::getTemporaryDirectory() / kTemporaryFolderName;
    defaultTmpDir = true;
  }

  mainClass = BuildConfig.mainClass;
  setMessageTexts();
}

// `givenCount`: the caller's elements, before the appended pair.
void Settings::readOptions(size_t givenCount) {
  // Every element is tested, also one just taken as a value, so
  // "--tmpDir --repair" sets both.
  std::optional<size_t> tmpDirValue;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < givenCount;
    const std::string& item = args[i];
    if (item == "--workDir" && hasValue) {
      // Resolved now, against the directory the process started in.
      filesystem::File workDir(path::fromUnixyPath(args[i + 1]));
      args[i + 1] = workDir.getAbsolutePath().toUnixyPath();
    } else if (item == "--tmpDir" && hasValue) {
      tmpDir = path::fromUnixyPath(args[i + 1]);
      tmpDirValue = i + 1;
    } else if (item == "--lockDir" && hasValue) {
      lockDir = path::fromUnixyPath(args[i + 1]);
    } else if (item == "--skipUpdate") {
      updateBehaviour = UpdateBehaviour::SkipUpdate;
    } else if (item == "--repair") {
      if (updateBehaviour != UpdateBehaviour::SkipUpdate) {
        updateBehaviour = UpdateBehaviour::Repair;
      }
    }
  }

  // A relative temporary folder is the one below the folder the player
  // started in, for this process and for the updater and the relaunched
  // instance, which start elsewhere: so the value in the list becomes
  // absolute too.
  if (tmpDirValue && !isEmptyPath(tmpDir) && tmpDir.root.empty()) {
    velkor::filesystem::posix_filesystem fs;
    std::error_code ec;
    const path start = fs.getcwd(ec);
    if (!ec) {
      tmpDir = start / tmpDir;
      args[*tmpDirValue] = tmpDir.toUnixyPath();
    }
  }
}

void Settings::createFolders() {
  velkor::filesystem::posix_filesystem fs;
  std::error_code ec;

  if (uncheckedWorkDir) {
    uncheckedWorkDir = false;
    const path workDir = gameDataDir;
    filesystem::File folder(workDir);
    if (folder.isFile() || !folder.mkDirs()) {
      startDirectoryError = "Cannot start Tolvarine in \"" + workDir.toUnixyPath() +
                            "\": the specified path is not a valid directory.";
      gameDataDir = path();
      layOutComponentFolders();
    }
  }

  if (defaultTmpDir) tmpDir = makeDefaultTemporaryFolder();

  for (const path* folder : {&tmpDir, &gameDataDir, &launcherDir}) {
    if (folder == &tmpDir && defaultTmpDir) continue;
    // Without a work folder the launcher folder would be one below appDir,
    // which nothing installs into.
    if (folder != &tmpDir && !startDirectoryError.empty()) continue;
    if (!fs.exists(*folder, ec)) fs.recursive_mkdir(*folder, ec);
  }
}

void Settings::layOutComponentFolders() {
  if (platform::isOSX() || platform::isLinux()) {
    launcherDir = gameDataDir / "launcher";
    javaDir = gameDataDir / "runtime" / jreName;
  } else {
    launcherDir = appDir / "game";
    javaDir = appDir / "runtime" / jreName;
  }
}

void Settings::setMessageTexts() {
  nativeLauncherUpdateFailedMessage =
      getStringFromGame("Unable to update the <game> Native Launcher");
  gameLauncherUpdateFailedMessage = getStringFromGame("Unable to update the <game> Game Launcher");
  runtimeUpdateFailedMessage = getStringFromGame("Unable to update the <game> Runtime Environment");
  runtimeStartFailedMessage = getStringFromGame(
      "Unable to start the <game> Runtime Environment. This is most likely "
      "caused by a corruption. Please try to reinstall <game>.");
  notWritableMessage = getStringFromGame(
      "Unable to start <game>: it must run from a folder you can write to. Copy the <game> "
      "folder into your home folder and start it from there, or install the <game> package, "
      "which keeps its own copy in ~/.local/share/tolvarine/bundle.");
  noConnectionMessage = getStringFromGame(
      "Unable to download <game>: the download service could not be reached and nothing is "
      "installed yet. Check the connection and start again.");
  dialogTitle = getStringFromGame("<game> Launcher");
}

std::string Settings::getStringFromGame(const std::string& text) {
  return replaceString(text, "<game>", kGameName);
}

std::string Settings::replaceString(const std::string& text, const std::string& pattern,
                                    const std::string& replacement) {
  std::string result = text;
  if (pattern.empty()) return result;
  size_t position = 0;
  while ((position = result.find(pattern, position)) != std::string::npos) {
    result.replace(position, pattern.size(), replacement);
    position += replacement.size();
  }
  return result;
}

std::vector<std::string> Settings::getJavaArguments() const {
  std::vector<std::string> result;
  bool started = false;
  for (const std::string& item : args) {
    if (!started) started = item.compare(0, 2, "--") == 0;
    if (!started || item == "--repair" || item == "--skipUpdate") continue;
    result.push_back(item);
  }
  return result;
}

bool Settings::checkValidStartDirectory() const { return startDirectoryError.empty(); }

}  // namespace velkor::settings
