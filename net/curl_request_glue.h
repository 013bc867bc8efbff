#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure/failure.h"
#include "net/request_state.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::net {

class TransferEngine;

// What one attempt sends: the URL as given, the method name, the headers in
// the order they were first added, the body and the idle time-out.
struct PreparedRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  float timeout_seconds = 10.0f;
  std::uint64_t maximum_body_size = UINT64_MAX;
  // Request headers of this attempt only (a resumption's Range), after the
  // others.
  std::vector<std::string> attempt_headers;
  // The end of the whole request, every attempt included; none when zero.
  std::chrono::milliseconds deadline{0};
  // Attempts at most; none when zero or less.
  std::int32_t tries = 1;
  // Retries only as HTTP allows them, resuming a partly delivered body.
  bool http_retries = false;
  // A host that could not be connected to may be asked again.
  bool retry_unreachable = true;
  // send() may run the attempts on its own thread while the engine has no
  // other work.
  bool on_calling_thread = false;

  // Appends to an existing value of the same header, separated by ",".
  void addValue(const std::string& value, const std::string& field);
  // Replaces every earlier value of the header.
  void setValue(const std::string& value, const std::string& field);
};

// What the attempts of a request came to.
struct RequestOutcome {
  RequestState state = RequestState::NotStarted;
  // Of a response that finished loading; −100 until one did.
  std::int32_t status_code = -100;
  // Of the last attempt's response, also of one cut short; −100: none came.
  std::int32_t response_status = -100;
  std::int32_t tries_made = 0;
  bool body_too_large = false;
  std::string error_text;
  velkor::failure_category failure_category = velkor::failure_category::connection;
};

// Where the glue hands a response's body and progress, on the network
// thread, one call at a time.
class ResponseReceiver {
 public:
  // False refuses the chunk for now: the transfer pauses, and the chunk
  // comes again after resume().
  virtual bool receiveData(const char* data, std::size_t size) = 0;
  virtual void receiveProgress(std::uint64_t received, std::uint64_t expected) = 0;

 protected:
  ~ResponseReceiver() = default;
};

// Drives the attempts of one HTTPRequest over libcurl on a TransferEngine
// (the process's unless the request names one). The engine's network thread
// delivers each attempt's response, data and end events in that order and
// starts a retry itself, so a request costs no thread of its own. Its mutex
// guards what the caller, abort() and the network thread share: the running
// attempt and the outcome.
class CurlRequestGlue {
 public:
  // `receiver` must outlive the glue.
  CurlRequestGlue(const std::string& url, ResponseReceiver& receiver);
  // Aborts an attempt still running and waits for its end.
  ~CurlRequestGlue();
  CurlRequestGlue(const CurlRequestGlue&) = delete;
  CurlRequestGlue& operator=(const CurlRequestGlue&) = delete;

  void setTimeout(std::uint32_t ms);
  void setEngine(TransferEngine& engine) { mEngine = &engine; }
  // Starts the attempts and returns; `on_end` runs once when the request has
  // ended, on the network thread (on the calling thread when no attempt is
  // made). After it the glue touches nothing of the request.
  void start(std::function<void()> on_end) VELKOR_EXCLUDES(mMutex);
  // start(), then waits for the end.
  void send() VELKOR_EXCLUDES(mMutex);
  // From any thread: ends the request as Aborted. A chunk being delivered
  // at that moment completes; nothing after it is delivered, no retry
  // follows, and send() returns once the network thread has let go.
  void abort() VELKOR_EXCLUDES(mMutex);
  // From any thread: lets an attempt whose data sink refused a chunk
  // deliver it again.
  void resume() VELKOR_EXCLUDES(mMutex);
  // A copy, from any thread.
  RequestOutcome outcome() const VELKOR_EXCLUDES(mMutex);
  // Whether the running attempt's response comes over HTTP/2, as a stream
  // of a connection other transfers may share; for the receiver, on the
  // network thread.
  bool multiplexed() const { return mMultiplexed; }

  // Set before start(); the network thread's while the request runs.
  PreparedRequest mRequest;

 private:
  struct Connection;

  void startAttempt(std::chrono::steady_clock::time_point not_before) VELKOR_EXCLUDES(mMutex);
  void attemptEnded(Connection* connection, int curl_code, const char* reason)
      VELKOR_EXCLUDES(mMutex);

  // Connection events, on the network thread. False when the response cannot
  // continue the body delivered so far: the attempt fails and ends the
  // request.
  bool didReceiveResponse(Connection& connection, std::int32_t status_code,
                          std::int64_t expected_length);
  // False when the data sink refused the chunk: the transfer pauses.
  bool didReceiveData(Connection& connection, const char* data, std::size_t size);
  // Whether the attempt that just ended may be followed by another under
  // HTTP's rules, and after how long.
  bool RetryFitsHttp(const Connection& connection, int curl_code,
                     std::chrono::milliseconds& delay) const;

  // Records why the attempt failed and writes its standard-error line.
  void ReportAttempt(const std::string& transport_error,
                     velkor::failure_category transport_category) VELKOR_REQUIRES(mMutex);

  mutable sync::Mutex mMutex;
  // Signalled when the request has ended.
  sync::CondVar mCondition;
  std::unique_ptr<Connection> mRestConnection VELKOR_GUARDED_BY(mMutex);
  std::uint64_t mTransferId VELKOR_GUARDED_BY(mMutex) = 0;
  bool mStarted VELKOR_GUARDED_BY(mMutex) = false;
  bool mEnded VELKOR_GUARDED_BY(mMutex) = false;
  std::function<void()> mOnEnd VELKOR_GUARDED_BY(mMutex);
  RequestOutcome mOutcome VELKOR_GUARDED_BY(mMutex);

  // The network thread's while an attempt runs.
  std::int32_t mStatusCode = 0;
  // The attempts started, as the network thread counts them.
  std::int32_t mTriesMade = 0;
  std::int64_t mTotalReadBytes = 0;
  std::int64_t mResponseSize = 0;
  bool mMultiplexed = false;

  // The network thread's, across the attempts of a request with HTTP
  // retries: the body bytes delivered so far, and what the first response
  // said of the whole body, to resume it.
  std::uint64_t mDelivered = 0;
  std::int64_t mBodyLength = -1;
  std::string mValidator;  // a strong ETag, else Last-Modified; empty: none

  // send()'s: its first attempt may run on the calling thread (mDriveWanted),
  // and does (mDrive) when the engine's network thread is not at work.
  bool mDriveWanted = false;
  bool mDrive = false;

  ResponseReceiver& mReceiver;
  TransferEngine* mEngine = nullptr;
  // When the running request must end, from its deadline.
  std::optional<std::chrono::steady_clock::time_point> mDeadline;
};

}  // namespace velkor::net
