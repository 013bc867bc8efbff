/*
 * Makes a close-on-exec pipe; descriptors the owners held before are closed only after pipe2
 * succeeds.
 */
#include "filesystem/unique_fd.h"

#include <fcntl.h>

namespace velkor::filesystem {

bool make_pipe(unique_fd& read_end, unique_fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return true;
}

}  // namespace velkor::filesystem
