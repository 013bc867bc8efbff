// Crash trials: the updater is killed with SIGKILL at a point chosen per
// trial, then the bootstrap is started as a player would start it.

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

// Where the run was when it died, from its log's last line.
std::string PhaseOf(const std::string& log) {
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
    if (VersionBeingWritten(file.substr(0, file.rfind('/')))) {
      return ".version write (half-written file left)";
    }
    return Exists(file) ? "after a .version write" : ".version write (not begun)";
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
    default: {  // the moment a ".version" being written shows
      until([&] {
        return VersionBeingWritten(world.launcher_folder()) ||
               VersionBeingWritten(world.runtime_folder());
      });
      break;
    }
  }
  if (!child->running()) return "finished";
  child->Kill();
  return PhaseOf(ReadWholeFile(world.updater_log_file()));
}

}  // namespace

SuiteResult RunCrashTrials(World& world, int trials) {
  SuiteResult result;
  const Reference reference = Measure(world);
  std::cout << "crash trials: a full update takes " << reference.duration.count() << " ms and "
            << reference.operations << " operations\n"
            << std::flush;
  std::map<std::string, int> phases;
  for (int trial = 0; trial < trials; ++trial) {
    std::mt19937_64& random = world.random();
    const bool from_a = trial % 2 == 0;
    from_a ? world.ResetToReleaseA() : world.ResetToEmpty();
    const int mode = static_cast<int>(random() % 5);
    std::string where = KilledRun(world, mode, reference);
    // Now and then a second crash before the normal start.
    if (random() % 4 == 0)
      where += ", then " + KilledRun(world, static_cast<int>(random() % 5), reference);
    ++phases[where.substr(0, where.find(','))];

    const RunResult run = world.RunBootstrap(world.b().manifest_url, "after-kill");
    std::string problems;
    if (run.status != 0)
      problems += "  the normal start exited with " + std::to_string(run.status) + "\n";
    if (!run.relaunch_finished) problems += "  the relaunched bootstrap did not finish\n";
    problems += world.CheckInstalled(world.b());
    problems += world.CheckOutsideUnchanged();
    const std::string name = "trial " + std::to_string(trial + 1) + " (from " +
                             (from_a ? "A" : "nothing") + ", killed in " + where + ")";
    if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("crash trials", name, problems, &run);
    }
  }
  std::cout << "crash trials: kills landed in:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << " " << count << ";";
  std::cout << "\n";
  return result;
}

}  // namespace velkor::stress
