#include "filesystem/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "filesystem/unique_fd.h"

namespace velkor::filesystem {

namespace {

using velkor::filesystem::unique_fd;

// A fresh, empty file put in place of the log at `path`, already locked; none
// when that cannot be done (a name in the way, a read-only folder), and the
// caller truncates instead. Truncating a log that the last start wrote just
// before waits for the writeback that start's close began (the filesystem
// flushes a truncated file when it is closed), which took up to several
// milliseconds of every start; a new file has neither cost.
unique_fd replacement(const std::string& path) {
  const std::string staged = path + "." + std::to_string(::getpid()) + ".new";
  unique_fd fd(::open(staged.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      0644));
  if (!fd.valid()) return fd;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::rename(staged.c_str(), path.c_str()) != 0) {
    ::unlink(staged.c_str());
    return unique_fd();
  }
  return fd;
}

}  // namespace

LogFile::LogFile(const velkor::filesystem::path& path, bool append, bool disabled)
    : path_(path), enabled_(!disabled) {
  if (!enabled_) return;
  // O_NONBLOCK: a FIFO planted at the path must not hold the start up.
  unique_fd fd(
      ::open(path.toUnixyPath().c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  if (!fd.valid()) return;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  fd_ = std::move(fd);
  // Held until this log is closed; another running process holding it keeps
  // its lines.
  const bool own = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  if (!append && own && info.st_size > 0) {
    unique_fd fresh = replacement(path.toUnixyPath());
    if (fresh.valid()) {
      fd_ = std::move(fresh);
    } else {
      ::ftruncate(fd_.get(), 0);
    }
  }
  pending_ = "\xEF\xBB\xBF";
  flush();
}

LogFile::~LogFile() = default;

void LogFile::writeLine(const std::string& text) {
  if (!enabled_) return;
  pending_ += text;
  flush();
}

void LogFile::writeManipulator(std::ostream& (*manipulator)(std::ostream&)) {
  if (!enabled_) return;
  std::ostringstream text;
  manipulator(text);
  pending_ += text.str();
  flush();
}

void LogFile::flush() {
  std::size_t done = 0;
  while (fd_.valid() && done < pending_.size()) {
    const ssize_t written = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A full disk or a failing device: logging never stops the program.
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  pending_.clear();
}

}  // namespace velkor::filesystem
