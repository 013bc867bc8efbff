#pragma once

#include <string>

// Files of the service tree are written beside their place and renamed into
// it, so that a server never serves half a file, not even after a crash.
namespace velkor::publish {

// A name beside `target` that no other writer uses, in the same folder so
// that the rename is atomic.
std::string partial_name(const std::string& target);

// Makes the finished `partial` readable by the server whatever the umask or
// the source's mode, puts it on disk, then renames it onto `target`. On
// failure removes `partial` and says why in `error`.
bool commit_partial(const std::string& partial, const std::string& target, std::string& error);

// Writes `text` to a partial file and commits it onto `target`, as above.
bool write_text_atomically(const std::string& target, const std::string& text, std::string& error);

}  // namespace velkor::publish
