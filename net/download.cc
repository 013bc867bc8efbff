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
#include <utility>
#include <vector>

#include "filesystem/unique_fd.h"
#include "net/http_request.h"
#include "net/transfer_engine.h"
#include "net/url_redaction.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::net {

Download::Download(std::unique_ptr<InputNode> head, std::unique_ptr<HTTPRequest> request)
    : head_(std::move(head)), stream_(head_.get()), request_(std::move(request)) {
  request_->setOutputStream(stream_);
  // A chain never sees a body byte twice: a retry comes before any byte was
  // delivered, or resumes after the last one (see setHttpRetries()).
  request_->setNumberOfDownloadTries(kDownloadTries);
  request_->setHttpRetries(true);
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
  if (!pipe_) return;
  // The chain is the worker's until it concluded.
  request_->abort();
  sync::MutexLock lock(pipe_->mutex);
  while (!pipe_->concluded) pipe_->concluded_signal.wait(lock);
}

void Download::install_progress(ProgressCallback progress) {
  const bool limited = maximum_body_size_ != UINT64_MAX;
  if (progress || limited) {
    request_->setProgressCallback(
        [this, progress = std::move(progress)](std::uint64_t received, std::uint64_t expected) {
          if (body_too_large_) return;
          const bool announced_too_large = expected != UINT64_MAX && expected > maximum_body_size_;
          if (announced_too_large || received > maximum_body_size_) {
            body_too_large_ = true;
            request_->abort();
            return;
          }
          if (progress)
            progress(static_cast<double>(received * 100) / static_cast<double>(expected));
        });
  }
  request_->setMaximumBodySize(maximum_body_size_);
}

bool Download::operator()(ProgressCallback progress) {
  install_progress(std::move(progress));
  request_->send();
  return conclude();
}

bool Download::conclude() {
  // An error page that runs past the limit without announcing its length
  // is cut off here, yet its status is what the caller must hear.
  if (body_too_large_ && request_->responseStatus() >= 400) {
    error_text_ = "HTTP status " + std::to_string(request_->responseStatus());
    failure_category_ = velkor::failure_category::http_status;
  } else if (body_too_large_ || request_->bodyTooLarge()) {
    error_text_ = "The response is larger than " + std::to_string(maximum_body_size_) + " bytes";
    failure_category_ = velkor::failure_category::size;
    std::cerr << "The response of " + redact_url(request_->url()) + " is larger than " +
                     std::to_string(maximum_body_size_) + " bytes.\n"
              << std::flush;
  } else if (request_->state() == RequestState::Done && request_->statusCode() <= 399) {
    if (head_->finish()) return true;
    error_text_ = "The downloaded data did not pass its checks";
    failure_category_ = velkor::failure_category::integrity;
    return false;
  } else {
    error_text_ = request_->error_text();
    failure_category_ = request_->failureCategory();
    if (error_text_.empty()) error_text_ = "The request did not complete";
  }
  std::cerr << "Request failed, failing all nodes.\n" << std::flush;
  head_->fail();
  return false;
}

