#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/path.h"

namespace velkor::filesystem {

enum class file_type : std::int8_t {
  none = 0,
  regular = 1,
  directory = 2,
  symlink = 3,  // only from symlink_status
  block = 4,
  character = 5,
  fifo = 6,
  socket = 7,
  unknown = 9,  // the query failed, or a type not listed here
  not_found = -1,
};

struct file_status {
  file_type type = file_type::none;
  // 1 owner may execute, 0 may not, 0xffff unknown. Test with == 1.
  std::uint32_t permissions = 0xffff;

  bool operator==(const file_status& other) const {
    return type == other.type && permissions == other.permissions;
  }
  bool operator!=(const file_status& other) const { return !(*this == other); }
};

// One open C stream, or nothing. Not closed by its destructor: close it with
// base_filesystem::close_file, which empties it.
struct file_handle {
  std::FILE* stream = nullptr;

  bool empty() const { return stream == nullptr; }
  explicit operator bool() const { return stream != nullptr; }
};

// An open directory listing, owned by whoever opened it.
class base_directory {
 public:
  virtual ~base_directory();
  // True with the next entry's name (never "." or ".."). False once the
  // listing is exhausted or failed; a failure sets `ec`.
  virtual bool advance(std::error_code& ec, std::string& name) = 0;
  // True once the listing ended or could not be opened.
  virtual bool finished() const = 0;
};

// The interface through which everything touches the disk. Objects hold no
// state; create one where needed and pass it by reference.
//
// Errors: every operation takes an error code last, sets it to the errno
// value (generic category) on failure and clears it on success, returning
// the neutral value (false, empty path, all-ones size, empty handle) on
// failure. Exceptions: read_file, write_file and close_file of an empty
// handle leave the code untouched on success. Nothing throws.
//
// Every primitive here fails with ENOTSUP; posix_filesystem implements them.
// copy_file and the non-virtual algorithms are written on the primitives.
class base_filesystem {
 public:
  virtual ~base_filesystem();

  // Follows links; a missing path is false with the error set.
  virtual bool exists(const path& p, std::error_code& ec) const;
  // Follows links; a missing path (ENOENT, ENOTDIR) is not_found with the
  // error cleared. Failure: unknown with permissions 0xffff.
  virtual file_status status(const path& p, std::error_code& ec) const;
  // As status, but a final link reports symlink.
  virtual file_status symlink_status(const path& p, std::error_code& ec) const;
  // symlink_status, and for a regular file its size as file_size gives it,
  // where the system can from one look at the entry. `size` is left alone
  // for anything else. When the size alone failed, the type is regular
  // and `ec` holds file_size's error.
  virtual file_status symlink_status_and_size(const path& p, std::uint64_t& size,
                                              std::error_code& ec) const;
  // Follows links; all-ones for anything but a regular file (error cleared
  // unless the query failed).
  virtual std::uint64_t file_size(const path& p, std::error_code& ec) const;
  virtual path read_symlink(const path& p, std::error_code& ec) const;
  // Readable and writable by this process; a plain refusal is false with the
  // error cleared.
  virtual bool is_writable(const path& p, std::error_code& ec) const;
  // Never null; on failure the listing is already finished.
  virtual std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) const;
  virtual path temp_directory_path(std::error_code& ec) const;
  virtual path getcwd(std::error_code& ec) const;
  virtual bool chdir(const path& p, std::error_code& ec) const;
  // The absolute form with every link resolved; p must exist.
  virtual path absolute_path(const path& p, std::error_code& ec) const;
  // Succeeds when p already is a directory (a link to one does not count).
  virtual bool mkdir(const path& p, std::error_code& ec) const;
  // As mkdir, but EEXIST when anything is at p already: the folder is then
  // surely the one this call made.
  virtual bool mkdir_exclusive(const path& p, std::error_code& ec) const;
  virtual bool rmdir(const path& p, std::error_code& ec) const;
  // Replaces an existing `to` where the system allows it.
  virtual bool rename(const path& from, const path& to, std::error_code& ec) const;
  // Creates `link` holding `target`: the new link first.
  virtual bool symlink(const path& link, const path& target, std::error_code& ec) const;
  // Copies through a new temporary beside `to` (create_temporary_beside) and
  // renames it over `to`, so `to` is either untouched or complete, and
  // whatever stood at `to` (a link included) is replaced, never written
  // through; the execute bits come from `executable`. Leaves no temporary
  // behind on failure (as far as removing it succeeds). An executable
  // is on the storage device before it replaces `to`, so a power cut never
  // leaves a program that cannot start; other files are flushed in bulk by
  // whoever installs them (sync_filesystem).
  virtual bool copy_file(const path& from, const path& to, bool executable,
                         std::error_code& ec) const;
  // Sets or clears all three execute bits of a regular file (EINVAL for
  // anything else, a link included). A mode that is already right is left
  // alone.
  virtual bool set_executable(const path& p, bool on, std::error_code& ec) const;
  // Creates and opens for writing a new, empty regular file in the folder of
  // `destination`, named after it: its name + "." + 12 random letters and
  // digits + ".tmp". It is never an entry that was there before, whoever put
  // it there, and never a link: a name that is taken is tried again with
  // other random letters (EEXIST after many tries). `temporary` receives the
  // name. The caller renames it over `destination` or removes it.
  virtual file_handle create_temporary_beside(const path& destination, path& temporary,
                                              std::error_code& ec) const;
  // Creates and opens for writing a new, empty regular file without a name
  // in the folder of `destination`: no entry anyone placed can be it, and
  // it is gone with its handle unless name_unnamed gives it a name.
  // EOPNOTSUPP, EISDIR or EINVAL where the system or the filesystem cannot
  // make one (the caller then takes create_temporary_beside).
  virtual file_handle create_unnamed_beside(const path& destination, std::error_code& ec) const;
  // Gives the unnamed file of `handle` (create_unnamed_beside) the name
  // `destination` in the folder it was made in. EEXIST when anything is at
  // `destination` already, a link included, which is left as it is.
  virtual bool name_unnamed(const file_handle& handle, const path& destination,
                            std::error_code& ec) const;
  // A second name `link` for the file `existing` (not followed when it is a
  // link). Filesystems without hard links refuse with EPERM or ENOTSUP.
  virtual bool hard_link(const path& existing, const path& link, std::error_code& ec) const;
  // How many names the entry p has (not followed); 0 on failure.
  virtual std::uint64_t hard_link_count(const path& p, std::error_code& ec) const;
  // Swaps the entries `a` and `b` in one step; both must exist. EINVAL or
  // ENOSYS where the system or the filesystem cannot.
  virtual bool exchange(const path& a, const path& b, std::error_code& ec) const;
  // Whether the existing entries a and b (not followed) lie on one
  // filesystem, so that a rename between them can work.
  virtual bool same_filesystem(const path& a, const path& b, std::error_code& ec) const;
  // Whether the existing folder p (not followed) is where a filesystem or a
  // bind mount is mounted: it can then be neither renamed nor exchanged.
  virtual bool is_mount_root(const path& p, std::error_code& ec) const;
  // `mode` is a C stream mode such as "rb" or "wb".
  virtual file_handle open_file(const path& p, const std::string& mode, std::error_code& ec) const;
  // Closes and empties the handle; an empty handle is true.
  virtual bool close_file(file_handle& handle, std::error_code& ec) const;
  // Up to n bytes into `out` (resized to what was read); at end of file true
  // with `out` empty.
  virtual bool read_file(const file_handle& handle, std::string& out, std::size_t n,
                         std::error_code& ec) const;
  // All of `data`.
  virtual bool write_file(const file_handle& handle, std::string_view data,
                          std::error_code& ec) const;
  // One file, link or empty directory.
  virtual bool remove_impl(const path& p, std::error_code& ec) const;
  // Puts what was written through `handle` on the storage device. Here, for
  // a filesystem without storage of its own, there is nothing to do: true.
  virtual bool sync_file(const file_handle& handle, std::error_code& ec) const;
  // Hands what `handle` still buffers to the system and asks it to begin
  // writing the file to the storage device, without waiting for it: a later
  // flush then has less left to wait for. False (with `ec`) only when the
  // buffered bytes could not be written, as a close would have found; the
  // request itself is a hint, and promises nothing about what reaches the
  // device. Here there is nothing to do: true.
  virtual bool start_writeback(const file_handle& handle, std::error_code& ec) const;
  // Puts everything written to the filesystem that holds p on the storage
  // device. Here true, as sync_file.
  virtual bool sync_filesystem(const path& p, std::error_code& ec) const;
  // Bytes an unprivileged user may still write on the filesystem that holds
  // p; the all-ones value with ENOTSUP here.
  virtual std::uint64_t available_space(const path& p, std::error_code& ec) const;

