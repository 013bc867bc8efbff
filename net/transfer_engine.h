#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velkor::net {

namespace detail {
struct Transfer;
}

// The machinery every request runs on: one libcurl multi handle driven by
// one network thread of the engine's own, open connections, TLS sessions and
// DNS answers kept between transfers, HTTP/2 streams multiplexed on one
// connection when the server offers it; and a pool of workers (one per core,
// at least 2 and at most 16) for the work that must not hold the network
// thread, such as decoding and writing.
//
// Transfers at once follow the link: at most kConnectionsPerHost until a
// response comes over HTTP/2, then up to `max_transfers` (at most
// kMaxStreams) as streams of the multiplexed connections; back to the
// connection count when a transfer comes over HTTP/1.1 again. What the
// downloads hold in memory is bounded by one budget of the engine
// (reserve_buffer()), not by the count.
//
// An update run makes one engine and runs all its downloads on it; requests
// made without one share the process's engine. All member functions may be
// called from any thread. The destructor aborts what still runs and waits
// for the threads; the owner of a transfer must have seen it end before.
class TransferEngine {
 public:
  explicit TransferEngine(std::size_t max_transfers);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // The process's engine, for requests given none; made again in a forked
  // child, which must not use its parent's connections. Never destroyed,
  // but its network thread ends after two seconds without work, so that
  // none of ours touches a connection while the process exits.
  static TransferEngine& shared();

  // Connections to one host, and so transfers at once over HTTP/1.1.
  static constexpr std::size_t kConnectionsPerHost = 8;
  // Streams in flight over HTTP/2 (the usual servers' own default limit).
  static constexpr std::size_t kMaxStreams = 128;
  // Bytes the downloads of one engine may hold in memory between the network
  // thread and their chains, all of them together.
  static constexpr std::size_t kBufferBudget = 8u << 20;

  // The most transfers at once, whatever the link.
  std::size_t max_transfers() const;

  // Takes `bytes` of the buffer budget; false (taking nothing) when that
  // would pass it. release_buffer() gives them back. Any thread.
  bool reserve_buffer(std::size_t bytes);
  void release_buffer(std::size_t bytes);
  // The most the budget has had taken at once, for tests and benchmarks.
  std::size_t buffer_peak() const;

  // Runs `task` on a worker; workers start on demand, up to the pool's
  // size, and stay for the engine's life. Tasks run in order of posting,
  // several at once; one that throws is dropped. What the transfers'
  // callbacks post on the network thread is handed over at the end of its
  // round, after the requests of that round have gone out.
  void post(std::function<void()> task);

  // For the request layer: hands a configured transfer to the network
  // thread, which starts it when a slot is free and reports its end to its
  // owner. The id names it to cancel() and resume(); an id whose transfer
  // has ended is ignored, so a late call is harmless.
  std::uint64_t submit(detail::Transfer* transfer);
  // The same for a caller that waits for the transfer's end. When the engine
  // has no network thread at work, none is started and `drive` comes back
  // true: the caller must then call drive().
  std::uint64_t submit(detail::Transfer* transfer, bool& drive);
  // Does the network thread's work on the calling thread (whose callbacks
  // then run there) until `done`, looked at after each round, holds; or
  // until another thread submits a transfer, which is not run on this one:
  // from then on, as whatever is left when `done` holds, the work goes on on
  // a network thread. Returns whether `done` held.
  bool drive(const std::function<bool()>& done);
  // Ends the transfer as aborted at the network thread's next step.
  void cancel(std::uint64_t id);
  // Lets a transfer that paused itself deliver again.
  void resume(std::uint64_t id);
  // The libcurl share (CURLSH*) of the engine's transfers.
  void* share_handle() const;

 private:
  // With `idle_exit` set, the network thread ends after that long without
  // work, and submit() starts it again.
  TransferEngine(std::size_t max_transfers, std::chrono::milliseconds idle_exit);

  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace velkor::net
