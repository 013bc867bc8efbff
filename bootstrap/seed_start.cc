#include "bootstrap/seed_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "filesystem/log_file.h"
#include "filesystem/unique_fd.h"
#include "platform/platform.h"
#include "settings/build_config.h"

using velkor::filesystem::path;

namespace {

constexpr const char kCopyName[] = "bundle";
constexpr const char kStampName[] = "bundle.seed";
constexpr const char kLockName[] = "bundle.lock";
// Folders of a copy being built or of an old copy being removed; what a
// crashed start left of them goes at the next copy.
constexpr const char kNewPrefix[] = "bundle.new-";
constexpr const char kOldPrefix[] = "bundle.old-";
constexpr const char kBundleMarkerText[] =
    "This folder is a Tolvarine bootstrap bundle of its own: the bootstrap may replace it as a "
    "whole when it updates itself.\n";
// A package's bundle is a few folders deep; anything deeper is not one.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxStampSize = 4096;

using velkor::filesystem::unique_fd;

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Creates `name` in `dir` as a new file (never through a link) with `text`,
// flushed.
bool writeNewFile(int dir, const std::string& name, const std::string& text, mode_t mode) {
  unique_fd file(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  return file.valid() && writeAll(file.get(), text.data(), text.size()) && ::fsync(file.get()) == 0;
}

// Removes `name` in `dir` and, for a folder, all below it, never following
// a link: a link is removed, not what it names.
bool removeTree(int dir, const std::string& name, int depth = 0) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth > kMaxDepth) return false;
  unique_fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) return false;
  DIR* listing = ::fdopendir(::dup(sub.get()));
  if (listing == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  ::closedir(listing);
  for (const std::string& child : names)
    if (!removeTree(sub.get(), child, depth + 1)) return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool copyFile(int from_dir, int to_dir, const std::string& name, mode_t mode,
              std::string& error) {
  unique_fd from(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return error = errnoText("cannot open " + name), false;
  unique_fd to(
      ::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return error = errnoText("cannot create " + name), false;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error = errnoText("cannot read " + name), false;
    if (got == 0) break;
    if (!writeAll(to.get(), buffer, static_cast<size_t>(got)))
      return error = errnoText("cannot write " + name), false;
  }
  // The programs' execute bits, nothing set-id or writable by others.
  if (::fchmod(to.get(), mode & 0755) != 0 || ::fsync(to.get()) != 0)
    return error = errnoText("cannot finish " + name), false;
  return true;
}

// Copies the content of the folder `from` into the empty folder `to`.
bool copyTree(int from, int to, int depth, std::string& error) {
  if (depth > kMaxDepth) return error = "the seed is nested too deeply", false;
  DIR* listing = ::fdopendir(::dup(from));
  if (listing == nullptr) return error = errnoText("cannot list the seed"), false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The copy is a bundle of its own, not another seed.
    if (depth == 0 && (name == kSeedMarker || name == velkor::platform::kBundleMarker)) continue;
    names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    struct stat info;
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return error = errnoText("cannot inspect " + name), false;
    if (S_ISREG(info.st_mode)) {
      if (!copyFile(from, to, name, info.st_mode, error)) return false;
    } else if (S_ISDIR(info.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0)
        return error = errnoText("cannot create " + name), false;
      unique_fd sub_from(
          ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      unique_fd sub_to(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_from.valid() || !sub_to.valid())
        return error = errnoText("cannot open " + name), false;
      if (!copyTree(sub_from.get(), sub_to.get(), depth + 1, error)) return false;
      if (::fchmod(sub_to.get(), 0755) != 0 || ::fsync(sub_to.get()) != 0)
        return error = errnoText("cannot finish " + name), false;
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t size = ::readlinkat(from, name.c_str(), target, sizeof target - 1);
      if (size < 0) return error = errnoText("cannot read the link " + name), false;
      target[size] = '\0';
      if (::symlinkat(target, to, name.c_str()) != 0)
        return error = errnoText("cannot create the link " + name), false;
    }
    // Devices, sockets and pipes have no place in a bundle: left out.
  }
  return true;
}

std::string readStamp(int app_data) {
  unique_fd file(::openat(app_data, kStampName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return "";
  std::string text(kMaxStampSize, '\0');
  const ssize_t got = ::read(file.get(), text.data(), text.size());
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// A copy made from `stamp` that still has its program and its marker.
bool copyIsCurrent(int app_data, const std::string& stamp) {
  if (readStamp(app_data) != stamp) return false;
  struct stat info;
  if (::fstatat(app_data, kCopyName, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
    return false;
  unique_fd copy(::openat(app_data, kCopyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return copy.valid() &&
         ::fstatat(copy.get(), "bin/tolvarine", &info, 0) == 0 && S_ISREG(info.st_mode) &&
         ::fstatat(copy.get(), velkor::platform::kBundleMarker, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

void removeLeftovers(int app_data) {
  DIR* listing = ::fdopendir(::dup(app_data));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind(kNewPrefix, 0) == 0 || name.rfind(kOldPrefix, 0) == 0) names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) removeTree(app_data, name);
}

// A new empty folder in `app_data` named `prefix` and a unique suffix; its
// name, or "" with errno.
std::string makeUniqueFolder(int app_data, const char* prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (::mkdirat(app_data, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return "";
  }
  return "";
}

// Puts the folder `fresh` at kCopyName; an earlier copy is removed.
bool moveIntoPlace(int app_data, const std::string& fresh, std::string& error) {
  if (::renameat2(app_data, fresh.c_str(), app_data, kCopyName, RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EEXIST && errno != ENOTEMPTY)
    return error = errnoText("cannot move the copy into place"), false;
  // Exchanged in one step, so there is a whole copy at every moment.
  if (::renameat2(app_data, fresh.c_str(), app_data, kCopyName, RENAME_EXCHANGE) == 0) {
    removeTree(app_data, fresh);
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS)
    return error = errnoText("cannot exchange the copy"), false;
  // A filesystem without the exchange: the old copy goes aside first. A crash
  // between the two renames leaves no copy, and the next start makes one.
  const std::string old = makeUniqueFolder(app_data, kOldPrefix);
  if (old.empty() || ::renameat(app_data, kCopyName, app_data, old.c_str()) != 0 ||
      ::renameat(app_data, fresh.c_str(), app_data, kCopyName) != 0)
    return error = errnoText("cannot replace the copy"), false;
  removeTree(app_data, old);
  return true;
}

bool recordStamp(int app_data, const std::string& stamp, std::string& error) {
  const std::string temporary = std::string(kStampName) + ".new";
  ::unlinkat(app_data, temporary.c_str(), 0);
  if (!writeNewFile(app_data, temporary, stamp, 0600) ||
      ::renameat(app_data, temporary.c_str(), app_data, kStampName) != 0 ||
      ::fsync(app_data) != 0)
    return error = errnoText("cannot record the seed"), false;
  return true;
}

}  // namespace

bool isSeedBundle(const path& bundle) {
  if (bundle.root.empty() && bundle.components.empty()) return false;
  // A bundle of its own is never a seed, whatever a release put into it:
  // that would have the copy copy itself.
  if (velkor::platform::canUpdateBootstrap(bundle)) return false;
  struct stat info;
  return ::stat((bundle / kSeedMarker).toUnixyPath().c_str(), &info) == 0 &&
         S_ISREG(info.st_mode);
}

bool refreshSeedCopy(const path& seed, const path& appData, const std::string& seedStamp,
                     LogFile& log, std::string& error) {
  unique_fd app_data(::open(appData.toUnixyPath().c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!app_data.valid() || ::fstat(app_data.get(), &info) != 0)
    return error = errnoText("cannot open " + appData.toUnixyPath()), false;
  if (info.st_uid != ::geteuid())
    return error = appData.toUnixyPath() + " belongs to another user", false;

  unique_fd lock(
      ::openat(app_data.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0)
    return error = errnoText("cannot lock " + std::string(kLockName)), false;
  if (copyIsCurrent(app_data.get(), seedStamp)) return true;

  log << "Copying the seed bundle " << seed << " to " << appData / kCopyName << std::endl;
  removeLeftovers(app_data.get());
  unique_fd from(::open(seed.toUnixyPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.valid()) return error = errnoText("cannot open the seed"), false;
  const std::string fresh = makeUniqueFolder(app_data.get(), kNewPrefix);
  if (fresh.empty()) return error = errnoText("cannot create a folder for the copy"), false;
  unique_fd to(
      ::openat(app_data.get(), fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const bool copied =
      to.valid() && copyTree(from.get(), to.get(), 0, error) &&
      writeNewFile(to.get(), velkor::platform::kBundleMarker, kBundleMarkerText, 0644) &&
      ::fchmod(to.get(), 0755) == 0 && ::fsync(to.get()) == 0;
  if (!copied) {
    if (error.empty()) error = errnoText("cannot write the copy");
    removeTree(app_data.get(), fresh);
    return false;
  }
  if (!moveIntoPlace(app_data.get(), fresh, error)) {
    removeTree(app_data.get(), fresh);
    return false;
  }
  return recordStamp(app_data.get(), seedStamp, error);
}

void startFromSeed(char** argv, const path& appData, LogFile& log) {
  const path seed = velkor::platform::getApplicationBundleDir();
  if (!isSeedBundle(seed) || seed == appData / kCopyName) return;
  // A new build of the package brings a new seed; the copy's own updates
  // leave the record alone.
  const std::string stamp =
      BuildConfig.version + " " + BuildConfig.buildId + " " + BuildConfig.buildTime + "\n";
  std::string error;
  if (!refreshSeedCopy(seed, appData, stamp, log, error)) {
    log << "ERROR: could not copy the seed bundle " << seed << ": " << error << std::endl;
    return;
  }
  const std::string program = (appData / kCopyName / "bin" / "tolvarine").toUnixyPath();
  log << "Starting the copy of the seed bundle: " << program << std::endl;
  argv[0] = const_cast<char*>(program.c_str());
  ::execv(program.c_str(), argv);
  log << "ERROR: could not start " << program << ": " << strerror(errno) << std::endl;
}
