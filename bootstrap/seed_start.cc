#include "bootstrap/seed_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/folder_check.h"
#include "bootstrap/seed_record.h"
#include "bootstrap/update_lock.h"
#include "failure/error_text.h"
#include "failure/failure.h"
#include "filesystem/log_file.h"
#include "filesystem/process_start.h"
#include "filesystem/unique_fd.h"
#include "platform/folder_ownership.h"
#include "platform/platform.h"
#include "settings/build_config.h"

namespace velkor::bootstrap {

using velkor::filesystem::path;

namespace {

constexpr const char kSeedStartVariable[] = "TOLVARINE_SEED_STARTED";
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
// The stamp and a line for each of a few thousand files at most.
constexpr size_t kMaxRecordSize = 1 << 20;

using velkor::filesystem::unique_fd;

// Why a copy failed: the player's words and the errno behind them, so the
// message can tell a full disk from the rest.
struct CopyError {
  std::string text;
  int code = 0;
};

bool fail(CopyError& error, const std::string& what) {
  error.code = errno;
  error.text = what + ": " + velkor::error_text(errno);
  return false;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Creates `name` in `dir` as a new file (never through a link) with `text`
// and exactly `mode`, flushed.
bool writeNewFile(int dir, const std::string& name, const std::string& text, mode_t mode) {
  unique_fd file(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return file.valid() && writeAll(file.get(), text.data(), text.size()) &&
         ::fchmod(file.get(), mode) == 0 && ::fsync(file.get()) == 0;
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
  // A dup shares the offset of whoever listed the folder before.
  ::rewinddir(listing);
  std::vector<std::string> names;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this function's own.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  ::closedir(listing);
  for (const std::string& child : names)
    if (!removeTree(sub.get(), child, depth + 1)) return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool copyFile(int from_dir, int to_dir, const std::string& name, mode_t mode, CopyError& error) {
  unique_fd from(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return fail(error, "cannot open " + name);
  unique_fd to(
      ::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return fail(error, "cannot create " + name);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(error, "cannot read " + name);
    if (got == 0) break;
    if (!writeAll(to.get(), buffer, static_cast<size_t>(got)))
      return fail(error, "cannot write " + name);
  }
  // The programs' execute bits, nothing set-id or writable by others.
  if (::fchmod(to.get(), mode & 0755) != 0 || ::fsync(to.get()) != 0)
    return fail(error, "cannot finish " + name);
  return true;
}

// Copies the content of the folder `from` into the empty folder `to`.
bool copyTree(int from, int to, int depth, CopyError& error) {
  if (depth > kMaxDepth) return error.text = "the seed is nested too deeply", false;
  DIR* listing = ::fdopendir(::dup(from));
  if (listing == nullptr) return fail(error, "cannot list the seed");
  // A dup shares the offset of whoever listed the folder before.
  ::rewinddir(listing);
  std::vector<std::string> names;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this function's own.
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
      return fail(error, "cannot inspect " + name);
    if (S_ISREG(info.st_mode)) {
      if (!copyFile(from, to, name, info.st_mode, error)) return false;
    } else if (S_ISDIR(info.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) return fail(error, "cannot create " + name);
      unique_fd sub_from(
          ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      unique_fd sub_to(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_from.valid() || !sub_to.valid()) return fail(error, "cannot open " + name);
      if (!copyTree(sub_from.get(), sub_to.get(), depth + 1, error)) return false;
      if (::fchmod(sub_to.get(), 0755) != 0 || ::fsync(sub_to.get()) != 0)
        return fail(error, "cannot finish " + name);
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t size = ::readlinkat(from, name.c_str(), target, sizeof target - 1);
      if (size < 0) return fail(error, "cannot read the link " + name);
      target[size] = '\0';
      if (::symlinkat(target, to, name.c_str()) != 0)
        return fail(error, "cannot create the link " + name);
    }
    // Devices, sockets and pipes have no place in a bundle: left out.
  }
  return true;
}

// The bytes of the seed's regular files, what a copy needs at least.
std::uint64_t treeSize(int folder, int depth = 0) {
  if (depth > kMaxDepth) return 0;
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) return 0;
  // A dup shares the offset of whoever listed the folder before.
  ::rewinddir(listing);
  std::uint64_t total = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this function's own.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
    if (!S_ISDIR(info.st_mode)) continue;
    unique_fd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) total += treeSize(sub.get(), depth + 1);
  }
  ::closedir(listing);
  return total;
}

std::string readRecord(int app_data) {
  unique_fd file(::openat(app_data, kStampName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // No copy of a package's bundle has a record this long: none at all.
    if (text.size() + static_cast<size_t>(got) > kMaxRecordSize) return "";
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Whether the copy was made from `stamp` and still matches its record;
// when not, why, for the log (empty when there is no copy or no record).
bool copyIsCurrent(int app_data, const std::string& stamp, std::string& why) {
  why.clear();
  const std::string record = readRecord(app_data);
  if (record.rfind(stamp, 0) != 0) {
    if (!record.empty()) why = "it was made from another seed";
    return false;
  }
  struct stat info;
  if (::fstatat(app_data, kCopyName, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  unique_fd copy(::openat(app_data, kCopyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.valid()) return why = "it is not a folder", false;
  if (velkor::platform::judgeOwnership(info.st_uid, info.st_gid, info.st_mode) !=
      velkor::platform::FolderOwnership::Safe)
    return why = "other users could change it", false;
  std::string lines;
  if (!describeSeedCopy(copy.get(), lines, why)) return false;
  why = firstSeedCopyDifference(record.substr(stamp.size()), lines);
  return why.empty();
}

void removeLeftovers(int app_data) {
  DIR* listing = ::fdopendir(::dup(app_data));
  if (listing == nullptr) return;
  // A dup shares the offset of whoever listed the folder before.
  ::rewinddir(listing);
  std::vector<std::string> names;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this function's own.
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
    std::string name =
        std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (::mkdirat(app_data, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return "";
  }
  return "";
}

// Puts the folder `fresh` at kCopyName; an earlier copy is removed.
bool moveIntoPlace(int app_data, const std::string& fresh, CopyError& error) {
  if (::renameat2(app_data, fresh.c_str(), app_data, kCopyName, RENAME_NOREPLACE) == 0) return true;
  if (errno != EEXIST && errno != ENOTEMPTY) return fail(error, "cannot move the copy into place");
  // Exchanged in one step, so there is a whole copy at every moment.
  if (::renameat2(app_data, fresh.c_str(), app_data, kCopyName, RENAME_EXCHANGE) == 0) {
    removeTree(app_data, fresh);
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(error, "cannot exchange the copy");
  // A filesystem without the exchange: the old copy goes aside first. A crash
  // between the two renames leaves no copy, and the next start makes one.
  const std::string old = makeUniqueFolder(app_data, kOldPrefix);
  if (old.empty() || ::renameat(app_data, kCopyName, app_data, old.c_str()) != 0 ||
      ::renameat(app_data, fresh.c_str(), app_data, kCopyName) != 0)
    return fail(error, "cannot replace the copy");
  removeTree(app_data, old);
  return true;
}

bool writeRecord(int app_data, const std::string& record, CopyError& error) {
  const std::string temporary = std::string(kStampName) + ".new";
  removeTree(app_data, temporary);
  // Something else at the record's name (a folder, a pipe) would refuse the
  // rename for ever; the folder is the player's alone, so it may go.
  struct stat info;
  if (::fstatat(app_data, kStampName, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
    removeTree(app_data, kStampName);
  if (!writeNewFile(app_data, temporary, record, 0600) ||
      ::renameat(app_data, temporary.c_str(), app_data, kStampName) != 0 || ::fsync(app_data) != 0)
    return fail(error, "cannot record the copy");
  return true;
}

std::string spaceProblem(const path& appData, std::uint64_t needed, std::uint64_t available) {
  return "Unable to start Tolvarine: there is not enough free space in \"" + appData.toUnixyPath() +
         "\" for your copy of Tolvarine (" + velkor::megabytes(needed) + " needed, " +
         velkor::megabytes(available) +
         " free). Free some space there and start "
         "Tolvarine again.";
}

std::uint64_t availableSpace(int folder) {
  struct statvfs info;
  if (::fstatvfs(folder, &info) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// The message for a copy that could not be made: a full disk and a folder
// the player cannot write named as such, with their fixes.
std::string copyProblem(const path& appData, const CopyError& error, std::uint64_t needed,
                        int app_data) {
  if (error.code == ENOSPC || error.code == EDQUOT)
    return spaceProblem(appData, needed, availableSpace(app_data));
  if (error.code == EACCES || error.code == EPERM || error.code == EROFS) {
    std::string problem = folderWriteProblem(appData);
    if (!problem.empty()) return problem;
  }
  return "Unable to start Tolvarine: your own copy of it in \"" +
         (appData / kCopyName).toUnixyPath() + "\" could not be made: " + error.text + ".";
}

// The message when a folder the copy comes from or goes to is not safe
// from other users, or not this user's to write; empty when all are.
std::string folderProblem(const path& seed, const path& appData) {
  for (const path& folder : {seed, seed / "bin", appData}) {
    std::string problem = folderOwnershipProblem(folder);
    if (!problem.empty()) return problem;
  }
  // Root's folder, say, after a start as root.
  return folderWriteProblem(appData);
}

// Builds the copy beside the old one and puts it in place with its record.
bool makeCopy(int app_data, int seed, const std::string& stamp, CopyError& error) {
  const std::string fresh = makeUniqueFolder(app_data, kNewPrefix);
  if (fresh.empty()) return fail(error, "cannot create a folder for the copy");
  unique_fd to(::openat(app_data, fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string lines;
  std::string why;
  bool made = to.valid() && copyTree(seed, to.get(), 0, error);
  if (made && (!writeNewFile(to.get(), velkor::platform::kBundleMarker, kBundleMarkerText, 0644) ||
               ::fchmod(to.get(), 0755) != 0 || ::fsync(to.get()) != 0))
    made = fail(error, "cannot write the copy");
  if (made && !describeSeedCopy(to.get(), lines, why)) made = (error.text = why, false);
  if (!made) {
    if (error.text.empty()) fail(error, "cannot write the copy");
    removeTree(app_data, fresh);
    return false;
  }
  if (!moveIntoPlace(app_data, fresh, error)) {
    removeTree(app_data, fresh);
    return false;
  }
  return writeRecord(app_data, stamp + lines, error);
}

}  // namespace

bool isSeedBundle(const path& bundle) {
  if (bundle.root.empty() && bundle.components.empty()) return false;
  // A bundle of its own is never a seed, whatever a release put into it:
  // that would have the copy copy itself.
  if (velkor::platform::canUpdateBootstrap(bundle)) return false;
  struct stat info;
  return ::stat((bundle / kSeedMarker).toUnixyPath().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool refreshSeedCopy(const path& seed, const path& appData, const std::string& seedStamp,
                     std::chrono::milliseconds lockWait, filesystem::LogFile& log,
                     std::string& problem) {
  unique_fd app_data(
      ::open(appData.toUnixyPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!app_data.valid()) {
    problem = "Unable to start Tolvarine: its folder \"" + appData.toUnixyPath() +
              "\" cannot be opened: " + velkor::error_text(errno) + ".";
    return false;
  }
  problem = folderProblem(seed, appData);
  if (!problem.empty()) return false;

  UpdateLock lock(kLockName);
  const UpdateLock::Result locked = lock.acquire(
      appData, lockWait,
      [&] {
        // No window yet: a terminal and the log are where the player looks.
        const std::string text = "Waiting for another start of Tolvarine to finish preparing " +
                                 (appData / kCopyName).toUnixyPath() + "...";
        // Nothing to do when standard error is gone: the log has it too.
        (void)std::fprintf(stderr, "%s\n", text.c_str());
        (void)std::fflush(stderr);
        log << text << std::endl;
      },
      problem);
  if (locked == UpdateLock::Result::Failed) return false;
  if (locked == UpdateLock::Result::TimedOut) {
    problem = "Another start of Tolvarine has been preparing your copy in \"" +
              (appData / kCopyName).toUnixyPath() + "\" for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lockWait).count()) +
              " seconds and has not finished. Start Tolvarine again once it is done. " +
              lockTimedOutHint(appData / kLockName) + ".";
    return false;
  }
  std::string why;
  if (copyIsCurrent(app_data.get(), seedStamp, why)) return true;
  if (!why.empty())
    log << "The copy " << appData / kCopyName << " cannot be trusted (" << why
        << "); it is made again." << std::endl;

  log << "Copying the seed bundle " << seed << " to " << appData / kCopyName << std::endl;
  removeLeftovers(app_data.get());
  unique_fd from(::open(seed.toUnixyPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.valid()) {
    problem = "Unable to start Tolvarine: its package's folder \"" + seed.toUnixyPath() +
              "\" cannot be opened: " + velkor::error_text(errno) + ".";
    return false;
  }
  // Refused before anything is written when it plainly cannot fit.
  const std::uint64_t needed = treeSize(from.get());
  const std::uint64_t available = availableSpace(app_data.get());
  if (available < needed) {
    problem = spaceProblem(appData, needed, available);
    return false;
  }
  CopyError error;
  if (makeCopy(app_data.get(), from.get(), seedStamp, error)) return true;
  problem = copyProblem(appData, error, needed, app_data.get());
  return false;
}

void recordUpdatedSeedCopy(const path& bundle, filesystem::LogFile& log) {
  if (bundle.components.empty() || bundle.components.back() != kCopyName) return;
  const path appData = bundle.parent_path();
  unique_fd app_data(
      ::open(appData.toUnixyPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!app_data.valid()) return;
  const std::string record = readRecord(app_data.get());
  const std::size_t stamp_end = record.find('\n');
  if (stamp_end == std::string::npos) return;
  unique_fd copy(
      ::openat(app_data.get(), kCopyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string lines;
  std::string why;
  CopyError error;
  if (copy.valid() && describeSeedCopy(copy.get(), lines, why) &&
      writeRecord(app_data.get(), record.substr(0, stamp_end + 1) + lines, error))
    return;
  log << "Could not record the updated copy " << bundle << " (" << (why.empty() ? error.text : why)
      << "); the next start copies the seed again." << std::endl;
}

// The seed start's mark is read and set at the very start, before any thread.
bool takeSeedStartMark() {
  const char* value = std::getenv(kSeedStartVariable);  // NOLINT(concurrency-mt-unsafe)
  const bool mine = value != nullptr && std::to_string(::getpid()) == value;
  ::unsetenv(kSeedStartVariable);  // NOLINT(concurrency-mt-unsafe)
  return mine;
}

std::string startFromSeed(char** argv, const path& appData, filesystem::LogFile& log) {
  const path seed = velkor::platform::getApplicationBundleDir();
  if (!isSeedBundle(seed) || seed == appData / kCopyName) return std::string();
  // A new build of the package brings a new seed; the copy's own updates
  // leave the stamp alone.
  const std::string stamp = settings::BuildConfig.version + " " + settings::BuildConfig.buildId +
                            " " + settings::BuildConfig.buildTime + "\n";
  std::string note;
  const std::chrono::milliseconds wait = updateLockWaitLimit(note);
  if (!note.empty()) log << note << std::endl;
  std::string problem;
  if (!refreshSeedCopy(seed, appData, stamp, wait, log, problem)) {
    log << "ERROR: could not copy the seed bundle " << seed << ": " << problem << std::endl;
    return problem;
  }
  const std::string program = (appData / kCopyName / "bin" / "tolvarine").toUnixyPath();
  log << "Starting the copy of the seed bundle: " << program << std::endl;
  std::vector<std::string> arguments;
  for (char** argument = argv + 1; *argument != nullptr; ++argument)
    arguments.emplace_back(*argument);
  const velkor::filesystem::process_start copy(program, std::move(arguments));
  // Still at the start, before any thread.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  ::setenv(kSeedStartVariable, std::to_string(::getpid()).c_str(), 1);
  const int error = copy.replace();
  ::unsetenv(kSeedStartVariable);  // NOLINT(concurrency-mt-unsafe)
  problem = "Unable to start Tolvarine: " + program +
            " could not be started: " + velkor::error_text(error) + ".";
  log << "ERROR: " << problem << std::endl;
  return problem;
}

}  // namespace velkor::bootstrap