void Download::start(TransferEngine& engine, ProgressCallback progress,
                     std::function<void(bool)> done) {
  engine_ = &engine;
  pipe_ = std::make_unique<Pipe>();
  {
    sync::MutexLock lock(pipe_->mutex);
    pipe_->done = std::move(done);
  }
  install_progress(std::move(progress));
  request_->setEngine(engine);
  pipe_->spooling = spooled_;
  pipe_->streaming = !spooled_ || maximum_body_size_ > kDecodeAsItComesAbove;
  // On the network thread: a copy into the queue, so the chain's work
  // happens on a worker.
  request_->setDataSink([this](const char* data, std::size_t size) {
    bool schedule = false;
    bool spool_failed = false;
    {
      sync::MutexLock lock(pipe_->mutex);
      // Once a part is in the spool file, the rest follows it there until
      // the worker has read it all; then the file is used from its start.
      // Only a spooling body counts against the engine's budget: a paused
      // one waits for its own worker, not for the others.
      if (pipe_->spool_written == pipe_->spool_read) pipe_->spool_written = pipe_->spool_read = 0;
      const bool in_memory = pipe_->spool_written == pipe_->spool_read &&
                             pipe_->queued_bytes + size <= kQueueLimit &&
                             (!pipe_->spooling || engine_->reserve_buffer(size));
      if (in_memory) {
        pipe_->chunks.emplace_back(data, size);
        pipe_->queued_bytes += size;
      } else if (pipe_->spooling && !pipe_->spool_failed) {
        if (!pipe_->spool.valid()) pipe_->spool = OpenSpool(spool_folder_);
        if (pipe_->spool.valid() &&
            WriteAll(pipe_->spool.get(), data, size, pipe_->spool_written)) {
          pipe_->spool_written += size;
        } else {
          pipe_->spool_failed = spool_failed = true;
        }
      } else if (!pipe_->spooling) {
        pipe_->waiting_for_room = true;
        return false;
      }
      schedule = pipe_->streaming && !pipe_->draining &&
                 pipe_->queued_bytes + (pipe_->spool_written - pipe_->spool_read) >= kDrainAt;
      if (schedule) pipe_->draining = true;
    }
    if (spool_failed) request_->abort();
    if (schedule) engine_->post([this] { drain(); });
    return true;
  });
  request_->start([this] {
    bool schedule = false;
    {
      sync::MutexLock lock(pipe_->mutex);
      pipe_->request_ended = true;
      schedule = !pipe_->draining;
      pipe_->draining = true;
    }
    if (schedule) engine_->post([this] { drain(); });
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
      sync::MutexLock lock(pipe_->mutex);
      if (!pipe_->chunks.empty()) {
        chunk = std::move(pipe_->chunks.front());
        pipe_->chunks.pop_front();
      } else if (pipe_->spool_read < pipe_->spool_written && !pipe_->spool_failed) {
        spool_offset = pipe_->spool_read;
        spool_bytes = static_cast<std::size_t>(
            std::min<std::uint64_t>(kSpoolRead, pipe_->spool_written - pipe_->spool_read));
      } else if (!pipe_->request_ended) {
        pipe_->draining = false;
        return;
      } else {
        spool_failed = pipe_->spool_failed;
        break;
      }
    }
    if (spool_bytes > 0) {
      block.resize(spool_bytes);
      const ssize_t got =
          ::pread(pipe_->spool.get(), block.data(), spool_bytes, static_cast<off_t>(spool_offset));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        sync::MutexLock lock(pipe_->mutex);
        pipe_->spool_failed = true;
        continue;
      }
      stream_.write(block.data(), got);
      sync::MutexLock lock(pipe_->mutex);
      pipe_->spool_read += static_cast<std::uint64_t>(got);
      continue;
    }
    stream_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (pipe_->spooling) engine_->release_buffer(chunk.size());
    {
      sync::MutexLock lock(pipe_->mutex);
      pipe_->queued_bytes -= chunk.size();
      // Half the queue at once: resuming for each chunk taken would let one
      // chunk in per pause, and libcurl copies what it holds on every round.
      resume = pipe_->waiting_for_room && pipe_->queued_bytes <= kQueueLimit / 2;
      if (resume) pipe_->waiting_for_room = false;
    }
    if (resume) request_->resume();
  }
  bool ok;
  if (spool_failed) {
    error_text_ = "The download could not be buffered in " + spool_folder_.toUnixyPath();
    std::cerr << "The download of " + redact_url(request_->url()) + " could not be buffered in " +
                     spool_folder_.toUnixyPath() + ".\nRequest failed, failing all nodes.\n"
              << std::flush;
    head_->fail();
    ok = false;
  } else {
    ok = conclude();
  }
  std::function<void(bool)> done;
  {
    sync::MutexLock lock(pipe_->mutex);
    done = std::move(pipe_->done);
    pipe_->concluded = true;
    pipe_->concluded_signal.notify_all();
  }
  // The download may be gone from here on.
  if (done) done(ok);
}

namespace {

std::unique_ptr<Download> make_download(std::string url, const std::string& sha1,
                                        std::unique_ptr<Node> store) {
  if (!sha1.empty()) store = makeCheckSHA1(sha1, std::move(store));
  return std::make_unique<Download>(std::make_unique<InputNode>(std::move(store)),
                                    std::make_unique<HTTPRequest>(std::move(url)));
}

}  // namespace

std::unique_ptr<Download> make_download_file(std::string url, const std::string& sha1,
                                             const filesystem::path& target) {
  return make_download(std::move(url), sha1, makeSaveToFile(target));
}

std::unique_ptr<Download> make_download_buf(std::string url, const std::string& sha1,
                                            std::shared_ptr<std::string> buffer) {
  std::unique_ptr<Download> download = make_download(
      std::move(url), sha1, makeSaveToBuffer(std::move(buffer), kMaximumManifestSize));
  download->setMaximumBodySize(kMaximumManifestSize);
  return download;
}

}  // namespace velkor::net
