#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "filesystem/unique_fd.h"
#include "net/http_request.h"
#include "net/transfer_engine.h"
#include "net/url_redaction.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::net {

Download::Download(std::unique_ptr<InputNode> head, std::unique_ptr<HTTPRequest> request)
    : mHead(std::move(head)), mStream(mHead.get()), mRequest(std::move(request)) {
  mRequest->setOutputStream(mStream);
  // A chain never sees a body byte twice: a retry comes before any byte was
  // delivered, or resumes after the last one (see setHttpRetries()).
  mRequest->setNumberOfDownloadTries(kDownloadTries);
  mRequest->setHttpRetries(true);
}

// How much of a body may wait for the workers in memory, within the engine's
// budget for all. What does not fit goes to the spool file, or, without one,
// pauses the transfer.
constexpr std::size_t kQueueLimit = 1 << 20;
// A spooled body declared larger than this goes to its chain as it arrives.
constexpr std::uint64_t kDecodeAsItComesAbove = 4 << 20;
// Read from the spool file at a time.
constexpr std::size_t kSpoolRead = 256 << 10;
// A worker is woken for a body only once this much waits, or at its end: a
// small file then costs the network thread one wake-up, not two. Below the
// limit, so a drain is under way before the queue is full.
constexpr std::size_t kDrainAt = 64 << 10;
static_assert(kDrainAt <= kQueueLimit / 2);

struct Download::Pipe {
  sync::Mutex mutex;
  sync::CondVar concluded_signal;
  std::deque<std::string> chunks VELKOR_GUARDED_BY(mutex);
  // Of `chunks`, taken from the engine's budget.
  std::size_t queued_bytes VELKOR_GUARDED_BY(mutex) = 0;
  // A chunk was refused; resume once drained.
  bool waiting_for_room VELKOR_GUARDED_BY(mutex) = false;
  bool draining VELKOR_GUARDED_BY(mutex) = false;  // a worker task owns the chain
  bool request_ended VELKOR_GUARDED_BY(mutex) = false;
  bool concluded VELKOR_GUARDED_BY(mutex) = false;
  std::function<void(bool)> done VELKOR_GUARDED_BY(mutex);

  // With a spool folder the transfer never pauses (a paused HTTP/2 stream
  // would hold its whole window in libcurl's memory): the network thread
  // appends what does not fit in memory to an unnamed file there, and the
  // worker reads it back after the chunks. A small body goes to its chain
  // once complete, so that at most one chain per worker is decoding; a large
  // one as it comes, so that its decoding overlaps its transfer.
  // Set before the request starts.
  bool spooling = false;
  bool streaming = false;
  // Without a spool folder, a body that comes over HTTP/2 goes on into an
  // unnamed file of the temporary folder instead of pausing once its queue
  // is full: libcurl 7.88 stops reading a connection for all its streams
  // while a paused one has more data in flight than its buffer holds, so a
  // slow chain would stop every other download on that connection until it
  // caught up. Over HTTP/1.1 the pause holds only the transfer's own
  // connection, and memory stays bounded without any file. Cleared when no
  // such file can be made: the transfer then pauses after all.
  bool spill_when_multiplexed VELKOR_GUARDED_BY(mutex) = false;
  // Where the file goes: the spool folder, else the temporary folder.
  filesystem::path spool_folder;
  // Opened on the first overflow, by the network thread under the lock; the
  // worker reads it only for bytes it saw written under the lock.
  filesystem::unique_fd spool;
  std::uint64_t spool_written VELKOR_GUARDED_BY(mutex) = 0;
  std::uint64_t spool_read VELKOR_GUARDED_BY(mutex) = 0;
  bool spool_failed VELKOR_GUARDED_BY(mutex) = false;
};

