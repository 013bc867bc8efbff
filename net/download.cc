#include "net/download.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "net/http_request.h"
#include "net/transfer_engine.h"
#include "net/url_redaction.h"

namespace velkor::net {

Download::Download(std::unique_ptr<InputNode> head, std::unique_ptr<HTTPRequest> request)
    : head_(std::move(head)), stream_(head_.get()), request_(std::move(request)) {
  request_->setOutputStream(stream_);
  request_->setNumberOfDownloadTries(1);
}

// How much of a body may wait for the workers: a few network reads. A full
// queue pauses the transfer, so memory stays bounded on any link.
constexpr std::size_t kQueueLimit = 1 << 20;
// A worker is woken for a body only once this much waits, or at its end: a
// small file then costs the network thread one wake-up, not two. Below the
// limit, so a drain is under way before the queue is full.
constexpr std::size_t kDrainAt = 64 << 10;
static_assert(kDrainAt <= kQueueLimit / 2);

// A paused transfer multiplexed on a shared connection still receives up to
// its stream window into libcurl's memory. A body that may outgrow that is
// fetched on a connection of its own, where TCP holds the sender back; the
// many small ones share one.
constexpr std::uint64_t kOwnConnectionAbove = 4 << 20;

struct Download::Pipe {
  std::mutex mutex;
  std::condition_variable concluded_signal;
  std::deque<std::string> chunks;
  std::size_t queued_bytes = 0;
  bool waiting_for_room = false;  // a chunk was refused; resume once drained
  bool draining = false;          // a worker task owns the chain
  bool request_ended = false;
  bool concluded = false;
  std::function<void(bool)> done;
};

Download::~Download() {
  if (!pipe_) return;
  // The chain is the worker's until it concluded.
  request_->abort();
  std::unique_lock<std::mutex> lock(pipe_->mutex);
  pipe_->concluded_signal.wait(lock, [this] { return pipe_->concluded; });
}

void Download::install_progress(ProgressCallback progress) {
  const bool limited = maximum_body_size_ != UINT64_MAX;
  if (progress || limited) {
    request_->mProgressCallback = [this, progress = std::move(progress)](std::uint64_t received,
                                                                         std::uint64_t expected) {
      if (body_too_large_) return;
      const bool announced_too_large = expected != UINT64_MAX && expected > maximum_body_size_;
      if (announced_too_large || received > maximum_body_size_) {
        body_too_large_ = true;
        request_->abort();
        return;
      }
      if (progress) progress(static_cast<double>(received * 100) / static_cast<double>(expected));
    };
  }
  request_->mMaximumBodySize = maximum_body_size_;
}

bool Download::operator()(ProgressCallback progress) {
  install_progress(std::move(progress));
  request_->send();
  return conclude();
}

bool Download::conclude() {
  if (body_too_large_ || request_->mBodyTooLarge) {
    error_text_ = "The response is larger than " + std::to_string(maximum_body_size_) + " bytes";
    failure_category_ = velkor::failure_category::size;
    std::cerr << "The response of " + redact_url(request_->mUrl) + " is larger than " +
                     std::to_string(maximum_body_size_) + " bytes.\n"
              << std::flush;
  } else if (request_->mState == RequestState::Done && request_->mStatusCode <= 399) {
    if (head_->finish()) return true;
    error_text_ = "The downloaded data did not pass its checks";
    failure_category_ = velkor::failure_category::integrity;
    return false;
  } else {
    error_text_ = request_->error_text();
    failure_category_ = request_->mFailureCategory;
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
  pipe_->done = std::move(done);
  install_progress(std::move(progress));
  request_->setEngine(engine);
  request_->mOwnConnection =
      maximum_body_size_ != UINT64_MAX && maximum_body_size_ > kOwnConnectionAbove;
  // On the network thread: a copy into the queue, so the chain's work
  // happens on a worker.
  request_->setDataSink([this](const char* data, std::size_t size) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(pipe_->mutex);
      if (pipe_->queued_bytes >= kQueueLimit) {
        pipe_->waiting_for_room = true;
        return false;
      }
      pipe_->chunks.emplace_back(data, size);
      pipe_->queued_bytes += size;
      schedule = !pipe_->draining && pipe_->queued_bytes >= kDrainAt;
      if (schedule) pipe_->draining = true;
    }
    if (schedule) engine_->post([this] { drain(); });
    return true;
  });
  request_->start([this] {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(pipe_->mutex);
      pipe_->request_ended = true;
      schedule = !pipe_->draining;
      pipe_->draining = true;
    }
    if (schedule) engine_->post([this] { drain(); });
  });
}

// One worker at a time (`draining`), so the chain sees its chunks in order
// and never two writes at once.
void Download::drain() {
  for (;;) {
    std::string chunk;
    bool resume = false;
    {
      std::lock_guard<std::mutex> lock(pipe_->mutex);
      if (pipe_->chunks.empty()) {
        if (!pipe_->request_ended) {
          pipe_->draining = false;
          return;
        }
        break;
      }
      chunk = std::move(pipe_->chunks.front());
      pipe_->chunks.pop_front();
      pipe_->queued_bytes -= chunk.size();
      // Half the queue at once: resuming for each chunk taken would let one
      // chunk in per pause, and libcurl copies what it holds on every round.
      resume = pipe_->waiting_for_room && pipe_->queued_bytes <= kQueueLimit / 2;
      if (resume) pipe_->waiting_for_room = false;
    }
    if (resume) request_->resume();
    stream_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const bool ok = conclude();
  std::function<void(bool)> done;
  {
    std::lock_guard<std::mutex> lock(pipe_->mutex);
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
  std::unique_ptr<Download> download =
      make_download(std::move(url), sha1,
                    makeSaveToBuffer(std::move(buffer), kMaximumManifestSize));
  download->setMaximumBodySize(kMaximumManifestSize);
  return download;
}

}  // namespace velkor::net
