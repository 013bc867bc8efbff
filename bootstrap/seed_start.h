#pragma once

#include <chrono>
#include <string>

#include "filesystem/path.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::bootstrap {

// The seed start. A system package installs a read-only bundle, the seed,
// marked by kSeedMarker; it never runs or updates itself in place. Each
// player runs their own copy in `<appData>/bundle`, which carries the bundle
// marker and so updates itself like any bundle of its own.

// The file whose presence marks a bundle folder as a seed.
inline constexpr const char* kSeedMarker = ".tolvarine-seed";

// Whether `bundle` holds the seed marker as a regular file and not the
// bundle marker.
bool isSeedBundle(const velkor::filesystem::path& bundle);

// Makes `<appData>/bundle` a copy of the seed folder `seed` (every folder,
// regular file and symbolic link but the seed marker, plus the bundle
// marker) unless it already is one made from the seed `seedStamp` names and
// still matches its record (see seed_record.h), `<appData>/bundle.seed`.
// `appData`, the seed and the copy must be safe from other users (see
// velkor::platform::judgeFolderOwnership) and `appData` this user's own; the
// copy's folders are made 0755 and its files take the seed's modes less
// set-id bits and write for others, whatever the umask. The copy is built in
// a fresh folder beside the old one and exchanged with it, so a half copy is
// never at `bundle`; two starts at once take turns on `<appData>/bundle.lock`,
// waiting at most `lockWait`. Returns false and leaves an earlier copy in
// place on failure, with the message for the player, its cause and its fix,
// in `problem`.
bool refreshSeedCopy(const velkor::filesystem::path& seed, const velkor::filesystem::path& appData,
                     const std::string& seedStamp, std::chrono::milliseconds lockWait,
                     filesystem::LogFile& log, std::string& problem);

// Records the files of `bundle` anew after an update of the bundle's own
// replaced them, when `bundle` is a player's copy of a seed (its folder
// holds `bundle.seed`); otherwise does nothing. Without it the next start
// would take the update for damage and copy the seed again. Logs a failure,
// which only costs that copy.
void recordUpdatedSeedCopy(const velkor::filesystem::path& bundle, filesystem::LogFile& log);

// Whether this process is the copy a seed start has just started (the mark
// the seed start sets names this process, which the exec kept), so that
// its log goes on after the seed start's lines. Removes the mark, so that
// nothing started from here inherits it. Call once, before the log is made.
bool takeSeedStartMark();

// The seed start of the running bootstrap: when its bundle is a seed,
// refreshes the copy for this build and replaces the process with the copy's
// `bin/tolvarine` and the same arguments. Returns an empty text when the
// bundle is not a seed (the caller goes on as from any other bundle);
// otherwise returns only when the copy could not be made or started, with
// the message for the player (logged).
std::string startFromSeed(char** argv, const velkor::filesystem::path& appData,
                          filesystem::LogFile& log);

}  // namespace velkor::bootstrap
