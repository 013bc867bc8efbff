#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <system_error>

#include "brevin/release_signature.h"
#include "filesystem/path.h"

namespace velkor::brevin {

// Against rollback: per signed release-manifest path (each product and
// channel on its own, whichever host served it), the highest signed sequence
// accepted so far and the digest of the manifest that came with it. Kept in
// a small JSON file of the work folder. A plain value; one thread at a time.
class accepted_releases {
 public:
  // A missing, unreadable or malformed file gives the empty state, which
  // admits any sequence; the next save() rewrites the file. Entries of
  // older builds, keyed by the manifest's URL, still count for the path that
  // URL ends with, until accept() replaces them by the path's own.
  static accepted_releases load(const filesystem::path& file);

  // Admits a higher sequence, or the same one with the same manifest digest
  // (one start reads the manifest up to three times). False with `reason`,
  // one log line, otherwise.
  bool admits(const std::string& path, const signed_release& release, std::string& reason) const;
  // False when `release` was the accepted one already: nothing to save.
  bool accept(const std::string& path, const signed_release& release);

  // Writes a unique temporary beside `file` (never following or reusing a
  // name that is there), mode 0600 whatever the umask, puts it on disk and
  // renames it over `file`. Anything but a regular file at `file` (a folder,
  // a link) is first renamed aside to `file` + "." + random letters, given
  // in `moved_aside` (else left empty), so the record can be written again.
  bool save(const filesystem::path& file, std::error_code& ec,
            filesystem::path* moved_aside = nullptr) const;

  // The state file's name in the work folder.
  static const char kFileName[];

 private:
  struct entry {
    std::uint64_t sequence = 0;
    std::string manifest_sha256;
  };
  // The entry that holds for `path`: its own, else the highest of the
  // URL-keyed ones that end with it.
  const entry* find(const std::string& path) const;
  static bool is_url_key_of(const std::string& key, const std::string& path);

  std::map<std::string, entry> entries_;
};

}  // namespace velkor::brevin
