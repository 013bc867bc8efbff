// bench_update MANIFEST_URL MANIFEST_SHA1 TARGET STAGING: one component
// update with brevinUpdate, as the updater runs it, without a window. The
// log goes to STAGING's parent as "bench-update-log.txt".

#include <cstdio>
#include <string>
#include <utility>

#include "brevin/update_run.h"
#include "filesystem/log_file.h"
#include "filesystem/path.h"
#include "net/net.h"
#include "settings/update_entry.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_update MANIFEST_URL MANIFEST_SHA1 TARGET STAGING\n");
    return 2;
  }
  using velkor::filesystem::path;
  velkor::net::initialize();
  const path target = path::fromUnixyPath(argv[3]);
  const path staging = path::fromUnixyPath(argv[4]);
  velkor::filesystem::LogFile log(staging.parent_path() / "bench-update-log.txt", false, false);
  UpdateEntry entry;
  entry.version = "bench";
  entry.manifestUrl = argv[1];
  entry.manifestSha1 = argv[2];
  velkor::brevin::deployment_options options;
  options.applied = [] { std::printf("OK\n"); };
  return velkor::brevin::brevinUpdate(entry, target, staging, log, nullptr, nullptr,
                                      std::move(options))
             ? 0
             : 1;
}
