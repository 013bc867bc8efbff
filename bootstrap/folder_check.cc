#include "bootstrap/folder_check.h"

#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "platform/folder_ownership.h"
#include "platform/platform.h"
#include "settings/settings.h"

using velkor::filesystem::path;
using velkor::platform::FolderOwnership;

namespace {

// `text` as one word of a shell command.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string folderOwnershipProblem(const path& folder) {
  const std::string text = folder.toUnixyPath();
  const std::string start = "Tolvarine will not load or update anything in \"" + text + "\": ";
  const std::string chmod = " Fix it with: chmod go-w " + shellQuoted(text);
  switch (velkor::platform::judgeFolderOwnership(folder)) {
    case FolderOwnership::Safe:
      return std::string();
    case FolderOwnership::ForeignOwner:
      return start +
             "it belongs to another user. Use a folder of your own that nobody else can write "
             "to (chmod go-w).";
    case FolderOwnership::WritableByOthers:
      return start + "other users can write to it." + chmod;
    case FolderOwnership::WritableByGroup:
      return start + "its group holds other users, who can write to it." + chmod;
    case FolderOwnership::Unreadable:
      break;
  }
  return start + "its owner and permissions cannot be read.";
}

bool checkFolderOwnership(const Settings& settings, LogFile& log) {
  velkor::filesystem::posix_filesystem fs;
  // The folder holding the runtime too: whoever can write there can swap the
  // runtime folder for one of their own.
  const path folders[] = {settings.gameDataDir,           settings.launcherDir,
                          settings.javaDir.parent_path(), settings.javaDir,
                          settings.appDir.parent_path(),  settings.appDir};
  for (const path& folder : folders) {
    if (folder.root.empty() && folder.components.empty()) continue;
    std::error_code ec;
    const path absolute = fs.absolute_path(folder, ec);
    const std::string problem = folderOwnershipProblem(ec ? folder : absolute);
    if (problem.empty()) continue;
    log << "ERROR: " << problem << std::endl;
    velkor::platform::showMessageBox(problem, settings.dialogTitle);
    return false;
  }
  return true;
}
