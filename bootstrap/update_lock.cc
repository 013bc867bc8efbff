#include "bootstrap/update_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "bootstrap/folder_check.h"
#include "failure/error_text.h"
#include "failure/failure_sink.h"
#include "filesystem/file.h"
#include "platform/platform.h"

namespace velkor::bootstrap {

using velkor::filesystem::path;

namespace {

constexpr std::chrono::minutes kDefaultWaitLimit{15};
constexpr long long kShortestWait = 1;
constexpr long long kLongestWait = 24 * 60 * 60;
// Short enough that a second start follows at once, long enough to cost
// nothing while it waits.
constexpr std::chrono::milliseconds kPollInterval{50};

std::string lockProblem(const path& lockFile, const std::string& reason) {
  const std::string name = lockFile.toUnixyPath();
  std::string problem = "Cannot lock \"" + name + "\" against other updates: " + reason;
  // Most reasons carry the command that clears the file; the fix says why
  // that is safe.
  const bool commanded = reason.find("Remove it with: ") != std::string::npos;
  velkor::record_failure(
      velkor::failure_category::lock, problem, name,
      name + " is the lock file that keeps two updates from running at once and holds nothing " +
          "else: " +
          (commanded ? "removing it as said above loses nothing."
                     : "when no other start of Tolvarine is running, remove it (rm -f " +
                           shellQuoted(name) + ") and start again."));
  return problem;
}

// What stands at the lock's name when it is not a regular file, and the
// command that clears it; empty for a regular file.
std::string notAFileProblem(const path& lockFile, mode_t mode) {
  if (S_ISREG(mode)) return std::string();
  const std::string quoted = shellQuoted(lockFile.toUnixyPath());
  const char* what = S_ISDIR(mode)    ? "it is a folder"
                     : S_ISLNK(mode)  ? "it is a symbolic link, which is never followed"
                     : S_ISFIFO(mode) ? "it is a named pipe (FIFO)"
                                      : "it is not a regular file";
  const std::string command = (S_ISDIR(mode) ? "rm -r " : "rm ") + quoted;
  return lockProblem(
      lockFile, std::string(what) + ". Remove it with: " + command + " and start Tolvarine again.");
}

std::string foreignLockProblem(const path& lockFile, uid_t owner) {
  // The folder is the player's, so the player may remove the file in it.
  return lockProblem(lockFile, "it belongs to " + accountText(owner) + ". Remove it with: rm -f " +
                                   shellQuoted(lockFile.toUnixyPath()) +
                                   " and start Tolvarine again.");
}

// The user of the process that holds the flock on the file open at `fd`,
// from /proc/locks; false when none is listed or it cannot be read.
bool lockHolder(int fd, pid_t& pid, uid_t& uid) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  char device[64];
  // Fits: two 32-bit numbers in hexadecimal and a 64-bit one in decimal.
  (void)std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev),
                      minor(info.st_dev), static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, where;
    // Waiters are listed as "N: -> FLOCK ..."; only the holder counts.
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> holder >> where) || where != device) continue;
    pid = static_cast<pid_t>(std::strtol(holder.c_str(), nullptr, 10));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      unsigned long real = 0, effective = 0;
      if (!(ids >> real >> effective)) return false;
      uid = static_cast<uid_t>(effective);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace

UpdateLock::~UpdateLock() = default;

