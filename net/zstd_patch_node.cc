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

#include "failure/error_text.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/unique_fd.h"
#include "sync/mutex.h"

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
    mData = static_cast<char*>(at);
    mSize = static_cast<std::size_t>(size);
    return true;
  }
  void reset() {
    if (mData != nullptr) munmap(mData, mSize);
    mData = nullptr;
    mSize = 0;
  }
  char* data() const { return mData; }
  std::size_t size() const { return mSize; }

 private:
  char* mData = nullptr;
  std::size_t mSize = 0;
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
      : mFolder(std::move(folder)), mTarget(std::move(target)) {}
  ~PatchedFile() { discard(); }
  PatchedFile(const PatchedFile&) = delete;
  PatchedFile& operator=(const PatchedFile&) = delete;

  // Makes the file with `size` bytes of disk taken; false with errno set.
  bool create(std::uint64_t size) {
    if (mTarget.empty()) {
      mFd.reset(open(mFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    } else {
      // Read and write, for the mapping: so not the filesystem layer's
      // temporary, but made the same way.
      constexpr int kTries = 100;
      for (int attempt = 0; attempt < kTries && !mFd.valid(); ++attempt) {
        std::string candidate = mTarget + "." + filesystem::random_name_suffix() + ".tmp";
        mFd.reset(
            open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (mFd.valid()) {
          mTemporary = std::move(candidate);
        } else if (errno != EEXIST && errno != EINTR) {
          break;
        }
      }
    }
    return mFd.valid() && (size == 0 || reserve(mFd.get(), size));
  }

  int fd() const { return mFd.get(); }
  const std::string& folder() const { return mFolder; }
  bool kept() const { return !mTarget.empty(); }

  bool keep() {
    if (!mFd.valid() && !create(0)) {
      print("Failed to open file " + mTarget + ": " + velkor::error_text(errno) + "\n");
      return false;
    }
    // On its way to the disk now, as every downloaded file is.
    sync_file_range(mFd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (mFd.close() != 0 || rename(mTemporary.c_str(), mTarget.c_str()) != 0) {
      print("Failed to move the patched file into " + mTarget + ": " + velkor::error_text(errno) +
            "\n");
      return false;
    }
    mTemporary.clear();
    return true;
  }

  void discard() {
    mFd.reset();
    if (!mTemporary.empty()) unlink(mTemporary.c_str());
    mTemporary.clear();
  }

 private:
  const std::string mFolder;
  const std::string mTarget;  // empty for a scratch file
  std::string mTemporary;     // its name while it is this one's
  filesystem::unique_fd mFd;
};

namespace {

class ZstdPatch final : public Node {
 public:
  ZstdPatch(const filesystem::path& base, std::uint64_t base_size, std::uint64_t file_size,
            std::shared_ptr<PatchedFile> output, std::unique_ptr<Node> next)
      : Node(std::move(next)),
        mBase(base.toUnixyPath()),
        mOutputFile(std::move(output)),
        mBaseSize(base_size),
        mFileSize(file_size) {}

  ~ZstdPatch() override { release(); }

  // Between writes the nodes below are idle: a failed download fails them
  // from another thread, and the chain's calls may not overlap.
  bool write(std::string_view data) override {
    if (mRefused) return false;
    const bool taken = take(data);
    mRefused = !catch_up(taken) || !taken;
    if (mRefused) release();
    return !mRefused;
  }

  std::string describe() const override { return "ZstdPatch"; }

 protected:
  // A frame that did not end, or ended short of the file, is refused here
  // so that a patch fails even without a digest after this node.
  bool finish_internal() override {
    bool accepted = !mRefused && mFrameEnded;
    if (accepted && mOutput.pos != mFileSize) {
      print("The zstd patch decoded to " + std::to_string(mOutput.pos) + " bytes, not the " +
            std::to_string(mFileSize) + " of the file\n");
      accepted = false;
    } else if (!mRefused && !mFrameEnded) {
      print("The zstd patch ended before its frame did\n");
    }
    release(accepted && mOutputFile->kept());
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
    if (mDecoder != nullptr) ZSTD_freeDCtx(mDecoder);
    mDecoder = nullptr;
    mBaseMap.reset();
    mOutputMap.reset();
    if (!keep_output) mOutputFile->discard();
    mBaseFd.reset();
    mHeader.clear();
    mHeader.shrink_to_fit();
  }

  bool take(std::string_view data) {
    if (mDecoder != nullptr) return decode(data);
    // The frame's header decides what the frame may cost: it is gathered
    // whole and checked before the decoder sees any of it.
    const std::size_t added = std::min(data.size(), ZSTD_FRAMEHEADERSIZE_MAX - mHeader.size());
    mHeader.append(data.data(), added);
    ZSTD_frameHeader frame;
    const std::size_t wanted = ZSTD_getFrameHeader(&frame, mHeader.data(), mHeader.size());
    if (ZSTD_isError(wanted)) {
      print(std::string("This is not a zstd frame: ") + ZSTD_getErrorName(wanted) + "\n");
      return false;
    }
    if (wanted > 0) {
      if (mHeader.size() < ZSTD_FRAMEHEADERSIZE_MAX) return true;
      print("The zstd frame header does not end\n");
      return false;
    }
    if (!check(frame) || !start()) return false;
    const std::string gathered = std::move(mHeader);
    mHeader.clear();
    return decode(gathered) && decode(data.substr(added));
  }

  bool check(const ZSTD_frameHeader& frame) {
    if (frame.frameType != ZSTD_frame) {
      print("The zstd patch is a skippable frame\n");
      return false;
    }
    if (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && frame.frameContentSize != mFileSize) {
      print("The zstd patch announces " + std::to_string(frame.frameContentSize) +
            " bytes, not the " + std::to_string(mFileSize) + " of the file\n");
      return false;
    }
    mWindowLog = allowed_window_log(mBaseSize, mFileSize);
    if (frame.windowSize > (std::uint64_t{1} << mWindowLog)) {
      print("The zstd patch asks for a window of " + std::to_string(frame.windowSize) +
            " bytes, more than the " + std::to_string(std::uint64_t{1} << mWindowLog) +
            " allowed\n");
      return false;
    }
    return true;
  }

  bool start() {
    if (mBaseSize > kMaximumPatchBase) {
      print("The base of a zstd patch may be at most " + std::to_string(kMaximumPatchBase) +
            " bytes\n");
      return false;
    }
    // The base is the installed file: never a link or a device someone put
    // in its place, and exactly the size the plan chose it for.
    mBaseFd.reset(open(mBase.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!mBaseFd.valid() || fstat(mBaseFd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != mBaseSize ||
        !mBaseMap.map(mBaseFd.get(), mBaseSize, false)) {
      print("The base of the zstd patch, " + mBase + ", cannot be read as a file of " +
            std::to_string(mBaseSize) + " bytes: " + velkor::error_text(errno) + "\n");
      return false;
    }
    if (!map_output()) return false;

    mDecoder = ZSTD_createDCtx();
    if (mDecoder == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(mDecoder, ZSTD_d_windowLogMax, mWindowLog)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(mDecoder, ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(mDecoder, mBaseMap.data(), mBaseMap.size()))) {
      print("The zstd decoder could not be set up\n");
      return false;
    }
    mOutput = {mOutputMap.data(), mOutputMap.size(), 0};
    return true;
  }

  // The output is decoded in place, so that matches reach back into it and
  // the decoder keeps no window of its own: a file of the staging folder
  // holds it, in the page cache rather than on the heap.
  bool map_output() {
    if (mFileSize == 0) return true;
    // The blocks are taken now: a mapping whose page finds the disk full
    // later would kill the process instead of failing the patch.
    if (!mOutputFile->create(mFileSize) || !mOutputMap.map(mOutputFile->fd(), mFileSize, true)) {
      print("No room to decode the zstd patch in " + mOutputFile->folder() + ": " +
            velkor::error_text(errno) + "\n");
      return false;
    }
    return true;
  }

  bool decode(std::string_view data) {
    ZSTD_inBuffer input{data.data(), 0, 0};
    while (input.pos < data.size()) {
      if (mFrameEnded) {
        print("Data follows the end of the zstd patch\n");
        return false;
      }
      const std::size_t before = mOutput.pos;
      const std::size_t taken = input.pos;
      input.size = std::min(data.size(), input.pos + mSlice);
      const std::size_t ret = ZSTD_decompressStream(mDecoder, &mOutput, &input);
      if (ZSTD_isError(ret)) {
        print(std::string("zstd error while patching: ") + ZSTD_getErrorName(ret) + "\n");
        return false;
      }
      resize_slice(mOutput.pos - before);
      if (mOutput.pos - mHanded >= kHandOffSize && !hand_off()) return false;
      mFrameEnded = ret == 0;
      if (!mFrameEnded && input.pos == taken && mOutput.pos == before) {
        print("The zstd patch decodes to more than the " + std::to_string(mFileSize) +
              " bytes of the file\n");
        return false;
      }
    }
    return true;
  }

  void resize_slice(std::size_t decoded) {
    if (decoded > 2 * kHandOffSize) {
      mSlice = std::max(kSmallestSlice, mSlice / 2);
    } else if (decoded < kHandOffSize / 4) {
      mSlice = std::min(kLargestSlice, mSlice * 2);
    }
  }

  // Gives the bytes decoded since the last hand-off to the passing thread,
  // started at the first; where no thread can start, passes them on here.
  bool hand_off() {
    if (next() == nullptr) {
      mHanded = mOutput.pos;
      return true;
    }
    if (!mPasser.joinable()) {
      try {
        mPasser = std::thread([this] { pass_on_behind(); });
      } catch (const std::system_error&) {
        return catch_up(true);
      }
    }
    sync::MutexLock lock(mMutex);
    if (mBelowRefused) return false;
    // Idle, it starts again where the last pass on this thread ended.
    if (mPassed == mPublished) mPassed = mHanded;
    mPublished = mHanded = mOutput.pos;
    mWork.notify_one();
    return true;
  }

  // Waits for the passing thread to pass all it was given, then, when
  // `pass_rest`, passes on here what was decoded since. False when a node
  // below refused.
  bool catch_up(bool pass_rest) {
    if (mPasser.joinable()) {
      sync::MutexLock lock(mMutex);
      while (mPassed != mPublished) mCaughtUp.wait(lock);
      if (mBelowRefused) return false;
    }
    if (!pass_rest) return true;
    const std::size_t from = std::exchange(mHanded, mOutput.pos);
    return pass_on(from, mHanded);
  }

  void pass_on_behind() {
    sync::MutexLock lock(mMutex);
    for (;;) {
      while (!mStopping && mPublished == mPassed) mWork.wait(lock);
      if (mPublished == mPassed) return;
      const std::size_t from = mPassed;
      const std::size_t to = mPublished;
      lock.unlock();
      const bool accepted = pass_on(from, to);
      lock.lock();
      mPassed = to;
      mBelowRefused = mBelowRefused || !accepted;
      mCaughtUp.notify_one();
    }
  }

  void stop_passer() {
    if (!mPasser.joinable()) return;
    {
      sync::MutexLock lock(mMutex);
      mStopping = true;
      mWork.notify_one();
    }
    mPasser.join();
  }

  bool pass_on(std::size_t from, std::size_t to) {
    if (next() == nullptr) return true;
    for (std::size_t at = from; at < to; at += kPieceSize) {
      const std::size_t size = std::min(kPieceSize, to - at);
      if (!next()->write(std::string_view(mOutputMap.data() + at, size))) {
        print("The zstd patch node failed to pass decoded data further. Size: " +
              std::to_string(size) + "\n");
        return false;
      }
    }
    return true;
  }

  const std::string mBase;
  const std::shared_ptr<PatchedFile> mOutputFile;
  const std::uint64_t mBaseSize;
  const std::uint64_t mFileSize;
  std::string mHeader;  // the frame header, until it is complete
  int mWindowLog = kMinimumWindowLog;
  filesystem::unique_fd mBaseFd;
  mapping mBaseMap;
  mapping mOutputMap;
  ZSTD_DCtx* mDecoder = nullptr;
  ZSTD_outBuffer mOutput{nullptr, 0, 0};
  bool mFrameEnded = false;
  bool mRefused = false;
  std::size_t mSlice = kSmallestSlice;  // grows while the output is small
  std::size_t mHanded = 0;              // the end of what went to a pass_on, here or behind

  // The passing thread and what it has been given; it reads the bytes from
  // the output mapping, where the decoder never writes again behind its
  // position.
  std::thread mPasser;
  sync::Mutex mMutex;
  sync::CondVar mWork;
  sync::CondVar mCaughtUp;
  std::size_t mPublished VELKOR_GUARDED_BY(mMutex) = 0;
  std::size_t mPassed VELKOR_GUARDED_BY(mMutex) = 0;
  bool mBelowRefused VELKOR_GUARDED_BY(mMutex) = false;
  bool mStopping VELKOR_GUARDED_BY(mMutex) = false;
};

// The bytes are in the file already; what is left is to keep it or not.
class KeepPatchedFile final : public Node {
 public:
  explicit KeepPatchedFile(std::shared_ptr<PatchedFile> file) : mFile(std::move(file)) {}

  bool write(std::string_view) override { return true; }
  std::string describe() const override { return "KeepPatchedFile"; }

 protected:
  bool finish_internal() override { return mFile->keep(); }
  void fail_internal() override { mFile->discard(); }

 private:
  const std::shared_ptr<PatchedFile> mFile;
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