  // p itself when it has a root, else the resolved `base` joined with p.
  path absolute_path(const path& p, const path& base, std::error_code& ec) const;
  // Creates p and its missing parents; a relative p is taken below the
  // working directory after lexical normalisation.
  bool recursive_mkdir(const path& p, std::error_code& ec) const;
  // Removes one entry; what is not there counts as removed.
  bool remove(const path& p, std::error_code& ec) const;
  // Removes p and everything below it, following no link; stops at the first
  // entry that cannot be removed.
  bool recursive_remove(const path& p, std::error_code& ec) const;
  // The absolute path with every link resolved, built one component at a
  // time. ENOENT for a missing path or dangling link, ELOOP after
  // kMaxLinkExpansions links (a cycle).
  path canonical(const path& p, std::error_code& ec) const;
  // canonical of the longest existing head, joined with the rest.
  path weakly_canonical(const path& p, std::error_code& ec) const;
  // Makes `to`, which must not exist yet (EEXIST), the same tree as `from`:
  // directories made anew, links with the same content, files as further
  // names of the same inodes, or copies with the same execute bit where the
  // filesystem refuses hard links. Follows no link; any other kind of entry
  // is EINVAL. False at the first entry that cannot be made; what was made
  // stays. Written here on the primitives; a filesystem may do it faster.
  virtual bool clone_tree(const path& from, const path& to, std::error_code& ec) const;
  // As recursive_remove; a filesystem may do it faster.
  virtual bool remove_tree(const path& p, std::error_code& ec) const;
  // p relative to base ("../b/c"); the empty path for equal paths; p itself
  // on failure (ENOENT when the roots differ).
  path relative(const path& p, const path& base, std::error_code& ec) const;

  static constexpr int kMaxLinkExpansions = 40;
};

// The errors with which a filesystem says it has no hard links (vfat, some
// network filesystems), or none to spare for this inode.
bool hard_links_refused(const std::error_code& ec);

// Twelve random letters and digits, for a name of this program's own that no
// one could have placed in advance: 62 bits of the system's randomness.
std::string random_name_suffix();

}  // namespace velkor::filesystem
