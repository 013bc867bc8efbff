// bench_sha1_file FILE...: prints each file's SHA1::from_file digest in the
// form sha1sum uses.

#include <cstdio>
#include <string>

#include "net/sha1.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sha1_file FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string digest = velkor::net::SHA1::from_file(argv[i]);
    std::printf("%s  %s\n", digest.c_str(), argv[i]);
  }
  return 0;
}
