// manifest::fromInspectedFolder: describes what an installed component folder
// holds, in the same record a downloaded component manifest is parsed into.

#include <iostream>

#include "brevin/manifest.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/recursive_directory_iterator.h"
#include "net/sha1.h"

namespace velkor::brevin {

using filesystem::file_type;

manifest manifest::fromInspectedFolder(filesystem::base_filesystem& fs,
                                       const filesystem::path& folder, std::error_code& ec) {
  manifest result;
  const std::size_t depth = folder.components.size();
  filesystem::recursive_directory_iterator it(fs, folder, ec), end;
  for (; it != end; ++it) {
    if (ec) {
      std::cerr << "Error while iterating:" << ec.message() << "\n" << std::flush;
      result.valid = false;
      break;
    }
    filesystem::path relative = it->path;
    relative.erase_first_n(depth);
    const filesystem::path full = folder / relative;

    const filesystem::file_status status = fs.symlink_status(full, ec);
    if (ec) {
      std::cerr << "symlink_status failed with path " << full << " error: " << ec.message() << "\n"
                << std::flush;
      result.valid = false;
      break;
    }
    if (status.type == file_type::regular) {
      const std::uint64_t size = fs.file_size(full, ec);
      if (ec) {
        std::cerr << "file_size failed with path " << full << " error: " << ec.message() << "\n"
                  << std::flush;
        result.valid = false;
        break;
      }
      result.files[relative] =
          file_entry{net::SHA1::from_file(full.toUnixyPath()), status.permissions == 1, size};
    } else if (status.type == file_type::symlink) {
      filesystem::path target = fs.read_symlink(full, ec);
      if (ec) {
        result.valid = false;
        break;
      }
      result.links[relative] = symlink_entry{std::move(target)};
    } else if (status.type == file_type::directory) {
      result.directories.insert(relative);
    } else {
      std::cerr << " is something we can't handle yet\n" << std::flush;
      result.valid = false;
      break;
    }
  }
  if (ec) {
    std::cerr << "Failed to iterate over the " << folder << " directory: " << ec.message() << "\n"
              << std::flush;
    result.valid = false;
  }
  return result;
}

}  // namespace velkor::brevin
