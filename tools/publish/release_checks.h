#pragma once

#include <string>

#include "tools/publish/publisher.h"

namespace velkor::publish {

// The longest version name the bootstrap reads back from a ".version" file.
inline constexpr std::size_t kMaximumVersionLength = 128;

// Refuses a release the bootstrap could not use, which would have it update
// again on every start: a version name over kMaximumVersionLength bytes, a
// component the bootstrap does not know (unless allowed), and a
// "launcher-bootstrap" folder without bin/tolvarine and bin/tolvarine-updater,
// with ELF files that were not stripped (unless allowed), or whose
// bin/tolvarine --version prints another version than the release's.
// False with the reason in `problem`. Runs that program, at most a few seconds.
bool check_release(const publish_options& options, std::string& problem);

}  // namespace velkor::publish
