#include "bootstrap/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bootstrap/folder_check.h"
#include "failure/failure_sink.h"
#include "filesystem/file.h"
#include "platform/platform.h"

using velkor::filesystem::path;

namespace {

constexpr std::chrono::minutes kDefaultWaitLimit{15};
// Short enough that a second start follows at once, long enough to cost
// nothing while it waits.
constexpr std::chrono::milliseconds kPollInterval{50};

std::string lockProblem(const path& lockFile, const std::string& reason) {
  const std::string name = lockFile.toUnixyPath();
  const std::string problem = "Cannot lock \"" + name + "\" against other updates: " + reason;
  velkor::record_failure(velkor::failure_category::lock, problem, name,
                         name +
                             " is the lock file that keeps two updates from running at once and "
                             "holds nothing else. When no other start of Tolvarine is running, "
                             "remove it (rm -rf '" +
                             name + "', with sudo when another user owns it) and start again.");
  return problem;
}

}  // namespace

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

UpdateLock::Result UpdateLock::acquire(const path& workFolder, std::chrono::milliseconds limit,
                                       const std::function<void()>& waiting, std::string& problem) {
  problem = folderOwnershipProblem(workFolder);
  if (!problem.empty()) return Result::Failed;
  const path lockFile = workFolder / kUpdateLockName;
  // The work folder itself may be a link the player chose; its lock file may
  // not. O_NONBLOCK: a FIFO of that name must not hold the start up.
  const int fd = ::open(lockFile.toUnixyPath().c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    problem = lockProblem(lockFile, std::strerror(errno));
    return Result::Failed;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    problem = lockProblem(lockFile, "it is not a regular file");
    return Result::Failed;
  }
  fd_ = fd;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool told = false;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Result::Held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      problem = lockProblem(lockFile, std::strerror(errno));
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
    File folder(path::fromUnixyPath(args[i + 1]));
    if (folder.isFile() || !folder.mkDirs()) return path();
    return folder.getAbsolutePath();
  }
  File folder(velkor::platform::getAppDataFolder());
  folder.mkDirs();
  return folder.getAbsolutePath();
}

std::chrono::milliseconds updateLockWaitLimit() {
  const char* value = std::getenv("TOLVARINE_UPDATE_LOCK_WAIT");
  if (value == nullptr || value[0] == '\0') return kDefaultWaitLimit;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 0) return kDefaultWaitLimit;
  return std::chrono::seconds(seconds);
}
