#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "settings/update_entry.h"

namespace velkor::settings {

// The command line and the folders worked out from it, built once by each
// entry flow and then only read. Construction never fails, but it has side
// effects: it appends "--nativeLauncherVersion" and the version to `args`,
// may rewrite the "--workDir" value in it to its absolute form and makes
// `appDir` the current directory. The folders are made by createFolders(),
// which the entry flow calls next. `args` is the caller's (program path
// first) and must outlive this object.
class Settings {
 public:
  explicit Settings(std::vector<std::string>& args);

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Creates the temporary, work and launcher folders where they are missing,
  // ignoring failures. Until then the folders are only planned: a "--workDir"
  // that cannot be made leaves `startDirectoryError` set and `gameDataDir`
  // empty (and the folders below it relative) only from here on, and a
  // default temporary folder that is a link or another user's is replaced
  // by one in the user's cache folder here.
  void createFolders();

  // `text` with every "<game>" replaced by the game's name.
  static std::string getStringFromGame(const std::string& text);
  // Replaces every occurrence of the non-empty `pattern`, left to right; the
  // inserted text is never searched again.
  static std::string replaceString(const std::string& text, const std::string& pattern,
                                   const std::string& replacement);

  // The arguments for the legacy Java launcher: from the first element that
  // begins with "--" on, without "--repair" and "--skipUpdate". Always ends
  // with "--nativeLauncherVersion" and the version.
  std::vector<std::string> getJavaArguments() const;

  // True exactly when `startDirectoryError` is empty.
  bool checkValidStartDirectory() const;

  velkor::filesystem::path appDir;
  // The work folder; the empty path when "--workDir" named no usable folder.
  velkor::filesystem::path gameDataDir;
  velkor::filesystem::path executablePath;
  std::string jarName;
  std::string mainClass;
  velkor::filesystem::path launcherDir;
  velkor::filesystem::path javaDir;
  std::string jreName;
  velkor::filesystem::path tmpDir;
  std::optional<velkor::filesystem::path> lockDir;
  bool x64 = false;
  UpdateBehaviour updateBehaviour = UpdateBehaviour::Normal;
  std::string nativeLauncherUpdateFailedMessage;
  std::string gameLauncherUpdateFailedMessage;
  std::string runtimeUpdateFailedMessage;
  std::string runtimeStartFailedMessage;
  std::string notWritableMessage;
  // A first start that could reach no download service.
  std::string noConnectionMessage;
  // Empty, or why the "--workDir" value cannot be the work folder.
  std::string startDirectoryError;
  // The title of every message box: "Tolvarine Launcher".
  std::string dialogTitle;
  std::vector<std::string>& args;

 private:
  void readOptions(size_t givenCount);
  // `launcherDir` and `javaDir` for the current `gameDataDir`.
  void layOutComponentFolders();
  void setMessageTexts();

  // The "--workDir" value is `gameDataDir`, not yet made or checked.
  bool uncheckedWorkDir = false;
  // No "--tmpDir": `tmpDir` is the private default.
  bool defaultTmpDir = false;
};

}  // namespace velkor::settings
