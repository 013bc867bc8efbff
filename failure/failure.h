#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace velkor {

// What kind of thing went wrong, as far as the player's remedy goes.
enum class failure_category {
  connection,     // the service could not be reached or the link broke
  certificate,    // the service's certificate was refused
  http_status,    // the service answered with an error status
  time_limit,     // a transfer took longer than it may
  size,           // a response or file larger than announced or allowed
  integrity,      // downloaded data that failed its digest or could not be read
  signature,      // a release whose signature is missing, wrong or expired
  disk_space,     // a folder's filesystem lacks the room an update needs
  permission,     // a folder or file the player may not write
  local_file,     // any other failure of a local file operation
  lock,           // the update lock file could not be used
  configuration,  // a bad option, setting or release choice
};

// One failure that can reach the player: its category, the precise cause as
// one line ("could not download <url>: HTTP status 404"), and the thing it
// is about (a URL, a folder, a file), when there is one. `fix` says in one
// line what the player can do; it is filled in from the category when left
// empty (see fix_text).
struct failure {
  failure_category category = failure_category::local_file;
  std::string cause;
  std::string object;
  std::string fix;
};

// The category's name as log lines and documents use it: "HTTP status",
// "disk space".
const char* category_name(failure_category category);

// `f.fix` when set, otherwise the category's general remedy, naming
// `f.object` where it helps.
std::string fix_text(const failure& f);

// The category of a failed local file operation: permission for a refused
// access or a read-only filesystem, disk space for a full one, local file
// for the rest.
failure_category category_of(const std::error_code& ec);

// `bytes` in megabytes of 1024 * 1024 bytes with one decimal: "1.4 MB".
std::string megabytes(std::uint64_t bytes);

}  // namespace velkor
