#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "net/node.h"

namespace velkor::net {
namespace {

// Refusals with which a system or a filesystem says it cannot make a file
// without a name (EISDIR: a kernel that takes O_TMPFILE for a folder).
bool unnamed_refused(const std::error_code& ec) {
  return ec == std::errc::operation_not_supported || ec == std::errc::is_a_directory ||
         ec == std::errc::invalid_argument;
}

// Writes into a new file without a name in the target's folder (or, where
// there is none to be had, into a new temporary beside the target) and
// names it the target only when the whole chain accepted the data, so the
// target never holds unverified bytes and nothing is written through a link
// or into a file someone left at the target's name or beside it. The
// unnamed file takes one change of the folder (its name) where a temporary
// takes two (its creation, the rename), and all the chains of an update
// write into one folder.
class SaveToFile final : public Node {
 public:
  SaveToFile(const filesystem::path& target, const filesystem::base_filesystem& fs)
      : mTarget(target), mFilesystem(fs) {}

  // A chain dropped without finish or fail leaves nothing behind either.
  ~SaveToFile() override { discard(); }

  bool write(std::string_view data) override {
    if (store(data)) return true;
    mWriteFailed = true;
    return false;
  }

  std::string describe() const override { return "SaveToFile"; }

 protected:
  // Opening here as well means a download with an empty body still leaves an
  // empty file. A chunk that could not be stored fails the download, even
  // when a digest before this node saw every byte.
  bool finish_internal() override {
    if (!openIfNotOpen()) {
      report_not_open();
      return false;
    }
    std::error_code ec;
    // The file starts on its way to the disk now, while the downloads go
    // on, instead of in the flush before the switch, which would then write
    // a whole component's files at once (for 50 000 small files, half a
    // second). What the stream still buffered is written here, so a failure
    // to write it is the close's.
    if (!mFilesystem.start_writeback(mHandle, ec)) {
      std::error_code ignored;
      mFilesystem.close_file(mHandle, ignored);
      report_close_failure(ec);
      return false;
    }
    if (mWriteFailed) {
      if (!mFilesystem.close_file(mHandle, ec)) report_close_failure(ec);
      return false;
    }
    // An unnamed file is named while open, through its descriptor.
    const bool unnamed = mTemporary.components.empty();
    if (unnamed && !name_unnamed(ec)) {
      report_move_failure(ec);
      return false;
    }
    if (!mFilesystem.close_file(mHandle, ec)) {
      // The bytes may not all be stored: the name given above goes again.
      std::error_code ignored;
      if (unnamed) mFilesystem.remove_impl(mTarget, ignored);
      report_close_failure(ec);
      return false;
    }
    if (!unnamed) {
      if (!mFilesystem.rename(mTemporary, mTarget, ec)) {
        report_move_failure(ec);
        return false;
      }
      mTemporary = filesystem::path();
    }
    return true;
  }

  void fail_internal() override {
    std::cerr << "SaveToFile failed\n" << std::flush;
    discard();
    std::cerr << "The download failed and its partial file for " + mTarget.toUnixyPath() +
                     " is removed\n"
              << std::flush;
  }

 private:
  bool store(std::string_view data) {
    if (!openIfNotOpen()) {
      report_not_open();
      return false;
    }
    std::error_code ec;
    if (!mFilesystem.write_file(mHandle, data, ec)) {
      std::cerr << "Failed to write " + std::to_string(data.size()) + " bytes into file " +
                       mTarget.toUnixyPath() + "\nError: " + ec.message() + "\n"
                << std::flush;
      return false;
    }
    return true;
  }

  void report_not_open() const {
    std::cerr << "File " + mTarget.toUnixyPath() + " not open and could not be opened.\n"
              << std::flush;
  }

  void report_close_failure(const std::error_code& ec) const {
    std::cerr << "Failed to close file " + mTarget.toUnixyPath() + "\nError: " + ec.message() + "\n"
              << std::flush;
  }

  void report_move_failure(const std::error_code& ec) const {
    std::cerr << "Failed to move the download into " + mTarget.toUnixyPath() +
                     "\nError: " + ec.message() + "\n"
              << std::flush;
  }

  bool openIfNotOpen() {
    if (mHandle) return true;
    std::error_code ec;
    mHandle = mFilesystem.create_unnamed_beside(mTarget, ec);
    if (!mHandle && unnamed_refused(ec))
      mHandle = mFilesystem.create_temporary_beside(mTarget, mTemporary, ec);
    if (!mHandle) {
      std::cerr << "Failed to open file " + mTarget.toUnixyPath() + "\n" << std::flush;
      return false;
    }
    return true;
  }

  // Names the open unnamed file the target. A name that is taken (a file
  // left from an earlier run, a link someone placed) is replaced as a
  // rename replaces it: the file is named a new temporary beside the
  // target first, which is then renamed over it.
  bool name_unnamed(std::error_code& ec) {
    if (mFilesystem.name_unnamed(mHandle, mTarget, ec)) return true;
    if (ec != std::errc::file_exists) return false;
    constexpr int kTries = 100;
    filesystem::path temporary;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      temporary = mTarget;
      temporary.components.back() += "." + filesystem::random_name_suffix() + ".tmp";
      if (mFilesystem.name_unnamed(mHandle, temporary, ec)) break;
      if (ec != std::errc::file_exists) return false;
    }
    if (ec) return false;
    if (mFilesystem.rename(temporary, mTarget, ec)) return true;
    std::error_code ignored;
    mFilesystem.remove_impl(temporary, ignored);
    return false;
  }

  // Closes the handle (a long run of failed downloads must not run out of
  // descriptors), which takes an unnamed file with it, and removes the
  // temporary, which is this node's own.
  void discard() {
    std::error_code ignored;
    mFilesystem.close_file(mHandle, ignored);
    if (!mTemporary.components.empty()) mFilesystem.remove_impl(mTemporary, ignored);
    mTemporary = filesystem::path();
  }

  filesystem::path mTarget;
  // A named temporary: empty for an unnamed file, and again once renamed or
  // removed.
  filesystem::path mTemporary;
  filesystem::file_handle mHandle;
  bool mWriteFailed = false;
  const filesystem::base_filesystem& mFilesystem;
};

}  // namespace

std::unique_ptr<Node> makeSaveToFile(const filesystem::path& target) {
  // Files are written through the POSIX layer whatever filesystem the caller
  // uses elsewhere. It holds no state, so one serves every chain.
  // Never destroyed: a chain may outlive the statics at exit.
  static const filesystem::posix_filesystem* const posix = new filesystem::posix_filesystem;
  return makeSaveToFile(target, *posix);
}

std::unique_ptr<Node> makeSaveToFile(const filesystem::path& target,
                                     const filesystem::base_filesystem& fs) {
  return std::make_unique<SaveToFile>(target, fs);
}

}  // namespace velkor::net
