// bench_deploy FOLDER RUNS: puts FOLDER's own content in place of FOLDER
// RUNS times through a deployment with an empty plan (the clone into the new
// tree, its flush, the exchange and the removal of the old tree), and prints
// each run's phases in seconds: "clone switch total".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevin/deployment.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_deploy FOLDER RUNS\n");
    return 2;
  }
  const velkor::filesystem::path folder = velkor::filesystem::path::fromUnixyPath(argv[1]);
  const int runs = std::atoi(argv[2]);
  velkor::filesystem::posix_filesystem fs;
  velkor::filesystem::LogFile log(velkor::filesystem::path(), false, true);
  const velkor::brevin::update_solution solution;
  for (int run = 0; run < runs; ++run) {
    velkor::brevin::deployment deploy(fs, folder, solution, {}, log);
    const auto start = clock::now();
    if (!deploy.begin()) return 1;
    const auto cloned = clock::now();
    if (!deploy.finish()) return 1;
    const auto end = clock::now();
    const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf("%.3f %.3f %.3f\n", seconds(cloned - start), seconds(end - cloned),
                seconds(end - start));
  }
  return 0;
}
