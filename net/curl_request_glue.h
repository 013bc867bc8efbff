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

namespace velkor::net {

class HTTPRequest;
class HTTPRequestInternal;
class TransferEngine;
enum class RequestState : std::int32_t;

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

  // Appends to an existing value of the same header, separated by ",".
  void addValue(const std::string& value, const std::string& field);
  // Replaces every earlier value of the header.
  void setValue(const std::string& value, const std::string& field);
};

// Drives the attempts of one HTTPRequest over libcurl on a TransferEngine
// (the process's unless the request names one). The engine's network thread
// delivers each attempt's response, data and end events in that order and
// starts a retry itself, so a request costs no thread of its own. The
// owner's mutex guards the state that the caller, abort() and the network
// thread share.
class CurlRequestGlue {
 public:
  CurlRequestGlue(const std::string& url, HTTPRequestInternal& parent);
  // Aborts an attempt still running and waits for its end.
  ~CurlRequestGlue();
  CurlRequestGlue(const CurlRequestGlue&) = delete;
  CurlRequestGlue& operator=(const CurlRequestGlue&) = delete;

  void setTimeout(std::uint32_t ms);
  void setEngine(TransferEngine& engine) { mEngine = &engine; }
  // Starts the attempts and returns; `on_end` runs once when the request has
  // ended, on the network thread (on the calling thread when no attempt is
  // made). After it the glue touches nothing of the request.
  void start(std::function<void()> on_end);
  // start(), then waits for the end.
  void send();
  // From any thread: ends the request as Aborted. A chunk being delivered
  // at that moment completes; nothing after it is delivered, no retry
  // follows, and send() returns once the network thread has let go.
  void abort();
  // From any thread: lets an attempt whose data sink refused a chunk
  // deliver it again.
  void resume();

  PreparedRequest mRequest;

 private:
  struct Connection;

  void startAttempt(std::chrono::steady_clock::time_point not_before);
  void attemptEnded(Connection* connection, int curl_code, const char* reason);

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
  static void ReportAttempt(HTTPRequest& request, RequestState ended_in,
                            const std::string& transport_error,
                            velkor::failure_category transport_category);

  // Guarded by the owner's mutex.
  std::unique_ptr<Connection> mRestConnection;
  std::uint64_t mTransferId = 0;
  bool mStarted = false;
  bool mEnded = false;
  std::function<void()> mOnEnd;

  // The network thread's while an attempt runs.
  std::int32_t mStatusCode = 0;
  std::int64_t mTotalReadBytes = 0;
  std::int64_t mResponseSize = 0;

  // The network thread's, across the attempts of a request with HTTP
  // retries: the body bytes delivered so far, and what the first response
  // said of the whole body, to resume it.
  std::uint64_t mDelivered = 0;
  std::int64_t mBodyLength = -1;
  std::string mValidator;  // a strong ETag, else Last-Modified; empty: none

  HTTPRequestInternal& mParentRequest;
  TransferEngine* mEngine = nullptr;
  // When the running request must end, from its deadline.
  std::optional<std::chrono::steady_clock::time_point> mDeadline;
};

}  // namespace velkor::net
