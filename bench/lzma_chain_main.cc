// bench_lzma_chain IN SHA1 OUT: feeds the LZMA-alone file IN through the
// download chain UnLZMAAlone -> CheckSHA1(SHA1) -> SaveToFile(OUT) in the
// 16 KiB pieces a transfer delivers, and exits 0 when the chain accepted it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "filesystem/path.h"
#include "net/node.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_lzma_chain IN SHA1 OUT\n");
    return 2;
  }
  using namespace velkor::net;
  std::unique_ptr<Node> chain = makeUnLZMAAlone(
      makeCheckSHA1(argv[2], makeSaveToFile(velkor::filesystem::path::fromUnixyPath(argv[3]))));
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  constexpr std::size_t kPiece = 16 * 1024;
  static char buffer[kPiece];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kPiece);
    if (n < 0) {
      std::perror(argv[1]);
      chain->fail();
      return 1;
    }
    if (n == 0) break;
    if (!chain->write(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      chain->fail();
      return 1;
    }
  }
  ::close(fd);
  return chain->finish() ? 0 : 1;
}
