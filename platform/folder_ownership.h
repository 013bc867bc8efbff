#pragma once

#include <sys/types.h>

#include <string>

#include "filesystem/path.h"

// Whether a folder is safe to load code from and to update in place: what
// another local user can change there could run as this user.
namespace velkor::platform {

enum class FolderOwnership {
  Safe,              // or missing: nothing in it to load yet
  ForeignOwner,      // owned by someone other than this user or root
  WritableByOthers,  // writable by every user
  WritableByGroup,   // writable by a group that holds another user
  Unreadable,        // its status cannot be had (a loop of links, ...)
};

// Judges `folder` (a link to a folder counts as the folder) the way ssh
// judges its files: it must belong to this user or to root and be writable
// by nobody else; group write is accepted only for a group whose only member
// is the folder's owner (listed or by primary group). Reads the user and
// group databases; main thread.
FolderOwnership judgeFolderOwnership(const filesystem::path& folder);

// The same judgement of one file or folder's status (as lstat or fstat
// gave it): the owner, the group and the write bits.
FolderOwnership judgeOwnership(uid_t owner, gid_t group, mode_t mode);

// The account name of `uid` in the user database, or empty when it has none.
std::string accountName(uid_t uid);

}  // namespace velkor::platform
