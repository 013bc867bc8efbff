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

// Writes into a new temporary beside the target and renames it onto the
// target only when the whole chain accepted the data, so the target never
// holds unverified bytes and nothing is written through a link or into a
// file someone left at the target's name or at a ".tmp" beside it.
class SaveToFile final : public Node {
 public:
  explicit SaveToFile(const filesystem::path& target) : mTarget(target) {}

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
    const bool flushed = mFilesystem.start_writeback(mHandle, ec);
    std::error_code close_error;
    const bool closed = mFilesystem.close_file(mHandle, close_error);
    if (flushed) ec = close_error;
    if (!flushed || !closed) {
      std::cerr << "Failed to close file " + mTarget.toUnixyPath() + "\nError: " + ec.message() +
                       "\n"
                << std::flush;
      return false;
    }
    if (mWriteFailed) return false;
    if (!mFilesystem.rename(mTemporary, mTarget, ec)) {
      std::cerr << "Failed to move the download into " + mTarget.toUnixyPath() +
                       "\nError: " + ec.message() + "\n"
                << std::flush;
      return false;
    }
    mTemporary = filesystem::path();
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

  bool openIfNotOpen() {
    if (mHandle) return true;
    std::error_code ec;
    mHandle = mFilesystem.create_temporary_beside(mTarget, mTemporary, ec);
    if (!mHandle) {
      std::cerr << "Failed to open file " + mTarget.toUnixyPath() + "\n" << std::flush;
      return false;
    }
    return true;
  }

  // Closes the handle (a long run of failed downloads must not run out of
  // descriptors) and removes the temporary, which is this node's own.
  void discard() {
    std::error_code ignored;
    mFilesystem.close_file(mHandle, ignored);
    if (!mTemporary.components.empty()) mFilesystem.remove_impl(mTemporary, ignored);
    mTemporary = filesystem::path();
  }

  filesystem::path mTarget;
  filesystem::path mTemporary;  // empty until created, and again once renamed or removed
  filesystem::file_handle mHandle;
  bool mWriteFailed = false;
  // Files are written through the POSIX layer whatever filesystem the caller
  // uses elsewhere.
  filesystem::posix_filesystem mFilesystem;
};

}  // namespace

std::unique_ptr<Node> makeSaveToFile(const filesystem::path& target) {
  return std::make_unique<SaveToFile>(target);
}

}  // namespace velkor::net
