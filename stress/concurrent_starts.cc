// Concurrent starts: two bootstraps started at once (a double click) against
// release B while A is installed (or nothing). The update lock must make the
// second wait and then find the work done: every round ends with each
// component equal to the release its ".version" names, or without a
// ".version", and nothing outside the components changed. Every fourth
// round both start through a package's seed with no copy made yet: the copy
// lock must have one make the copy and the other run it, whole.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>

#include "stress/suites.h"

namespace velkor::stress {

namespace {

constexpr auto kRoundLimit = std::chrono::seconds(180);
constexpr const char* kWaitingStatus = "Waiting for another update to finish...";

// "" when each component holds exactly the release its ".version" names (A
// or B) or has no ".version" at all; else what is wrong.
std::string CheckMatchesItsVersion(const World& world) {
  std::string problems;
  const std::tuple<const char*, std::string, const std::string*, const std::string*> components[] =
      {{"launcher core", world.launcher_folder(), &world.a().core_version, &world.b().core_version},
       {"runtime", world.runtime_folder(), &world.a().runtime_version, &world.b().runtime_version}};
  for (const auto& [name, folder, version_a, version_b] : components) {
    Tree installed = Snapshot(folder);
    if (installed.erase(".version") == 0) continue;
    const std::string version = ReadWholeFile(folder + "/.version");
    const bool is_a = version == *version_a;
    if (!is_a && version != *version_b) {
      problems += std::string("  ") + name + ": .version names no release: '" + version + "'\n";
      continue;
    }
    const bool is_core = std::string(name) == "launcher core";
    const Release& release = is_a ? world.a() : world.b();
    const std::string differences =
        Differences(Snapshot(is_core ? release.core_source : release.runtime_source), installed);
    if (!differences.empty()) {
      problems += std::string("  ") + name + ": .version names " + version +
                  " but the folder differs from it:\n" + differences;
    }
  }
  return problems;
}

// How many entries differ between two trees: added, removed or changed.
int CountChanged(const Tree& from, const Tree& to) {
  int changed = 0;
  for (const auto& [name, entry] : from) {
    const auto found = to.find(name);
    if (found == to.end() || !(found->second == entry)) ++changed;
  }
  for (const auto& [name, entry] : to) changed += from.count(name) == 0 ? 1 : 0;
  return changed;
}

}  // namespace

SuiteResult RunConcurrentStarts(World& world, int rounds) {
  SuiteResult result;
  const int changed =
      CountChanged(Snapshot(world.a().core_source), Snapshot(world.b().core_source)) +
      CountChanged(Snapshot(world.a().runtime_source), Snapshot(world.b().runtime_source));
  std::cout << "concurrent starts: release B changes " << changed << " entries of A\n"
            << std::flush;
  int waited = 0, b_installed = 0, without_version = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool from_a = round % 2 == 0;
    const bool from_seed = round % 4 == 3;
    from_a ? world.ResetToReleaseA() : world.ResetToEmpty();
    if (from_seed) world.ResetSeedCopy();
    const std::string first_output = world.NextOutputFile("first");
    const std::string second_output = world.NextOutputFile("second");
    const auto start = [&](const std::string& output) {
      return from_seed ? world.StartFromSeed(world.b().manifest_url, output)
                       : world.StartBootstrap(world.b().manifest_url, output);
    };
    auto first = start(first_output);
    auto second = start(second_output);
    const int first_status = first->Wait(kRoundLimit);
    const int second_status = second->Wait(kRoundLimit);
    const bool relaunches_done =
        WaitUntilNoneRun(from_seed ? world.seed_copy_executable() : world.bootstrap_executable(),
                         std::chrono::milliseconds(60000));

    RunResult run;
    run.output = "--- first start:\n" + ReadWholeFile(first_output) + "--- second start:\n" +
                 ReadWholeFile(second_output);
    run.updater_log = ReadWholeFile(world.updater_log_file());
    if (run.output.find(kWaitingStatus) != std::string::npos) ++waited;
    std::string problems;
    if (first_status != 0 || second_status != 0) {
      problems += "  the starts exited with " + std::to_string(first_status) + " and " +
                  std::to_string(second_status) + "\n";
    }
    if (!relaunches_done) problems += "  a relaunched bootstrap did not finish\n";
    problems += CheckMatchesItsVersion(world);
    if (from_seed) {
      // One whole copy, and nothing of the other start's building beside it.
      if (ReadWholeFile(world.seed_copy() + "/bin/tolvarine") !=
          ReadWholeFile(world.bootstrap_executable()))
        problems += "  the seed's copy is not whole\n";
      for (const auto& [name, entry] :
           Snapshot(world.root() + "/data/tolvarine", false, {"bundle"}))
        if (name.rfind("bundle.new-", 0) == 0 || name.rfind("bundle.old-", 0) == 0)
          problems += "  left beside the copy: " + name + "\n";
    }
    problems += world.CheckOutsideUnchanged();
    if (world.CheckInstalled(world.b()).empty()) ++b_installed;
    if (Snapshot(world.launcher_folder()).count(".version") == 0 ||
        Snapshot(world.runtime_folder()).count(".version") == 0)
      ++without_version;
    if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("concurrent starts",
                    "round " + std::to_string(round + 1) +
                        (from_a ? " (from A)" : " (from nothing)") +
                        (from_seed ? ", through the seed" : ""),
                    problems, &run);
    }
  }
  std::cout << "concurrent starts: " << rounds << " rounds of two starts; B installed in "
            << b_installed << ", a component without .version in " << without_version
            << ", a start waited for the other's update in " << waited << "\n"
            << std::flush;
  return result;
}

}  // namespace velkor::stress
