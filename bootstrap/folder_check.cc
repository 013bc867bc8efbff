#include "bootstrap/folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "bootstrap/failure_message.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "platform/folder_ownership.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace velkor::bootstrap {

using velkor::filesystem::path;
using velkor::platform::FolderOwnership;

// `text` as one word of a shell command.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes the word, adds an escaped quote
  // and opens the word again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string accountText(uid_t uid) {
  if (uid == 0) return "root";
  const std::string name = velkor::platform::accountName(uid);
  return name.empty() ? "the user id " + std::to_string(uid) : "the user \"" + name + "\"";
}

namespace {

// `folder`, or the first part of it that exists, with its status in `info`;
// false when none does or one cannot be read.
bool firstExistingPart(const path& folder, path& existing, struct stat& info) {
  existing = folder;
  while (::stat(existing.toUnixyPath().c_str(), &info) != 0) {
    if (errno != ENOENT || existing.components.empty()) return false;
    existing.components.pop_back();
  }
  return true;
}

}  // namespace

std::string folderWriteProblem(const path& folder) {
  // A folder that could not be made: the first part of it that exists is
  // the one to name.
  path existing;
  struct stat info;
  if (!firstExistingPart(folder, existing, info)) return std::string();
  const std::string text = existing.toUnixyPath();
  if (!S_ISDIR(info.st_mode) || ::access(text.c_str(), W_OK | X_OK) == 0) return std::string();
  const bool readOnly = errno == EROFS;
  const std::string start = existing == folder
                                ? "Tolvarine cannot write to its folder \"" + text + "\": "
                                : "Tolvarine cannot create its folder \"" + folder.toUnixyPath() +
                                      "\" in \"" + text + "\": ";
  if (readOnly) return start + "it lies on a read-only filesystem.";
  const uid_t self = ::geteuid();
  if (info.st_uid == self)
    return start + "it is not writable. Fix it with: chmod u+rwx " + shellQuoted(text);
  // Taking a folder back with chown -R is the fix for one of Tolvarine's
  // own, not for a folder above it nor one of the system's.
  if (existing != folder || existing.components.size() < 2)
    return start + "it belongs to " + accountText(info.st_uid) +
           ". Choose a folder of your own (--workDir, --tmpDir).";
  std::string owner = velkor::platform::accountName(self);
  if (owner.empty() ||
      owner.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") != std::string::npos)
    owner = std::to_string(self);
  return start + "it belongs to " + accountText(info.st_uid) + ". Fix it with: sudo chown -R " +
         owner + ": " + shellQuoted(text);
}

namespace {

// Judges each folder (in its absolute form where it has one) with `judge`;
// false, after one log line and one message box about the first with a
// problem, when any has one.
template <typename Folders>
bool refuseTheFirst(const Folders& folders, std::string (*judge)(const path&),
                    const settings::Settings& settings, filesystem::LogFile& log) {
  velkor::filesystem::posix_filesystem fs;
  for (const path& folder : folders) {
    if (folder.root.empty() && folder.components.empty()) continue;
    std::error_code ec;
    const path absolute = fs.absolute_path(folder, ec);
    const std::string problem = judge(ec ? folder : absolute);
    if (problem.empty()) continue;
    log << "ERROR: " << problem << std::endl;
    velkor::platform::showMessageBox(withCause(problem, "", log), settings.dialogTitle);
    return false;
  }
  return true;
}

}  // namespace

bool checkFoldersWritable(const settings::Settings& settings, filesystem::LogFile& log) {
  const path folders[] = {velkor::platform::getAppDataFolder(), settings.tmpDir,
                          settings.gameDataDir, settings.launcherDir};
  return refuseTheFirst(folders, folderWriteProblem, settings, log);
}

namespace {

// What another user could do to `folder`, after `start`, with the fix;
// `foreignFix` for a folder of another user's.
std::string ownershipProblem(const path& folder, const std::string& start,
                             const std::string& foreignFix) {
  const std::string chmod = " Fix it with: chmod go-w " + shellQuoted(folder.toUnixyPath());
  switch (velkor::platform::judgeFolderOwnership(folder)) {
    case FolderOwnership::Safe:
      return std::string();
    case FolderOwnership::ForeignOwner:
      return start + "it belongs to another user. " + foreignFix;
    case FolderOwnership::WritableByOthers:
      return start + "other users can write to it." + chmod;
    case FolderOwnership::WritableByGroup:
      return start + "its group holds other users, who can write to it." + chmod;
    case FolderOwnership::Unreadable:
      break;
  }
  return start + "its owner and permissions cannot be read.";
}

}  // namespace

std::string folderOwnershipProblem(const path& folder) {
  return ownershipProblem(
      folder, "Tolvarine will not load or update anything in \"" + folder.toUnixyPath() + "\": ",
      "Use a folder of your own that nobody else can write to (chmod go-w).");
}

std::string rootInAnotherUsersFolder(const path& appData) {
  if (::geteuid() != 0) return std::string();
  path existing;
  struct stat info;
  if (!firstExistingPart(appData, existing, info) || info.st_uid == 0) return std::string();
  return "Tolvarine will not run as root in the folders of " + accountText(info.st_uid) + " (\"" +
         appData.toUnixyPath() +
         "\"): what it made there would be root's, and that user's own starts could not change "
         "it. Start Tolvarine as that user, or as root with root's own HOME (sudo -H).";
}

namespace {

// The folders that hold each link on the way from `folder` to what it leads
// to (none when it is no link): whoever can write one of them can point the
// way, or swap what it leads to, at a folder of their own after the checks,
// while the start waits for the network. Their absolute forms; unresolvable
// ones are left out, and what they lead to is then missing.
std::vector<path> foldersHoldingLinks(const path& folder) {
  std::vector<path> holders;
  velkor::filesystem::posix_filesystem fs;
  path current = folder;
  for (int hop = 0; hop < velkor::filesystem::base_filesystem::kMaxLinkExpansions; ++hop) {
    std::error_code ec;
    if (fs.symlink_status(current, ec).type != velkor::filesystem::file_type::symlink) break;
    const path target = fs.read_symlink(current, ec);
    if (ec) break;
    const path joined =
        (target.root.empty() ? current.parent_path() / target : target).lexically_normal();
    if (joined.components.empty() || joined.components.back() == "..") break;
    const path holder = fs.absolute_path(joined.parent_path(), ec);
    if (ec) break;
    holders.push_back(holder);
    current = holder / joined.components.back();
  }
  return holders;
}

}  // namespace

bool checkFolderOwnership(const settings::Settings& settings, filesystem::LogFile& log) {
  // The folder holding the runtime too: whoever can write there can swap the
  // runtime folder for one of their own.
  const path folders[] = {settings.gameDataDir,           settings.launcherDir,
                          settings.javaDir.parent_path(), settings.javaDir,
                          settings.appDir.parent_path(),  settings.appDir};
  if (!refuseTheFirst(folders, folderOwnershipProblem, settings, log)) return false;
  // A component folder moved elsewhere and linked is loaded from there.
  velkor::filesystem::posix_filesystem fs;
  for (const path& component :
       {settings.launcherDir, settings.javaDir.parent_path(), settings.javaDir}) {
    if (component.root.empty() && component.components.empty()) continue;
    for (const path& holder : foldersHoldingLinks(component)) {
      // Where the link leads, resolved only for the message.
      std::error_code ec;
      const path target = fs.absolute_path(component, ec);
      const std::string problem = ownershipProblem(
          holder,
          "Tolvarine will not load or update anything in \"" + holder.toUnixyPath() +
              "\", where the link \"" + component.toUnixyPath() + "\" leads (\"" +
              (ec ? holder : target).toUnixyPath() + "\"): ",
          "Link to a folder of your own that nobody else can write to.");
      if (problem.empty()) continue;
      log << "ERROR: " << problem << std::endl;
      velkor::platform::showMessageBox(withCause(problem, "", log), settings.dialogTitle);
      return false;
    }
  }
  return true;
}

namespace {

// The absolute form with links resolved as far as the path exists, the rest
// appended as it stands: the staging folder need not exist yet.
path resolvedAsFarAsItExists(const path& folder) {
  velkor::filesystem::posix_filesystem fs;
  // The components cut off so far, innermost first. For /a/b/c with only /a present it holds c, b;
  // walking it backwards restores b/c below the resolved /a.
  std::vector<std::string> rest;
  path existing = folder;
  for (;;) {
    std::error_code ec;
    path resolved = fs.absolute_path(existing, ec);
    if (!ec) {
      for (auto part = rest.rbegin(); part != rest.rend(); ++part) resolved = resolved / *part;
      return resolved;
    }
    // Each round drops one component, so the loop ends here at the latest, with the folder
    // unchanged.
    if (existing.components.empty()) return folder;
    rest.push_back(existing.components.back());
    existing.components.pop_back();
  }
}

// Whether `inner` is `outer` or lies below it.
bool within(const path& inner, const path& outer) {
  // Whole components are compared, so /a/bc does not lie within /a/b. The size test must come
  // first: std::equal reads as many components from `inner` as `outer` has.
  return inner.root == outer.root && inner.components.size() >= outer.components.size() &&
         std::equal(outer.components.begin(), outer.components.end(), inner.components.begin());
}

}  // namespace

bool checkStagingFolder(const settings::Settings& settings, filesystem::LogFile& log) {
  const path staging = resolvedAsFarAsItExists(settings.tmpDir / "BrevinStaging");
  const path bundle = settings.appDir.parent_path();
  // A bundle the bootstrap may not replace is never updated.
  const bool bundleUpdated = velkor::platform::canUpdateBootstrap(bundle);
  const path components[] = {bundle, settings.launcherDir, settings.javaDir};
  for (const path& component : components) {
    if (component.root.empty() && component.components.empty()) continue;
    if (&component == &components[0] && !bundleUpdated) continue;
    const path resolved = resolvedAsFarAsItExists(component);
    if (!within(staging, resolved) && !within(resolved, staging)) continue;
    const std::string message =
        "The staging folder \"" + staging.toUnixyPath() + "\" and the component folder \"" +
        resolved.toUnixyPath() +
        "\" overlap, so an update would delete the component's files. Choose a temporary folder "
        "outside the component folders (--tmpDir or TMPDIR).";
    log << "ERROR: " << message << std::endl;
    velkor::platform::showMessageBox(withCause(message, "", log), settings.dialogTitle);
    return false;
  }
  return true;
}

}  // namespace velkor::bootstrap