UpdateLock::Result UpdateLock::acquire(const path& folder, std::chrono::milliseconds limit,
                                       const std::function<void()>& waiting, std::string& problem) {
  problem = folderOwnershipProblem(folder);
  if (!problem.empty()) return Result::Failed;
  const path lockFile = folder / file_name_;
  const std::string text = lockFile.toUnixyPath();
  struct stat info;
  if (::lstat(text.c_str(), &info) == 0) {
    problem = notAFileProblem(lockFile, info.st_mode);
    if (problem.empty() && info.st_uid != ::geteuid())
      problem = foreignLockProblem(lockFile, info.st_uid);
    if (!problem.empty()) return Result::Failed;
  }
  // The folder itself may be a link the player chose; its lock file may
  // not. O_NONBLOCK: a FIFO put there after the look above must not hold the
  // start up. 0600: another user who could open it could flock it and so
  // hold every start of the player's.
  velkor::filesystem::unique_fd fd(::open(
      text.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    problem = errno == ELOOP    ? notAFileProblem(lockFile, S_IFLNK)
              : errno == EISDIR ? notAFileProblem(lockFile, S_IFDIR)
                                : lockProblem(lockFile, velkor::error_text(errno));
    return Result::Failed;
  }
  // The first and the last are failures of different calls, told in the
  // same words.
  // NOLINTNEXTLINE(bugprone-branch-clone)
  if (::fstat(fd.get(), &info) != 0) {
    problem = lockProblem(lockFile, velkor::error_text(errno));
  } else if (!S_ISREG(info.st_mode)) {
    problem = notAFileProblem(lockFile, info.st_mode);
  } else if (info.st_uid != ::geteuid()) {
    problem = foreignLockProblem(lockFile, info.st_uid);
  } else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    // A lock an earlier version left open to others is closed to them from
    // now on; one who opened it before can still hold it, which the wait
    // below finds out.
    problem = lockProblem(lockFile, velkor::error_text(errno));
  }
  if (!problem.empty()) return Result::Failed;
  fd_ = std::move(fd);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool told = false;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Result::Held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      problem = lockProblem(lockFile, velkor::error_text(errno));
      return Result::Failed;
    }
    // Only the player's own starts may hold it: another user's program has
    // it open from when an earlier version left it readable by all, and
    // would hold every start. Removing the file leaves that program with a
    // lock nobody else asks for.
    pid_t holder = 0;
    uid_t holder_uid = 0;
    if (lockHolder(fd_.get(), holder, holder_uid) && holder_uid != ::geteuid()) {
      problem =
          lockProblem(lockFile, "a program of " + accountText(holder_uid) + " (process " +
                                    std::to_string(holder) + ") holds it. Remove it with: rm -f " +
                                    shellQuoted(text) + " and start Tolvarine again.");
      return Result::Failed;
    }
    if (!told && waiting) waiting();
    told = true;
    if (std::chrono::steady_clock::now() >= deadline) return Result::TimedOut;
    std::this_thread::sleep_for(kPollInterval);
  }
}

path updateLockFolder(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--workDir") continue;
    filesystem::File folder(path::fromUnixyPath(args[i + 1]));
    if (folder.isFile() || !folder.mkDirs()) return path();
    return folder.getAbsolutePath();
  }
  filesystem::File folder(velkor::platform::getAppDataFolder());
  folder.mkDirs();
  return folder.getAbsolutePath();
}

std::chrono::milliseconds updateLockWaitLimit(std::string& note) {
  note.clear();
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read at the start, before any thread.
  const char* value = std::getenv("TOLVARINE_UPDATE_LOCK_WAIT");
  if (value == nullptr || value[0] == '\0') return kDefaultWaitLimit;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(value, &end, 10);
  // Bounded before it is turned into milliseconds: a huge count would
  // overflow there and end the wait at once.
  if (value[0] >= '0' && value[0] <= '9' && errno == 0 && *end == '\0' &&
      seconds >= kShortestWait && seconds <= kLongestWait)
    return std::chrono::seconds(seconds);
  std::string shown(value, strnlen(value, 40));
  for (char& c : shown)
    if (c < 0x20 || c > 0x7e) c = '?';
  note = "TOLVARINE_UPDATE_LOCK_WAIT \"" + shown +
         "\" is not a whole number of seconds from 1 to 86400; waiting the default 900 seconds.";
  return kDefaultWaitLimit;
}

std::string lockTimedOutHint(const path& lockFile) {
  return "If no other start of Tolvarine is running, the program that holds " +
         shellQuoted(lockFile.toUnixyPath()) + " is named by: fuser -v " +
         shellQuoted(lockFile.toUnixyPath());
}

}  // namespace velkor::bootstrap
