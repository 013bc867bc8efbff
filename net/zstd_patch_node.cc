#include "net/zstd_patch_node.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer, ZSTD_getFrameHeader
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "filesystem/base_filesystem.h"
#include "filesystem/unique_fd.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::net {
namespace {

constexpr std::size_t kPieceSize = 128 << 10;
// Decoded bytes are handed to the nodes below on a thread of their own once
// this many are waiting; less is passed on by the decoding thread itself.
constexpr std::size_t kHandOffSize = 1 << 20;
// The input is given to the decoder in slices, so that each call returns
// with about kHandOffSize decoded and the thread below keeps step: a few
// bytes of a patch can stand for megabytes of the base.
constexpr std::size_t kSmallestSlice = 64;
constexpr std::size_t kLargestSlice = 64 << 10;
constexpr int kMinimumWindowLog = 10;  // zstd's own minimum

void print(const std::string& message) { std::cerr << message << std::flush; }

// The window a patch of `file_size` bytes against `base_size` bytes may ask
// for: matches reach back over the output made so far and the whole base,
// and makers round the window up to a power of two above the larger of the
// two, so twice the power of two above both together. A frame asking for
// more is refused before anything is allocated.
int allowed_window_log(std::uint64_t base_size, std::uint64_t file_size) {
  const std::uint64_t span = base_size + file_size;
  int log = kMinimumWindowLog;
  while (log < ZSTD_WINDOWLOG_MAX_64 && (std::uint64_t{1} << log) < span) ++log;
  return std::min(log + 1, ZSTD_WINDOWLOG_MAX_64);
}

// A read-only or writable shared mapping of `size` bytes of `fd` (none for
// zero bytes), unmapped at destruction.
class mapping {
 public:
  mapping() = default;
  ~mapping() { reset(); }
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;

