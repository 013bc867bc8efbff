/*
 * Stores a file by giving its partial copy the final mode, syncing it to disk and then renaming it
 * onto the target. Text takes the same path once it has been written out and checked. A step that
 * fails removes the partial and puts the reason in the error string.
 */
#include "tools/publish/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "failure/error_text.h"
#include "filesystem/unique_fd.h"

namespace velkor::publish {

std::string partial_name(const std::string& target) {
  return target + ".partial-" + std::to_string(getpid());
}

bool commit_partial(const std::string& partial, const std::string& target, std::string& error) {
  std::string failed;
  filesystem::unique_fd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  // The chain stops at the first call that fails, so errno is read for that one. Both fchmod and
  // fsync work on a read-only descriptor.
  if (!fd.valid() || ::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0)
    failed = velkor::error_text(errno);
  fd.reset();
  if (failed.empty() && std::rename(partial.c_str(), target.c_str()) != 0)
    failed = velkor::error_text(errno);
  if (failed.empty()) return true;
  // Removing a partial file is best effort, here and below.
  (void)std::remove(partial.c_str());
  error = "cannot store " + target + ": " + failed;
  return false;
}

bool write_text_atomically(const std::string& target, const std::string& text, std::string& error) {
  const std::string partial = partial_name(target);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // Stream errors stick, so this one test covers the open, the write and the flush.
    if (!out) {
      (void)std::remove(partial.c_str());
      error = "cannot write " + partial;
      return false;
    }
  }
  return commit_partial(partial, target, error);
}

}  // namespace velkor::publish
