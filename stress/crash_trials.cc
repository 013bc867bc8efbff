// Crash trials: the updater is killed with SIGKILL at a point chosen per
// trial, then the bootstrap is started as a player would start it. In one
// trial of three the runtime lies elsewhere, behind a link.

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "stress/suites.h"

namespace velkor::stress {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kOperations[] = {"CopyFile(", "DeleteFile(", "Mkdir(",
                                   "Rmdir(",    "Mklink(",     "SetPermissions("};
constexpr const char* kVersionLine = "writing version file";
// Port 1 of the loopback: nothing listens, the connection is refused.
constexpr const char* kUnreachable = "https://127.0.0.1:1/unreachable.json";

int CountOperations(const std::string& log) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (const char* op : kOperations) {
      if (line.rfind(op, 0) == 0) {
        ++count;
        break;
      }
    }
  }
  return count;
}

int CountEntries(const std::string& folder) { return static_cast<int>(Snapshot(folder).size()); }

bool Exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

std::string ReadLink(const std::string& link) {
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A ".version" being written: its temporary, ".version.<random>.tmp".
bool VersionBeingWritten(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind(".version.", 0) == 0 && name.size() > 13 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// The version release B gives the component whose ".version" is `file`.
std::string NewVersionFor(const World& world, const std::string& file) {
  return file.rfind(world.launcher_folder() + "/", 0) == 0 ? world.b().core_version
                                                           : world.b().runtime_version;
}

// Where the run was when it died, from its log's last line and what lies
// beside the component it was updating.
std::string PhaseOf(const World& world, const std::string& log) {
  std::string last;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  for (const char* op : kOperations) {
    if (last.rfind(op, 0) == 0) return "operations";
  }
  const std::size_t version_line = last.find(kVersionLine);
  if (version_line != std::string::npos) {
    // "... writing version file to: <component>/.version !"
    const std::size_t from = last.find(": ", version_line) + 2;
    const std::string file = last.substr(from, last.rfind(" !") - from);
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string version = NewVersionFor(world, file);
    if (ReadWholeFile(file) == version) return "after the switch";
    if (VersionBeingWritten(NewTreeOf(folder))) return ".version write (half-written file left)";
    if (ReadWholeFile(NewTreeOf(folder) + "/.version") == version)
      return "new tree complete (before the switch)";
    return ".version write (not begun)";
  }
  const std::size_t staging = log.rfind("Staging path:");
  if (staging == std::string::npos) return "before downloads";
  // The last component's run got as far as its downloads.
  if (CountOperations(log.substr(staging)) == 0) return "downloads";
  return "between steps";
}

struct Reference {
  std::chrono::milliseconds duration{0};
  int operations = 0;
};

// A full update from A and from nothing, to scale the kill points.
Reference Measure(World& world) {
  Reference reference;
  for (bool from_a : {true, false}) {
    from_a ? world.ResetToReleaseA() : world.ResetToEmpty();
    const auto start = Clock::now();
    const RunResult run = world.RunUpdater(world.b().manifest_url, "reference");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    reference.duration = std::max(reference.duration, took);
    reference.operations = std::max(reference.operations, CountOperations(run.updater_log));
  }
  return reference;
}

// Runs the updater and kills it at the point `mode` picks; the phase the
// run had reached, or "finished" when it ended first.
std::string KilledRun(World& world, int mode, const Reference& reference) {
  std::mt19937_64& random = world.random();
  auto child = world.StartUpdater(world.b().manifest_url, world.NextOutputFile("killed"));
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto until = [&](auto condition) {
    while (child->running() && Clock::now() < deadline && !condition()) sched_yield();
  };
  switch (mode) {
    case 0: {  // any moment
      const auto max_us = std::max<std::int64_t>(1000, reference.duration.count() * 1200);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % max_us));
      break;
    }
    case 1: {  // during the downloads: after k files are staged
      const int k = 1 + static_cast<int>(random() % 20);
      until([&] { return CountEntries(world.staging_folder()) >= k; });
      break;
    }
    case 2: {  // between operations: after the k-th one is logged
      const int k = 1 + static_cast<int>(random() % std::max(1, reference.operations));
      until([&] { return CountOperations(ReadWholeFile(world.updater_log_file())) >= k; });
      break;
    }
    case 3: {  // while ".version" is written, or just after
      const int nth = 1 + static_cast<int>(random() % 2);
      until([&] {
        const std::string log = ReadWholeFile(world.updater_log_file());
        std::size_t count = 0;
        for (std::size_t at = log.find(kVersionLine); at != std::string::npos;
             at = log.find(kVersionLine, at + 1)) {
          ++count;
        }
        return count >= static_cast<std::size_t>(nth);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      break;
    }
    case 4: {  // the moment a ".version" being written shows in a new tree
      until([&] {
        return VersionBeingWritten(NewTreeOf(world.launcher_folder())) ||
               VersionBeingWritten(NewTreeOf(world.runtime_folder()));
      });
      break;
    }
    default: {  // the moment a switch shows, while the old tree is removed
      until([&] {
        return ReadWholeFile(world.launcher_folder() + "/.version") == world.b().core_version ||
               ReadWholeFile(world.runtime_folder() + "/.version") == world.b().runtime_version;
      });
      break;
    }
  }
  if (!child->running()) return "finished";
  child->Kill();
  return PhaseOf(world, ReadWholeFile(world.updater_log_file()));
}

constexpr int kKillModes = 6;

// What one component holds at a kill: "A", "B" or "nothing" (no folder, or
// an empty one), whichever it matches exactly; "" with the differences in
// `problems` when it is none of those a trial may show.
std::string ReleaseAtKill(const World& world, bool core, bool from_a, std::string& problems) {
  if (world.CheckComponent(core, world.b()).empty()) return "B";
  const std::string folder = core ? world.launcher_folder() : world.runtime_folder();
  if (from_a) {
    const std::string against_a = world.CheckComponent(core, world.a());
    if (against_a.empty()) return "A";
    problems += "  at the kill, neither release A nor B:\n" + against_a;
  } else {
    if (Snapshot(folder).empty()) return "nothing";
    problems +=
        "  at the kill, neither nothing nor release B:\n" + world.CheckComponent(core, world.b());
  }
  return "";
}

// Counts of what the kills and the starts without the service found.
struct KillCounts {
  std::map<std::string, int> core, runtime;
  int ran_core = 0, no_core = 0, points = 0;
  int leftovers = 0;  // trees beside a component after the normal start
};

// At a kill point, before anything starts again: each component is exactly
// its release from before the trial or exactly release B.
std::string CheckAtKill(const World& world, bool from_a, KillCounts& counts) {
  std::string problems;
  ++counts.points;
  ++counts.core[ReleaseAtKill(world, true, from_a, problems)];
  ++counts.runtime[ReleaseAtKill(world, false, from_a, problems)];
  return problems;
}

// A start that cannot reach the service runs the core installed, when one
// is, and changes no component.
std::string CheckOfflineStart(World& world, KillCounts& counts) {
  const Tree before = world.ComponentsNow();
  const bool core_installed = ReadWholeFile(world.launcher_folder() + "/.version") != "";
  const RunResult run = world.RunBootstrap(kUnreachable, "offline");
  const bool ran = run.output.find("Tolvarine sample launcher core\n") != std::string::npos;
  std::string problems;
  if (core_installed) {
    ++counts.ran_core;
    if (!ran || run.status != 0) {
      problems += "  the start without the service did not run the installed core (status " +
                  std::to_string(run.status) + ")\n";
    }
  } else {
    ++counts.no_core;
    if (ran) problems += "  the start without the service ran a core none installed\n";
  }
  const std::string changed = Differences(before, world.ComponentsNow());
  if (!changed.empty()) problems += "  the start without the service changed:\n" + changed;
  return problems;
}

void PrintCounts(const char* name, const std::map<std::string, int>& found) {
  std::cout << " " << name << ":";
  for (const auto& [release, count] : found)
    std::cout << " " << (release.empty() ? "neither" : release) << " " << count;
  std::cout << ";";
}

}  // namespace

SuiteResult RunCrashTrials(World& world, int trials) {
  SuiteResult result;
  const Reference reference = Measure(world);
  std::cout << "crash trials: a full update takes " << reference.duration.count() << " ms and "
            << reference.operations << " operations\n"
            << std::flush;
  std::map<std::string, int> phases;
  KillCounts counts;
  for (int trial = 0; trial < trials; ++trial) {
    std::mt19937_64& random = world.random();
    const bool from_a = trial % 2 == 0;
    from_a ? world.ResetToReleaseA() : world.ResetToEmpty();
    const bool linked = trial % 3 == 2;
    if (linked) MoveRuntimeBehindLink(world);
    const int mode = static_cast<int>(random() % kKillModes);
    std::string where = KilledRun(world, mode, reference);
    std::string problems = CheckAtKill(world, from_a, counts);
    // Now and then a second crash before the normal start.
    if (random() % 4 == 0) {
      where += ", then " + KilledRun(world, static_cast<int>(random() % kKillModes), reference);
      problems += CheckAtKill(world, from_a, counts);
    }
    ++phases[where.substr(0, where.find(','))];
    problems += CheckOfflineStart(world, counts);

    const RunResult run = world.RunBootstrap(world.b().manifest_url, "after-kill");
    if (run.status != 0)
      problems += "  the normal start exited with " + std::to_string(run.status) + "\n";
    if (!run.relaunch_finished) problems += "  the relaunched bootstrap did not finish\n";
    problems += world.CheckInstalled(world.b());
    problems += world.CheckOutsideUnchanged();
    // A run killed just after its last switch leaves the old tree, which
    // only the next update removes.
    for (const std::string& folder : {world.launcher_folder(), world.runtime_folder()}) {
      const std::string tree = NewTreeOf(folder);
      if (Exists(tree)) ++counts.leftovers;
      if (Exists(tree.substr(0, tree.size() - 4) + ".old")) ++counts.leftovers;
    }
    if (linked && ReadLink(world.runtime_folder()) != "moved/jre-x64")
      problems += "  the link to the runtime is gone\n";
    const std::string name = "trial " + std::to_string(trial + 1) + " (from " +
                             (from_a ? "A" : "nothing") + (linked ? ", runtime linked" : "") +
                             ", killed in " + where + ")";
    if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("crash trials", name, problems, &run);
    }
  }
  std::cout << "crash trials: kills landed in:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << " " << count << ";";
  std::cout << "\ncrash trials: at " << counts.points << " kill points the components held";
  PrintCounts("launcher core", counts.core);
  PrintCounts("runtime", counts.runtime);
  std::cout << "\ncrash trials: starts without the service: " << counts.ran_core
            << " ran the installed core, " << counts.no_core << " found none installed\n"
            << "crash trials: trees left beside a component after the normal start: "
            << counts.leftovers << "\n";
  return result;
}

}  // namespace velkor::stress
