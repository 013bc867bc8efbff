#include "filesystem/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

LogFile::LogFile(const velkor::filesystem::path& path, bool append, bool disabled)
    : path_(path), enabled_(!disabled) {
  if (!enabled_) return;
  // O_NONBLOCK: a FIFO planted at the path must not hold the start up.
  const int fd =
      ::open(path.toUnixyPath().c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  fd_ = fd;
  // Held until this log is closed; another running process holding it keeps
  // its lines.
  const bool own = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  if (!append && own) ::ftruncate(fd_, 0);
  pending_ = "\xEF\xBB\xBF";
  flush();
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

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
  while (fd_ >= 0 && done < pending_.size()) {
    const ssize_t written = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A full disk or a failing device: logging never stops the program.
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  pending_.clear();
}
