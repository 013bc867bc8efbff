#pragma once

#include <cstdint>

#include "brevin/manifest.h"
#include "brevin/update_solution.h"
#include "filesystem/path.h"

namespace velkor::brevin {

// A patch a planned download comes as instead of the whole file: `patch`
// of the wanted description applied to the installed file `base`. Anything
// that goes wrong with it falls back to the whole file in the same run.
struct patch_choice {
  const patch_entry* patch = nullptr;  // in the wanted description, which outlives it
  filesystem::path base;               // absolute
};

// Gives every download of `solution` whose content `wanted` has a patch for
// the smallest such patch whose base is installed: a file of `current`
// (inspected from `target_folder`) with the base's SHA-1 and size, at the
// download's own path or anywhere else in the folder. Only a patch smaller
// than the whole download and a base of at most net::kMaximumPatchBase bytes
// are taken. Touches no disk.
void choose_patches(update_solution& solution, const manifest& current, const manifest& wanted,
                    const filesystem::path& target_folder);

// The bytes a download fetches: its patch's, or the whole file's.
std::uint64_t fetched_size(const download_operation& operation);

}  // namespace velkor::brevin
