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
  explicit SaveToFile(const filesystem::path& target) : target_(target) {}

  // A chain dropped without finish or fail leaves nothing behind either.
  ~SaveToFile() override { discard(); }

  bool write(std::string_view data) override {
    if (store(data)) return true;
    write_failed_ = true;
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
    const bool flushed = filesystem_.start_writeback(handle_, ec);
    std::error_code close_error;
    const bool closed = filesystem_.close_file(handle_, close_error);
    if (flushed) ec = close_error;
    if (!flushed || !closed) {
      std::cerr << "Failed to close file " + target_.toUnixyPath() + "\nError: " + ec.message() +
                       "\n"
                << std::flush;
      return false;
    }
    if (write_failed_) return false;
    if (!filesystem_.rename(temporary_, target_, ec)) {
      std::cerr << "Failed to move the download into " + target_.toUnixyPath() +
                       "\nError: " + ec.message() + "\n"
                << std::flush;
      return false;
    }
    temporary_ = filesystem::path();
    return true;
  }

  void fail_internal() override {
    std::cerr << "SaveToFile failed\n" << std::flush;
    discard();
    std::cerr << "The download failed and its partial file for " + target_.toUnixyPath() +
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
    if (!filesystem_.write_file(handle_, data, ec)) {
      std::cerr << "Failed to write " + std::to_string(data.size()) + " bytes into file " +
                       target_.toUnixyPath() + "\nError: " + ec.message() + "\n"
                << std::flush;
      return false;
    }
    return true;
  }

  void report_not_open() const {
    std::cerr << "File " + target_.toUnixyPath() + " not open and could not be opened.\n"
              << std::flush;
  }

  bool openIfNotOpen() {
    if (handle_) return true;
    std::error_code ec;
    handle_ = filesystem_.create_temporary_beside(target_, temporary_, ec);
    if (!handle_) {
      std::cerr << "Failed to open file " + target_.toUnixyPath() + "\n" << std::flush;
      return false;
    }
    return true;
  }

  // Closes the handle (a long run of failed downloads must not run out of
  // descriptors) and removes the temporary, which is this node's own.
  void discard() {
    std::error_code ignored;
    filesystem_.close_file(handle_, ignored);
    if (!temporary_.components.empty()) filesystem_.remove_impl(temporary_, ignored);
    temporary_ = filesystem::path();
  }

  filesystem::path target_;
  filesystem::path temporary_;  // empty until created, and again once renamed or removed
  filesystem::file_handle handle_;
  bool write_failed_ = false;
  // Files are written through the POSIX layer whatever filesystem the caller
  // uses elsewhere.
  filesystem::posix_filesystem filesystem_;
};

}  // namespace

std::unique_ptr<Node> makeSaveToFile(const filesystem::path& target) {
  return std::make_unique<SaveToFile>(target);
}

}  // namespace velkor::net
