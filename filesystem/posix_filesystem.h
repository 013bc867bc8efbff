#pragma once

#include "filesystem/base_filesystem.h"

namespace velkor::filesystem {

// base_filesystem on the POSIX system library. Renders every path with
// toUnixyPath and parses results with fromUnixyPath. Stateless: create one on
// the stack where needed; safe from any thread as far as the system calls
// are. Nothing is logged except the "Symlink " line that symlink writes to
// standard error.
class posix_filesystem : public base_filesystem {
 public:
  using base_filesystem::absolute_path;

  bool exists(const path& p, std::error_code& ec) const override;
  file_status status(const path& p, std::error_code& ec) const override;
  file_status symlink_status(const path& p, std::error_code& ec) const override;
  file_status symlink_status_and_size(const path& p, std::uint64_t& size,
                                      std::error_code& ec) const override;
  std::uint64_t file_size(const path& p, std::error_code& ec) const override;
  path read_symlink(const path& p, std::error_code& ec) const override;
  bool is_writable(const path& p, std::error_code& ec) const override;
  std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) const override;
  // The first of TMPDIR, TMP, TEMP, TEMPDIR that holds an absolute path (an
  // empty or relative value counts as unset), else /tmp. Never fails.
  path temp_directory_path(std::error_code& ec) const override;
  path getcwd(std::error_code& ec) const override;
  bool chdir(const path& p, std::error_code& ec) const override;
  path absolute_path(const path& p, std::error_code& ec) const override;
  // Mode 0775 before the umask.
  bool mkdir(const path& p, std::error_code& ec) const override;
  bool mkdir_exclusive(const path& p, std::error_code& ec) const override;
  bool rmdir(const path& p, std::error_code& ec) const override;
  bool rename(const path& from, const path& to, std::error_code& ec) const override;
  bool symlink(const path& link, const path& target, std::error_code& ec) const override;
  bool set_executable(const path& p, bool on, std::error_code& ec) const override;
  // open with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666 before the umask (as
  // fopen); the random letters come from getrandom.
  file_handle create_temporary_beside(const path& destination, path& temporary,
                                      std::error_code& ec) const override;
  // open with O_TMPFILE, mode 0666 before the umask; EOPNOTSUPP where /proc
  // is not mounted.
  file_handle create_unnamed_beside(const path& destination, std::error_code& ec) const override;
  // linkat of the descriptor, with AT_EMPTY_PATH where the kernel allows it,
  // else through /proc/self/fd.
  bool name_unnamed(const file_handle& handle, const path& destination,
                    std::error_code& ec) const override;
  bool hard_link(const path& existing, const path& link, std::error_code& ec) const override;
  std::uint64_t hard_link_count(const path& p, std::error_code& ec) const override;
  // renameat2 with RENAME_EXCHANGE.
  bool exchange(const path& a, const path& b, std::error_code& ec) const override;
  bool same_filesystem(const path& a, const path& b, std::error_code& ec) const override;
  // statx's mount-root attribute where the kernel reports it (bind mounts of
  // one filesystem included), else a device that differs from the parent's.
  bool is_mount_root(const path& p, std::error_code& ec) const override;
  // Retried while fopen fails with EINTR or EAGAIN.
  file_handle open_file(const path& p, const std::string& mode, std::error_code& ec) const override;
  bool close_file(file_handle& handle, std::error_code& ec) const override;
  // A stream error is EIO.
  bool read_file(const file_handle& handle, std::string& out, std::size_t n,
                 std::error_code& ec) const override;
  // Short writes with EINTR or EAGAIN are resumed; an empty handle is EINVAL.
  bool write_file(const file_handle& handle, std::string_view data,
                  std::error_code& ec) const override;
  bool remove_impl(const path& p, std::error_code& ec) const override;
  // Both walk open folders (openat with O_NOFOLLOW, *at calls by name), so
  // no path is resolved again per entry and a link is never followed.
  bool clone_tree(const path& from, const path& to, std::error_code& ec) const override;
  bool remove_tree(const path& p, std::error_code& ec) const override;
  bool sync_file(const file_handle& handle, std::error_code& ec) const override;
  bool start_writeback(const file_handle& handle, std::error_code& ec) const override;
  bool sync_filesystem(const path& p, std::error_code& ec) const override;
  std::uint64_t available_space(const path& p, std::error_code& ec) const override;
};

}  // namespace velkor::filesystem
