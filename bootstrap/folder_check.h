#pragma once

#include <sys/types.h>

#include <string>

#include "filesystem/path.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem
namespace velkor::settings {
class Settings;
}  // namespace velkor::settings

namespace velkor::bootstrap {

// Why `folder` must not be loaded from or updated, as the message the player
// reads: which folder, what is wrong and how to fix it. Empty when the folder
// is safe (or missing); see velkor::platform::judgeFolderOwnership.
std::string folderOwnershipProblem(const velkor::filesystem::path& folder);

// Why this user cannot write in `folder`, as the message the player reads,
// with the command that fixes it (a folder root made in a start as root is
// given back with chown). Empty when it can, or when the folder is missing.
std::string folderWriteProblem(const velkor::filesystem::path& folder);

// Checks that this user can write in the folders the bootstrap keeps its
// files in: the application-data folder, the temporary folder, the work
// folder and the launcher folder. False, after one log line and one message
// box naming the first that it cannot, when it cannot.
bool checkFoldersWritable(const settings::Settings& settings, filesystem::LogFile& log);

// Why this process, running as root, must not make or write anything in
// `appData`: it lies in a folder of another user's (a start with sudo and
// that user's HOME), where root's files would stop that user's own starts.
// Empty when not root or when the folder, or the first part of it that
// exists, is root's.
std::string rootInAnotherUsersFolder(const velkor::filesystem::path& appData);

// `text` as one word of a shell command.
std::string shellQuoted(const std::string& text);

// `uid` as a message names it: "root", the user "name", or the user id.
std::string accountText(uid_t uid);

// Checks the folders whose content this program loads or updates: the work
// folder, the launcher folder, the runtime folder with the folder holding
// it, and the bundle with its program folder. False, after one log line and
// one message box about the first that another user could change, when any
// could.
bool checkFolderOwnership(const settings::Settings& settings, filesystem::LogFile& log);

// Checks that the staging folder (`tmpDir` / "BrevinStaging") and the
// component folders (the bundle, the launcher and the runtime folders) lie
// apart: an update empties and removes its staging folder, which would
// delete a component's files. False, after one log line and one message box,
// when they overlap; nothing has been deleted then.
bool checkStagingFolder(const settings::Settings& settings, filesystem::LogFile& log);

}  // namespace velkor::bootstrap
