// velkor_stress: the crash trials, the hostile-manifest suite and the
// served-content faults, run against the real programs of an installed
// bundle (see scripts/stress).
//
//   velkor_stress --bundle DIR --publisher FILE --core FILE
//                 [--trials N] [--seed N] [--keep]
//                 [--suites crash,hostile,faults,folders,trickle,concurrent,owners,bomb]
//
// Prints "<suite>: N passed, M failed" per suite; exits 1 when any failed.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <tuple>

#include "stress/suites.h"

namespace velkor::stress {

// `run` is null when a case fails before any program was started, as in the trickle suite when
// release B has no source for a file; then just the problems are printed.
void ReportFailure(const std::string& suite, const std::string& name, const std::string& problems,
                   const RunResult* run) {
  std::cout << "FAILED " << suite << ": " << name << "\n" << problems;
  if (run != nullptr) {
    std::cout << "  --- output ---\n"
              << run->output << "  --- updater log ---\n"
              << run->updater_log << "  ---\n";
  }
  std::cout << std::flush;
}

}  // namespace velkor::stress

int main(int argc, char** argv) {
  using namespace velkor::stress;
  Options options;
  int trials = 20;
  std::string suites = "crash,hostile,faults,folders,trickle,concurrent,owners,bomb";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // An option that needs a value but stands last matches no branch and ends in the usage message
    // with status 2. Branches that take a value step `i` past it.
    const bool has_value = i + 1 < argc;
    if (option == "--keep") {
      options.keep = true;
    } else if (option == "--bundle" && has_value) {
      options.bundle = argv[++i];
    } else if (option == "--publisher" && has_value) {
      options.publisher = argv[++i];
    } else if (option == "--core" && has_value) {
      options.core = argv[++i];
    } else if (option == "--trials" && has_value) {
      trials = std::atoi(argv[++i]);
    } else if (option == "--seed" && has_value) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (option == "--suites" && has_value) {
      suites = argv[++i];
    } else {
      std::cerr
          << "usage: velkor_stress --bundle DIR --publisher FILE --core FILE [--trials N] "
             "[--seed N] [--suites crash,hostile,faults,folders,trickle,concurrent,owners,bomb] "
             "[--keep]\n";
      return 2;
    }
  }
  // Checked before World is built, so a missing path costs no temporary folder, publishing or
  // installation.
  if (options.bundle.empty() || options.publisher.empty() || options.core.empty()) {
    std::cerr << "velkor_stress: --bundle, --publisher and --core are needed\n";
    return 2;
  }
  // A substring search, so the order and the separator in `--suites` do not matter: "owners,crash"
  // runs the crash trials first all the same, as the order below is fixed.
  auto wanted = [&](const char* suite) { return suites.find(suite) != std::string::npos; };
  int failed = 0;
  // World's constructor throws when publishing or installing release A fails. The exception
  // unwinds `world` before the message is printed, and the status is 1, the same as for failed
  // checks.
  try {
    World world(options);
    std::cout << "stress: seed " << options.seed << ", folder " << world.root() << "\n"
              << std::flush;
    // These suites share one signature and so one loop. The lambda captures nothing and thus
    // converts to a plain function pointer, which fixes the trickle suite at 2 rounds. The crash
    // and concurrent suites take a count from `trials` and are called on their own.
    const std::tuple<const char*, const char*, SuiteResult (*)(World&)> runs[] = {
        {"hostile", "hostile manifests", RunHostileManifests},
        {"faults", "content faults", RunContentFaults},
        {"folders", "folder faults", RunFolderFaults},
        {"trickle", "trickle", [](World& w) { return RunTrickle(w, 2); }},
        {"owners", "foreign owners", RunForeignOwners},
        {"bomb", "bombs", RunBombs}};
    if (wanted("crash")) {
      const SuiteResult r = RunCrashTrials(world, trials);
      std::cout << "crash trials: " << r.passed << " passed, " << r.failed << " failed\n"
                << std::flush;
      failed += r.failed;
    }
    // With the default of 20 trials, 20 / 4 = 5 is raised to 20 rounds; `--trials 200` gives 50.
    if (wanted("concurrent")) {
      // At least 20 rounds; more with the long form's trials.
      const SuiteResult r = RunConcurrentStarts(world, std::max(20, trials / 4));
      std::cout << "concurrent starts: " << r.passed << " passed, " << r.failed << " failed\n"
                << std::flush;
      failed += r.failed;
    }
    for (const auto& [key, name, run] : runs) {
      if (!wanted(key)) continue;
      const SuiteResult r = run(world);
      std::cout << name << ": " << r.passed << " passed, " << r.failed << " failed";
      if (r.skipped != 0) std::cout << ", " << r.skipped << " skipped";
      std::cout << "\n" << std::flush;
      failed += r.failed;
    }
  } catch (const std::exception& e) {
    std::cout << "stress: could not run: " << e.what() << "\n";
    return 1;
  }
  // Skipped cases are printed but not added to `failed`, so a run that skips a suite can still
  // exit with 0.
  return failed == 0 ? 0 : 1;
}