namespace {

// An unnamed file (O_TMPFILE) in `folder`: no name another user could have
// placed or could open, and gone with its descriptor.
filesystem::unique_fd OpenSpool(const filesystem::path& folder) {
  return filesystem::unique_fd(
      ::open(folder.toUnixyPath().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

bool WriteAll(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace

Download::~Download() {
  if (!mPipe) return;
  // The chain is the worker's until it concluded.
  mRequest->abort();
  sync::MutexLock lock(mPipe->mutex);
  while (!mPipe->concluded) mPipe->concluded_signal.wait(lock);
}

void Download::install_progress(ProgressCallback progress) {
  const bool limited = mMaximumBodySize != UINT64_MAX;
  if (progress || limited) {
    mRequest->setProgressCallback(
        [this, progress = std::move(progress)](std::uint64_t received, std::uint64_t expected) {
          if (mBodyTooLarge) return;
          const bool announced_too_large = expected != UINT64_MAX && expected > mMaximumBodySize;
          if (announced_too_large || received > mMaximumBodySize) {
            mBodyTooLarge = true;
            mRequest->abort();
            return;
          }
          if (progress)
            progress(static_cast<double>(received * 100) / static_cast<double>(expected));
        });
  }
  mRequest->setMaximumBodySize(mMaximumBodySize);
}

bool Download::operator()(ProgressCallback progress) {
  install_progress(std::move(progress));
  mRequest->send();
  return conclude();
}

bool Download::conclude() {
  // An error page that runs past the limit without announcing its length
  // is cut off here, yet its status is what the caller must hear.
  if (mBodyTooLarge && mRequest->responseStatus() >= 400) {
    mErrorText = "HTTP status " + std::to_string(mRequest->responseStatus());
    mFailureCategory = velkor::failure_category::http_status;
  } else if (mBodyTooLarge || mRequest->bodyTooLarge()) {
    mErrorText = "The response is larger than " + std::to_string(mMaximumBodySize) + " bytes";
    mFailureCategory = velkor::failure_category::size;
    std::cerr << "The response of " + redact_url(mRequest->url()) + " is larger than " +
                     std::to_string(mMaximumBodySize) + " bytes.\n"
              << std::flush;
  } else if (mRequest->state() == RequestState::Done && mRequest->statusCode() <= 399) {
    if (mHead->finish()) return true;
    mErrorText = "The downloaded data did not pass its checks";
    mFailureCategory = velkor::failure_category::integrity;
    return false;
  } else {
    mErrorText = mRequest->error_text();
    mFailureCategory = mRequest->failureCategory();
    if (mErrorText.empty()) mErrorText = "The request did not complete";
  }
  std::cerr << "Request failed, failing all nodes.\n" << std::flush;
  mHead->fail();
  return false;
}

void Download::start(TransferEngine& engine, ProgressCallback progress,
                     std::function<void(bool)> done) {
  mEngine = &engine;
  mPipe = std::make_unique<Pipe>();
  {
    sync::MutexLock lock(mPipe->mutex);
    mPipe->done = std::move(done);
    mPipe->spill_when_multiplexed = !mSpooled;
  }
  install_progress(std::move(progress));
  mRequest->setEngine(engine);
  mPipe->spooling = mSpooled;
  mPipe->streaming = !mSpooled || mMaximumBodySize > kDecodeAsItComesAbove;
  if (mSpooled) {
    mPipe->spool_folder = mSpoolFolder;
  } else {
    std::error_code ignored;  // never fails
    mPipe->spool_folder = filesystem::posix_filesystem().temp_directory_path(ignored);
  }
  // On the network thread: a copy into the queue, so the chain's work
  // happens on a worker.
  mRequest->setDataSink([this](const char* data, std::size_t size) {
    bool schedule = false;
    bool spool_failed = false;
    {
      sync::MutexLock lock(mPipe->mutex);
      // Once a part is in the spool file, the rest follows it there until
      // the worker has read it all; then the file is used from its start.
      // Only a spooling body counts against the engine's budget: a paused
      // one waits for its own worker, not for the others.
      if (mPipe->spool_written == mPipe->spool_read) mPipe->spool_written = mPipe->spool_read = 0;
      const bool in_memory = mPipe->spool_written == mPipe->spool_read &&
                             mPipe->queued_bytes + size <= kQueueLimit &&
                             (!mPipe->spooling || mEngine->reserve_buffer(size));
      bool to_file = mPipe->spooling || mPipe->spool.valid();
      if (!in_memory && !to_file && mPipe->spill_when_multiplexed && mRequest->multiplexed()) {
        mPipe->spool = OpenSpool(mPipe->spool_folder);
        to_file = mPipe->spool.valid();
        mPipe->spill_when_multiplexed = to_file;
      }
      if (in_memory) {
        mPipe->chunks.emplace_back(data, size);
        mPipe->queued_bytes += size;
      } else if (to_file && !mPipe->spool_failed) {
        if (!mPipe->spool.valid()) mPipe->spool = OpenSpool(mPipe->spool_folder);
        if (mPipe->spool.valid() &&
            WriteAll(mPipe->spool.get(), data, size, mPipe->spool_written)) {
          mPipe->spool_written += size;
        } else {
          mPipe->spool_failed = spool_failed = true;
        }
      } else if (!to_file) {
        mPipe->waiting_for_room = true;
        return false;
      }
      schedule = mPipe->streaming && !mPipe->draining &&
                 mPipe->queued_bytes + (mPipe->spool_written - mPipe->spool_read) >= kDrainAt;
      if (schedule) mPipe->draining = true;
    }
    if (spool_failed) mRequest->abort();
    if (schedule) mEngine->post([this] { drain(); });
    return true;
  });
  mRequest->start([this] {
    bool schedule = false;
    {
      sync::MutexLock lock(mPipe->mutex);
      mPipe->request_ended = true;
      schedule = !mPipe->draining;
      mPipe->draining = true;
    }
    if (schedule) mEngine->post([this] { drain(); });
  });
}

// One worker at a time (`draining`), so the chain sees its chunks in order
// and never two writes at once. A small spooled body comes here only once
// its request has ended.
void Download::drain() {
  std::vector<char> block;
  bool spool_failed = false;
  for (;;) {
    std::string chunk;
    bool resume = false;
    std::uint64_t spool_offset = 0;
    std::size_t spool_bytes = 0;
    {
      sync::MutexLock lock(mPipe->mutex);
      if (!mPipe->chunks.empty()) {
        chunk = std::move(mPipe->chunks.front());
        mPipe->chunks.pop_front();
      } else if (mPipe->spool_read < mPipe->spool_written && !mPipe->spool_failed) {
        spool_offset = mPipe->spool_read;
        spool_bytes = static_cast<std::size_t>(
            std::min<std::uint64_t>(kSpoolRead, mPipe->spool_written - mPipe->spool_read));
      } else if (!mPipe->request_ended) {
        mPipe->draining = false;
        return;
      } else {
        spool_failed = mPipe->spool_failed;
        break;
      }
    }
    if (spool_bytes > 0) {
      block.resize(spool_bytes);
      const ssize_t got =
          ::pread(mPipe->spool.get(), block.data(), spool_bytes, static_cast<off_t>(spool_offset));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        sync::MutexLock lock(mPipe->mutex);
        mPipe->spool_failed = true;
        continue;
      }
      mStream.write(block.data(), got);
      sync::MutexLock lock(mPipe->mutex);
      mPipe->spool_read += static_cast<std::uint64_t>(got);
      continue;
    }
    mStream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (mPipe->spooling) mEngine->release_buffer(chunk.size());
    {
      sync::MutexLock lock(mPipe->mutex);
      mPipe->queued_bytes -= chunk.size();
      // Half the queue at once: resuming for each chunk taken would let one
      // chunk in per pause, and libcurl copies what it holds on every round.
      resume = mPipe->waiting_for_room && mPipe->queued_bytes <= kQueueLimit / 2;
      if (resume) mPipe->waiting_for_room = false;
    }
    if (resume) mRequest->resume();
  }
  bool ok;
  if (spool_failed) {
    mErrorText = "The download could not be buffered in " + mPipe->spool_folder.toUnixyPath();
    std::cerr << "The download of " + redact_url(mRequest->url()) + " could not be buffered in " +
                     mPipe->spool_folder.toUnixyPath() + ".\nRequest failed, failing all nodes.\n"
              << std::flush;
    mHead->fail();
    ok = false;
  } else {
    ok = conclude();
  }
  std::function<void(bool)> done;
  {
    sync::MutexLock lock(mPipe->mutex);
    done = std::move(mPipe->done);
    mPipe->concluded = true;
    mPipe->concluded_signal.notify_all();
  }
  // The download may be gone from here on.
  if (done) done(ok);
}

namespace {

std::unique_ptr<Download> make_download(const std::string& url, const std::string& sha1,
                                        std::unique_ptr<Node> store) {
  if (!sha1.empty()) store = makeCheckSHA1(sha1, std::move(store));
  return std::make_unique<Download>(std::make_unique<InputNode>(std::move(store)),
                                    std::make_unique<HTTPRequest>(url));
}

}  // namespace

std::unique_ptr<Download> make_download_file(const std::string& url, const std::string& sha1,
                                             const filesystem::path& target) {
  return make_download(url, sha1, makeSaveToFile(target));
}

std::unique_ptr<Download> make_download_buf(const std::string& url, const std::string& sha1,
                                            std::shared_ptr<std::string> buffer) {
  std::unique_ptr<Download> download =
      make_download(url, sha1, makeSaveToBuffer(std::move(buffer), kMaximumManifestSize));
  download->setMaximumBodySize(kMaximumManifestSize);
  return download;
}

}  // namespace velkor::net
