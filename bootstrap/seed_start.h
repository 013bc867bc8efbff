#pragma once

#include <string>

#include "filesystem/path.h"

class LogFile;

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
// marker) unless it already is one made from the seed `seedStamp` names. The
// record of that stamp is `<appData>/bundle.seed`, outside the bundle, which
// the copy's own updates replace. `appData` must be a real folder of this
// user. The copy is built in a fresh folder beside the old one and exchanged
// with it, so a half copy is never at `bundle`; two starts at once take turns.
// Returns false with `error` and leaves an earlier copy in place on failure.
bool refreshSeedCopy(const velkor::filesystem::path& seed,
                     const velkor::filesystem::path& appData, const std::string& seedStamp,
                     LogFile& log, std::string& error);

// The seed start of the running bootstrap: when its bundle is a seed,
// refreshes the copy for this build and replaces the process with the copy's
// `bin/tolvarine` and the same arguments. Returns only when the bundle is not
// a seed or the copy could not be made or started (logged); the caller then
// goes on as from any other bundle.
void startFromSeed(char** argv, const velkor::filesystem::path& appData, LogFile& log);
