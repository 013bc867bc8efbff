#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "failure/failure.h"

namespace velkor::net {

class CurlRequestGlue;
class HTTPRequestInternal;
class TransferEngine;

// Sent as "GET", "POST", "PUT", "DELETE"; any other value is sent as "None".
enum class RequestMethod : std::int32_t { GET = 0, POST = 1, PUT = 2, DELETE = 3 };

enum class RequestState : std::int32_t {
  NotStarted = 0,
  InProgress = 1,
  Done = 2,     // the response finished loading, whatever its status code
  Aborted = 3,  // abort() cancelled a running attempt
  Failed = 4,   // transport error, time-out, refused URL or certificate
};

// Writes the state's name, for diagnostics.
std::ostream& operator<<(std::ostream& out, RequestState state);

// One HTTPS request to one URL. send() blocks until the request has finished,
// failed or been aborted, streaming the response body chunk by chunk into the
// output stream; the caller then reads mState and mStatusCode. start() does
// the same without blocking. Only https URLs are fetched, redirects may only
// lead to https, and the peer's certificate and host name are always verified
// (CURL_CA_BUNDLE or SSL_CERT_FILE name an extra trusted authority). Every
// attempt also obeys the minimum rate of transferLimits().
//
// The attempts run on a TransferEngine (the process's unless setEngine()
// names one): body bytes and progress reports arrive on its network thread,
// one at a time and in order, while the calling thread is blocked in send(),
// so the stream, the sink and the callback need no locking of their own but
// must accept that thread. abort() and resume() may be called from any
// thread. Bytes delivered by a failed attempt stay in the stream; a retry
// delivers the body again from its first byte. A request is sent once.
class HTTPRequest {
 public:
  using RequestMethod = net::RequestMethod;
  using RequestState = net::RequestState;
  // Takes each chunk in place of the output stream; false refuses it for now:
  // the transfer pauses, and the chunk comes again after resume().
  using DataSink = std::function<bool(const char* data, std::size_t size)>;
  // (received bytes, expected bytes); expected is 2^64 − 1 when the response
  // announces no length. Not called for a response that announces length 0.
  using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

  explicit HTTPRequest(const std::string& url);
  ~HTTPRequest();
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  void setNumberOfDownloadTries(int tries);
  // Idle time-out of each attempt, also bounding the connection set-up.
  void setTimeOut(unsigned int ms);
  // Bounds the whole of send(), every attempt included; a request past it
  // fails and is not retried. No deadline by default.
  void setDeadline(std::chrono::milliseconds deadline);
  // The caller keeps ownership; `output` must outlive send().
  void setOutputStream(std::ostream& output);

  // Runs the request on `engine`, which must outlive it.
  void setEngine(TransferEngine& engine);
  void setDataSink(DataSink sink) { mDataSink = std::move(sink); }

  void send();
  // Starts the attempts and returns; `on_end` runs once when the request has
  // ended (as send() would return), on the engine's network thread. The
  // request must then outlive that call; destroying it earlier aborts it and
  // waits.
  void start(std::function<void()> on_end);
  // Cancels the running attempt, which ends Aborted and is not retried. No
  // effect when the request is not running.
  void abort();
  // Lets a transfer whose sink refused a chunk go on.
  void resume();

  // Why the last attempt failed: libcurl's error text ("Could not resolve
  // host: ..."), "HTTP status 404" or "Aborted"; empty when it succeeded with
  // a status below 400 or before any attempt. Every failed attempt also
  // writes one standard-error line with the URL (credentials hidden), this
  // text and the attempt count.
  const std::string& error_text() const { return mErrorText; }

  // "a=1; b=2;" for the cookies a → 1 and b → 2; empty without cookies.
  std::string getCookieDataAsString() const;

  // Set by the caller before send().
  std::string mUrl;
  std::string mBody;  // sent only when not empty
  std::string mContentType = "text/plain";
  RequestMethod mMethod = RequestMethod::GET;
  // Read by the caller after send(). The status code stays −100 unless a
  // response finished loading.
  std::int32_t mStatusCode = -100;
  RequestState mState = RequestState::NotStarted;
  // The status of the last attempt's response, also of one the caller
  // aborted (a body past its limit); −100 when no response came.
  std::int32_t mResponseStatus = -100;

  std::stringstream mDefaultOutput;
  std::ostream* mOutputStream;
  // Attempts started; never reset.
  std::int32_t mTriesMade = 0;
  std::unique_ptr<HTTPRequestInternal> mInternal;
  std::map<std::string, std::string> mCookies;
  ProgressCallback mProgressCallback;
  DataSink mDataSink;
  std::int32_t mNumberOfTries = 1;
  // Set by the caller: a response that announces a longer body fails the
  // attempt as soon as its headers arrive, and mBodyTooLarge tells why.
  std::uint64_t mMaximumBodySize = UINT64_MAX;
  bool mBodyTooLarge = false;
  // Set by the caller: the tries are those of a download, which never sees a
  // body byte twice. Only what HTTP says may be retried is: a transport
  // failure (reset, closed, GOAWAY or a refused stream, a TLS or framing
  // error, a time-out before any response), or a status 429, 502, 503 or 504,
  // whose body is then dropped, after a short backoff or the response's
  // Retry-After (at most 30 s). A body partly delivered resumes with a Range
  // request tied to the first response's validator, or is not retried; a
  // resumed body's progress counts from its first byte. A minimum-rate
  // failure, a body over the limit, a refused or changed resumption and any
  // other status end the request.
  bool mHttpRetries = false;
  // Set by the caller to false when the request has another host to go to:
  // a host that cannot be connected to is then not asked again.
  bool mRetryUnreachable = true;
  std::string mErrorText;
  // What kind of failure mErrorText describes.
  velkor::failure_category mFailureCategory = velkor::failure_category::connection;
};

// The waiting part of a request: the mutex and condition variable on which
// send() sleeps until the running attempt has ended, and the delegate that
// drives the transfers. Owned by its HTTPRequest.
class HTTPRequestInternal {
 public:
  HTTPRequestInternal(HTTPRequest& request, std::uint32_t time_out_ms);
  ~HTTPRequestInternal();
  HTTPRequestInternal(const HTTPRequestInternal&) = delete;
  HTTPRequestInternal& operator=(const HTTPRequestInternal&) = delete;

  // Prepares the request's headers, method and body, then runs the attempts.
  void send();
  void start(std::function<void()> on_end);
  // The headers, method and body of mOwner, into the glue's request.
  void prepare();

  // Guards the end of an attempt and the state it ended in.
  std::mutex mMutex;
  std::condition_variable mCondition;
  HTTPRequest& mOwner;
  std::uint32_t mTimeOut;
  std::unique_ptr<CurlRequestGlue> mGlue;
};

}  // namespace velkor::net
