#pragma once

#include <string>

namespace velkor::bootstrap {

// The record of a player's copy of the seed, kept in `<appData>/bundle.seed`
// outside the copy: the stamp of the seed it was made from on the first
// line, then one line per folder, file and link of the copy, in name order:
//   "D\t<path>", "F\t<size>\t<sha256>\t<path>", "L\t<path>\t<target>".
// The copy is trusted only while it still matches its record, so a copy
// that was damaged (a file emptied by a full disk) or changed is made again.

// Describes the folder open at `folder` as the lines above, refusing on the
// way what makes it unsafe to run from: an entry of another user (root
// aside) or writable by other users, a name with a tab or a line break, a
// tree too deep or too large for a bundle. True with the lines in `lines`;
// false with the reason in `why`, naming the entry. Reads every file.
bool describeSeedCopy(int folder, std::string& lines, std::string& why);

// The first line of `lines` and `other` that differ, as the log names it
// ("bin/tolvarine differs"), or empty when they are the same.
std::string firstSeedCopyDifference(const std::string& lines, const std::string& other);

}  // namespace velkor::bootstrap
