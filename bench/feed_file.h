#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "net/node.h"

namespace velkor::bench {

// Writes the file `name` into `chain` in the 16 KiB pieces a transfer
// delivers; fails the chain and returns false when the file cannot be read
// or a piece is refused. The caller finishes the chain.
inline bool feed_file(const char* name, net::Node& chain) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(name);
    chain.fail();
    return false;
  }
  constexpr std::size_t kPiece = 16 * 1024;
  static char buffer[kPiece];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kPiece);
    if (n < 0) std::perror(name);
    if (n < 0 || (n > 0 && !chain.write(std::string_view(buffer, static_cast<std::size_t>(n))))) {
      ::close(fd);
      chain.fail();
      return false;
    }
    if (n == 0) break;
  }
  ::close(fd);
  return true;
}

}  // namespace velkor::bench
