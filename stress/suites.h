#pragma once

#include <string>

#include "stress/world.h"

namespace velkor::stress {

struct SuiteResult {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
};

// SIGKILLs the updater at random points of an update (during downloads,
// between operations, while ".version" is written, after a switch); at each
// kill each component must be exactly its release from before or release B,
// and a start without the service must run the installed core. Then a
// normal start must install release B exactly, with nothing outside changed.
SuiteResult RunCrashTrials(World& world, int trials);

// Crafted component manifests: each must be refused before the component
// folder changes, with nothing written outside it.
SuiteResult RunHostileManifests(World& world);

// Served-content faults on one file of release B: each run fails cleanly,
// with the log naming the download, nothing applied; the next start without
// the fault installs B.
SuiteResult RunContentFaults(World& world);

// A staging folder that is a link or another user's, the modes of the
// folders made, a full staging disk (a small tmpfs, skipped where none can
// be mounted), and the flushes before a new tree is switched in (seen with
// strace).
SuiteResult RunFolderFaults(World& world);

// A service that trickles (a byte every two seconds) the release manifest, a
// component manifest or one file, `rounds` times each: the bootstrap runs
// the installed core after the manifest deadline, a slow download fails by
// the minimum rate, nothing changes and no start takes long.
SuiteResult RunTrickle(World& world, int rounds);

// Two bootstraps started at once, `rounds` times, against release B: each
// round must end with every component equal to the release its ".version"
// names, or without a ".version", and nothing outside changed.
SuiteResult RunConcurrentStarts(World& world, int rounds);

// The programs run as an ordinary player while a second ordinary user owns
// or may write one of the folders: each such start must be refused before
// anything there is loaded or changed (skipped unless run as root).
SuiteResult RunForeignOwners(World& world);

// A service sending more than the manifest declares (an endless body, an
// LZMA bomb, a 4 GiB dictionary header) and entries named like the
// updater's temporaries: each download bomb fails in bounded time and
// memory leaving nothing staged, the rest installs without writing
// through a link.
SuiteResult RunBombs(World& world);

// Prints one failed check: the suite's case and what was wrong.
void ReportFailure(const std::string& suite, const std::string& name, const std::string& problems,
                   const RunResult* run = nullptr);

}  // namespace velkor::stress
