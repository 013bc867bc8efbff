#include "platform/folder_ownership.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace velkor::platform {

namespace {

std::vector<char> databaseBuffer() {
  const long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  return std::vector<char>(size > 16384 ? static_cast<std::size_t>(size) : 16384);
}

// Whether nobody but `owner` is in group `gid`: neither among its listed
// members nor by primary group. A group the database does not know is not
// trusted.
bool onlyOwnerInGroup(gid_t gid, uid_t owner) {
  std::vector<char> buffer = databaseBuffer();
  struct group entry;
  struct group* found = nullptr;
  while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  const std::string ownerName = accountName(owner);
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (ownerName.empty() || ownerName != *member) return false;
  }
  bool alone = true;
  // The enumeration's position is the process's one: the mutex keeps two
  // threads of ours from sharing it, and nothing else here enumerates.
  static std::mutex enumerating;
  std::lock_guard<std::mutex> lock(enumerating);
  setpwent();  // NOLINT(concurrency-mt-unsafe)
  struct passwd account;
  struct passwd* next = nullptr;
  for (;;) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const int error = getpwent_r(&account, buffer.data(), buffer.size(), &next);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || next == nullptr) break;
    if (next->pw_gid == gid && next->pw_uid != owner) {
      alone = false;
      break;
    }
  }
  endpwent();  // NOLINT(concurrency-mt-unsafe)
  return alone;
}

}  // namespace

std::string accountName(uid_t uid) {
  std::vector<char> buffer = databaseBuffer();
  struct passwd entry;
  struct passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  return found != nullptr && found->pw_name != nullptr ? found->pw_name : std::string();
}

FolderOwnership judgeFolderOwnership(const filesystem::path& folder) {
  struct stat info;
  if (stat(folder.toUnixyPath().c_str(), &info) != 0)
    return errno == ENOENT ? FolderOwnership::Safe : FolderOwnership::Unreadable;
  return judgeOwnership(info.st_uid, info.st_gid, info.st_mode);
}

FolderOwnership judgeOwnership(uid_t owner, gid_t group, mode_t mode) {
  if (owner != 0 && owner != geteuid()) return FolderOwnership::ForeignOwner;
  if ((mode & S_IWOTH) != 0) return FolderOwnership::WritableByOthers;
  if ((mode & S_IWGRP) != 0 && !onlyOwnerInGroup(group, owner))
    return FolderOwnership::WritableByGroup;
  return FolderOwnership::Safe;
}

}  // namespace velkor::platform
