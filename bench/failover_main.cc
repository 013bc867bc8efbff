// bench_failover [FILES] [ROUNDS]: what a dead first host costs an update
// run. Publishes FILES small files (default 2000) with tolvarine-publish
// into a service that a loopback HTTPS server serves, then runs ROUNDS
// (default 7) interleaved pairs of fresh installs with brevinUpdate: A with
// a dead host (a listener that accepts and drops every connection) listed
// before the live one, B with the live host alone. Prints, per round, the
// connection attempts the dead host received during A and both times, then
// the medians and the median, lowest and highest of the ratios A / B.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brevin/release_manifest.h"
#include "brevin/service_hosts.h"
#include "brevin/update_run.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "net/net.h"
#include "testing/https_server.h"
#include "testing/tcp_listener.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velkor::filesystem::path;

bool Publish(const std::string& service, const std::string& base, const std::string& from) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(126);
    execl(TOLVARINE_PUBLISH, TOLVARINE_PUBLISH, "--service", service.c_str(), "--base-url",
          base.c_str(), "--component", "launcher-core", "--version", "1.0", "--from", from.c_str(),
          "--product-id", "00112233445566778899aabbccddeeff00112233", "--lzma-preset", "0",
          nullptr);
    _exit(127);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (files < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_failover [FILES] [ROUNDS]\n");
    return 2;
  }
  // The runs' own lines (a failed request's) would bury the figures.
  std::FILE* out = fdopen(dup(1), "w");
  const int null = open("/dev/null", O_WRONLY);
  if (out == nullptr || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) return 1;
  velkor::net::initialize();
  velkor::testing::TempDir temp;
  velkor::testing::HttpsServer live;
  velkor::testing::TcpListener dead;
  const std::string from = temp / "from", service = temp / "service";
  for (int i = 0; i < files; ++i)
    velkor::testing::WriteFile(from + "/d" + std::to_string(i % 50) + "/f" + std::to_string(i),
                               "file " + std::to_string(i) + "\n");
  const std::string base = live.url("/s");
  if (!Publish(service, base, from)) {
    std::fprintf(out, "bench_failover: tolvarine-publish failed\n");
    return 1;
  }
  live.ServeFolder("/s", service);
  velkor::filesystem::posix_filesystem pfs;
  std::error_code ec;
  const velkor::brevin::release_manifest releases =
      velkor::brevin::release_manifest::fromBrevinManifestFile(
          pfs,
          path::fromUnixyPath(service +
                              "/v1/products/launcher/00112233445566778899aabbccddeeff00112233/"
                              "linux.json"),
          ec);
  const velkor::brevin::release& r = releases.componentsByName.at("launcher-core").releases.front();
  const std::string dead_base = "https://127.0.0.1:" + std::to_string(dead.port()) + "/s";

  std::vector<double> with_dead, alone, ratios;
  std::fprintf(out, "round  dead-host-connections  A-ms  B-ms\n");
  for (int round = 0; round < rounds; ++round) {
    double seconds[2] = {0, 0};
    int attempts = 0;
    for (int side = 0; side < 2; ++side) {
      const std::string run = temp / ("run-" + std::to_string(round) + "-" + std::to_string(side));
      UpdateEntry entry{r.version, r.manifestSource.url, r.manifestSource.sha1,
                        r.manifestSource.sha256};
      std::vector<std::string> bases = {base};
      if (side == 0) bases.insert(bases.begin(), dead_base);
      entry.hosts = std::make_shared<velkor::brevin::service_hosts>(bases, base);
      const int before = dead.ConnectionCount();
      velkor::filesystem::LogFile log(path::fromUnixyPath(run + "-log.txt"), false, false);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = velkor::brevin::brevinUpdate(entry, path::fromUnixyPath(run + "/target"),
                                                   path::fromUnixyPath(run + "/staging"), log,
                                                   nullptr, nullptr);
      seconds[side] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        std::fprintf(out, "bench_failover: an update failed\n");
        return 1;
      }
      if (side == 0) attempts = dead.ConnectionCount() - before;
      fs::remove_all(run);
    }
    with_dead.push_back(seconds[0]);
    alone.push_back(seconds[1]);
    ratios.push_back(seconds[0] / seconds[1]);
    std::fprintf(out, "%5d  %21d  %4.0f  %4.0f\n", round + 1, attempts, seconds[0] * 1000,
                 seconds[1] * 1000);
  }
  std::fprintf(out,
               "%d files: A (dead host first) median %.0f ms, B (live host alone) median %.0f ms, "
               "A/B median %.2f (lowest %.2f, highest %.2f)\n",
               files, Median(with_dead) * 1000, Median(alone) * 1000, Median(ratios),
               *std::min_element(ratios.begin(), ratios.end()),
               *std::max_element(ratios.begin(), ratios.end()));
  std::fclose(out);
  return 0;
}
