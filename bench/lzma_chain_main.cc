// bench_lzma_chain IN SHA1 OUT: feeds the LZMA-alone file IN through the
// download chain UnLZMAAlone -> CheckSHA1(SHA1) -> SaveToFile(OUT) in the
// 16 KiB pieces a transfer delivers, and exits 0 when the chain accepted it.

#include <cstdio>
#include <memory>

#include "bench/feed_file.h"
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
  if (!velkor::bench::feed_file(argv[1], *chain)) return 1;
  return chain->finish() ? 0 : 1;
}
