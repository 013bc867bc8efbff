// bench_patch_apply BASE PATCH SIZE SHA1 OUT: feeds the zstd patch PATCH
// through the download chain ZstdPatch(BASE) -> CheckSHA1(SHA1) ->
// KeepPatchedFile(OUT) in the 16 KiB pieces a transfer delivers, for a file of
// SIZE bytes, and exits 0 when the chain accepted it. With
// BENCH_PATCH_MEMORY set, it also prints the most anonymous memory it held
// (RssAnon, sampled every millisecond), which leaves out the two mapped
// files.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/feed_file.h"
#include "filesystem/path.h"
#include "net/node.h"
#include "net/zstd_patch_node.h"

namespace {

long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "RssAnon:" && status >> value) return value;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_patch_apply BASE PATCH SIZE SHA1 OUT\n");
    return 2;
  }
  using namespace velkor::net;
  using velkor::filesystem::path;
  struct stat base {};
  if (::stat(argv[1], &base) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const path out = path::fromUnixyPath(argv[5]);
  std::shared_ptr<PatchedFile> file = makePatchedFile(out);
  std::unique_ptr<Node> chain = makeZstdPatch(
      path::fromUnixyPath(argv[1]), static_cast<std::uint64_t>(base.st_size),
      std::strtoull(argv[3], nullptr, 10), file, makeCheckSHA1(argv[4], makeKeepPatchedFile(file)));
  // The chain runs on this thread; another looks at its memory meanwhile.
  std::atomic<bool> done{false};
  std::atomic<long> most_anon{0};
  std::thread sampler;
  if (std::getenv("BENCH_PATCH_MEMORY") != nullptr) {
    sampler = std::thread([&] {
      while (!done) {
        most_anon = std::max(most_anon.load(), rss_anon_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const bool accepted = velkor::bench::feed_file(argv[2], *chain) && chain->finish();
  done = true;
  if (sampler.joinable()) {
    sampler.join();
    std::printf("%ld\n", most_anon.load());
  }
  return accepted ? 0 : 1;
}