  bool map(int fd, std::uint64_t size, bool writable) {
    if (size == 0) return true;
    void* at = mmap(nullptr, static_cast<std::size_t>(size),
                    writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return false;
    data_ = static_cast<char*>(at);
    size_ = static_cast<std::size_t>(size);
    return true;
  }
  void reset() {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Gives `fd` `size` bytes of disk. Where the filesystem cannot reserve
// blocks ahead (tmpfs can, and the usual disk filesystems), only the size is
// set.
bool reserve(int fd, std::uint64_t size) {
  if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
  return (errno == EOPNOTSUPP || errno == ENOSYS) && ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

// A scratch file (no target: nameless, gone with its descriptor) or the
// temporary that becomes the target.
class PatchedFile {
 public:
  PatchedFile(std::string folder, std::string target)
      : folder_(std::move(folder)), target_(std::move(target)) {}
  ~PatchedFile() { discard(); }
  PatchedFile(const PatchedFile&) = delete;
  PatchedFile& operator=(const PatchedFile&) = delete;

  // Makes the file with `size` bytes of disk taken; false with errno set.
  bool create(std::uint64_t size) {
    if (target_.empty()) {
      fd_.reset(open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    } else {
      // Read and write, for the mapping: so not the filesystem layer's
      // temporary, but made the same way.
      constexpr int kTries = 100;
      for (int attempt = 0; attempt < kTries && !fd_.valid(); ++attempt) {
        std::string candidate = target_ + "." + filesystem::random_name_suffix() + ".tmp";
        fd_.reset(
            open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd_.valid()) {
          temporary_ = std::move(candidate);
        } else if (errno != EEXIST && errno != EINTR) {
          break;
        }
      }
    }
    return fd_.valid() && (size == 0 || reserve(fd_.get(), size));
  }

  int fd() const { return fd_.get(); }
  const std::string& folder() const { return folder_; }
  bool kept() const { return !target_.empty(); }

  bool keep() {
    if (!fd_.valid() && !create(0)) {
      print("Failed to open file " + target_ + ": " + std::strerror(errno) + "\n");
      return false;
    }
    // On its way to the disk now, as every downloaded file is.
    sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (fd_.close() != 0 || rename(temporary_.c_str(), target_.c_str()) != 0) {
      print("Failed to move the patched file into " + target_ + ": " + std::strerror(errno) + "\n");
      return false;
    }
    temporary_.clear();
    return true;
  }

  void discard() {
    fd_.reset();
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
  }

 private:
  const std::string folder_;
  const std::string target_;  // empty for a scratch file
  std::string temporary_;     // its name while it is this one's
  filesystem::unique_fd fd_;
};

namespace {

class ZstdPatch final : public Node {
 public:
  ZstdPatch(const filesystem::path& base, std::uint64_t base_size, std::uint64_t file_size,
            std::shared_ptr<PatchedFile> output, std::unique_ptr<Node> next)
      : Node(std::move(next)),
        base_(base.toUnixyPath()),
        output_file_(std::move(output)),
        base_size_(base_size),
        file_size_(file_size) {}

  ~ZstdPatch() override { release(); }

  // Between writes the nodes below are idle: a failed download fails them
  // from another thread, and the chain's calls may not overlap.
  bool write(std::string_view data) override {
    if (refused_) return false;
    const bool taken = take(data);
    refused_ = !catch_up(taken) || !taken;
    if (refused_) release();
    return !refused_;
  }

  std::string describe() const override { return "ZstdPatch"; }

 protected:
  // A frame that did not end, or ended short of the file, is refused here
  // so that a patch fails even without a digest after this node.
  bool finish_internal() override {
    bool accepted = !refused_ && frame_ended_;
    if (accepted && output_.pos != file_size_) {
      print("The zstd patch decoded to " + std::to_string(output_.pos) + " bytes, not the " +
            std::to_string(file_size_) + " of the file\n");
      accepted = false;
    } else if (!refused_ && !frame_ended_) {
      print("The zstd patch ended before its frame did\n");
    }
    release(accepted && output_file_->kept());
    return accepted;
  }

  void fail_internal() override {
    print("ZstdPatch failed\n");
    release();
  }

 private:
  // A chain outlives its stream (see the LZMA node): the decoder, the
  // mappings and their files go as soon as the stream ends.
  // A decoded file to be kept stays with the node that keeps it.
  void release(bool keep_output = false) {
    stop_passer();
    if (decoder_ != nullptr) ZSTD_freeDCtx(decoder_);
    decoder_ = nullptr;
    base_map_.reset();
    output_map_.reset();
    if (!keep_output) output_file_->discard();
    base_fd_.reset();
    header_.clear();
    header_.shrink_to_fit();
  }

  bool take(std::string_view data) {
    if (decoder_ != nullptr) return decode(data);
    // The frame's header decides what the frame may cost: it is gathered
    // whole and checked before the decoder sees any of it.
    const std::size_t added = std::min(data.size(), ZSTD_FRAMEHEADERSIZE_MAX - header_.size());
    header_.append(data.data(), added);
    ZSTD_frameHeader frame;
    const std::size_t wanted = ZSTD_getFrameHeader(&frame, header_.data(), header_.size());
    if (ZSTD_isError(wanted)) {
      print(std::string("This is not a zstd frame: ") + ZSTD_getErrorName(wanted) + "\n");
      return false;
    }
    if (wanted > 0) {
      if (header_.size() < ZSTD_FRAMEHEADERSIZE_MAX) return true;
      print("The zstd frame header does not end\n");
      return false;
    }
    if (!check(frame) || !start()) return false;
    const std::string gathered = std::move(header_);
    header_.clear();
    return decode(gathered) && decode(data.substr(added));
  }

  bool check(const ZSTD_frameHeader& frame) {
    if (frame.frameType != ZSTD_frame) {
      print("The zstd patch is a skippable frame\n");
      return false;
    }
    if (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        frame.frameContentSize != file_size_) {
      print("The zstd patch announces " + std::to_string(frame.frameContentSize) +
            " bytes, not the " + std::to_string(file_size_) + " of the file\n");
      return false;
    }
    window_log_ = allowed_window_log(base_size_, file_size_);
    if (frame.windowSize > (std::uint64_t{1} << window_log_)) {
      print("The zstd patch asks for a window of " + std::to_string(frame.windowSize) +
            " bytes, more than the " + std::to_string(std::uint64_t{1} << window_log_) +
            " allowed\n");
      return false;
    }
    return true;
  }

  bool start() {
    if (base_size_ > kMaximumPatchBase) {
      print("The base of a zstd patch may be at most " + std::to_string(kMaximumPatchBase) +
            " bytes\n");
      return false;
    }
    // The base is the installed file: never a link or a device someone put
    // in its place, and exactly the size the plan chose it for.
    base_fd_.reset(open(base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!base_fd_.valid() || fstat(base_fd_.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != base_size_ ||
        !base_map_.map(base_fd_.get(), base_size_, false)) {
      print("The base of the zstd patch, " + base_ + ", cannot be read as a file of " +
            std::to_string(base_size_) + " bytes: " + std::strerror(errno) + "\n");
      return false;
    }
    if (!map_output()) return false;

    decoder_ = ZSTD_createDCtx();
    if (decoder_ == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder_, ZSTD_d_windowLogMax, window_log_)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder_, ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(decoder_, base_map_.data(), base_map_.size()))) {
      print("The zstd decoder could not be set up\n");
      return false;
    }
    output_ = {output_map_.data(), output_map_.size(), 0};
    return true;
  }

  // The output is decoded in place, so that matches reach back into it and
  // the decoder keeps no window of its own: a file of the staging folder
  // holds it, in the page cache rather than on the heap.
  bool map_output() {
    if (file_size_ == 0) return true;
    // The blocks are taken now: a mapping whose page finds the disk full
    // later would kill the process instead of failing the patch.
    if (!output_file_->create(file_size_) ||
        !output_map_.map(output_file_->fd(), file_size_, true)) {
      print("No room to decode the zstd patch in " + output_file_->folder() + ": " +
            std::strerror(errno) + "\n");
      return false;
    }
    return true;
  }

  bool decode(std::string_view data) {
    ZSTD_inBuffer input{data.data(), 0, 0};
    while (input.pos < data.size()) {
      if (frame_ended_) {
        print("Data follows the end of the zstd patch\n");
        return false;
      }
      const std::size_t before = output_.pos;
      const std::size_t taken = input.pos;
      input.size = std::min(data.size(), input.pos + slice_);
      const std::size_t ret = ZSTD_decompressStream(decoder_, &output_, &input);
      if (ZSTD_isError(ret)) {
        print(std::string("zstd error while patching: ") + ZSTD_getErrorName(ret) + "\n");
        return false;
      }
      resize_slice(output_.pos - before);
      if (output_.pos - handed_ >= kHandOffSize && !hand_off()) return false;
      frame_ended_ = ret == 0;
      if (!frame_ended_ && input.pos == taken && output_.pos == before) {
        print("The zstd patch decodes to more than the " + std::to_string(file_size_) +
              " bytes of the file\n");
        return false;
      }
    }
    return true;
  }

  void resize_slice(std::size_t decoded) {
    if (decoded > 2 * kHandOffSize) {
      slice_ = std::max(kSmallestSlice, slice_ / 2);
    } else if (decoded < kHandOffSize / 4) {
      slice_ = std::min(kLargestSlice, slice_ * 2);
    }
  }

  // Gives the bytes decoded since the last hand-off to the passing thread,
  // started at the first; where no thread can start, passes them on here.
  bool hand_off() {
    if (next() == nullptr) {
      handed_ = output_.pos;
      return true;
    }
    if (!passer_.joinable()) {
      try {
        passer_ = std::thread([this] { pass_on_behind(); });
      } catch (const std::system_error&) {
        return catch_up(true);
      }
    }
    sync::MutexLock lock(mutex_);
    if (below_refused_) return false;
    // Idle, it starts again where the last pass on this thread ended.
    if (passed_ == published_) passed_ = handed_;
    published_ = handed_ = output_.pos;
    work_.notify_one();
    return true;
  }

  // Waits for the passing thread to pass all it was given, then, when
  // `pass_rest`, passes on here what was decoded since. False when a node
  // below refused.
  bool catch_up(bool pass_rest) {
    if (passer_.joinable()) {
      sync::MutexLock lock(mutex_);
      while (passed_ != published_) caught_up_.wait(lock);
      if (below_refused_) return false;
    }
    if (!pass_rest) return true;
    const std::size_t from = std::exchange(handed_, output_.pos);
    return pass_on(from, handed_);
  }

  void pass_on_behind() {
    sync::MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && published_ == passed_) work_.wait(lock);
      if (published_ == passed_) return;
      const std::size_t from = passed_;
      const std::size_t to = published_;
      lock.unlock();
      const bool accepted = pass_on(from, to);
      lock.lock();
      passed_ = to;
      below_refused_ = below_refused_ || !accepted;
      caught_up_.notify_one();
    }
  }

  void stop_passer() {
    if (!passer_.joinable()) return;
    {
      sync::MutexLock lock(mutex_);
      stopping_ = true;
      work_.notify_one();
    }
    passer_.join();
  }

  bool pass_on(std::size_t from, std::size_t to) {
    if (next() == nullptr) return true;
    for (std::size_t at = from; at < to; at += kPieceSize) {
      const std::size_t size = std::min(kPieceSize, to - at);
      if (!next()->write(std::string_view(output_map_.data() + at, size))) {
        print("The zstd patch node failed to pass decoded data further. Size: " +
              std::to_string(size) + "\n");
        return false;
      }
    }
    return true;
  }

  const std::string base_;
  const std::shared_ptr<PatchedFile> output_file_;
  const std::uint64_t base_size_;
  const std::uint64_t file_size_;
  std::string header_;  // the frame header, until it is complete
  int window_log_ = kMinimumWindowLog;
  filesystem::unique_fd base_fd_;
  mapping base_map_;
  mapping output_map_;
  ZSTD_DCtx* decoder_ = nullptr;
  ZSTD_outBuffer output_{nullptr, 0, 0};
  bool frame_ended_ = false;
  bool refused_ = false;
  std::size_t slice_ = kSmallestSlice;  // grows while the output is small
  std::size_t handed_ = 0;              // the end of what went to a pass_on, here or behind

  // The passing thread and what it has been given; it reads the bytes from
  // the output mapping, where the decoder never writes again behind its
  // position.
  std::thread passer_;
  sync::Mutex mutex_;
  sync::CondVar work_;
  sync::CondVar caught_up_;
  std::size_t published_ VELKOR_GUARDED_BY(mutex_) = 0;
  std::size_t passed_ VELKOR_GUARDED_BY(mutex_) = 0;
  bool below_refused_ VELKOR_GUARDED_BY(mutex_) = false;
  bool stopping_ VELKOR_GUARDED_BY(mutex_) = false;
};

// The bytes are in the file already; what is left is to keep it or not.
class KeepPatchedFile final : public Node {
 public:
  explicit KeepPatchedFile(std::shared_ptr<PatchedFile> file) : file_(std::move(file)) {}

  bool write(std::string_view) override { return true; }
  std::string describe() const override { return "KeepPatchedFile"; }

 protected:
  bool finish_internal() override { return file_->keep(); }
  void fail_internal() override { file_->discard(); }

 private:
  const std::shared_ptr<PatchedFile> file_;
};

}  // namespace

std::unique_ptr<Node> makeZstdPatch(const filesystem::path& base, std::uint64_t base_size,
                                    std::uint64_t file_size, const filesystem::path& scratch_folder,
                                    std::unique_ptr<Node> next) {
  return std::make_unique<ZstdPatch>(
      base, base_size, file_size,
      std::make_shared<PatchedFile>(scratch_folder.toUnixyPath(), std::string()), std::move(next));
}

std::shared_ptr<PatchedFile> makePatchedFile(const filesystem::path& target) {
  return std::make_shared<PatchedFile>(target.parent_path().toUnixyPath(), target.toUnixyPath());
}

std::unique_ptr<Node> makeZstdPatch(const filesystem::path& base, std::uint64_t base_size,
                                    std::uint64_t file_size, std::shared_ptr<PatchedFile> into,
                                    std::unique_ptr<Node> next) {
  return std::make_unique<ZstdPatch>(base, base_size, file_size, std::move(into), std::move(next));
}

std::unique_ptr<Node> makeKeepPatchedFile(std::shared_ptr<PatchedFile> file) {
  return std::make_unique<KeepPatchedFile>(std::move(file));
}

}  // namespace velkor::net
