#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "failure/failure.h"
#include "net/curl_request_glue.h"
#include "net/request_state.h"

namespace velkor::net {

class HTTPRequestInternal;
class TransferEngine;

// Sent as "GET", "POST", "PUT", "DELETE"; any other value is sent as "None".
enum class RequestMethod : std::int32_t { GET = 0, POST = 1, PUT = 2, DELETE = 3 };

// One HTTPS request to one URL. send() blocks until the request has finished,
// failed or been aborted, streaming the response body chunk by chunk into the
// output stream; the caller then reads state() and statusCode(). start() does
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
  void setProgressCallback(ProgressCallback callback) { mProgressCallback = std::move(callback); }

  // Sent as they are set before send(); the body only when not empty.
  void setMethod(RequestMethod method) { mMethod = method; }
  void setBody(std::string body) { mBody = std::move(body); }
  void setContentType(std::string content_type) { mContentType = std::move(content_type); }
  void setCookie(const std::string& name, const std::string& value) { mCookies[name] = value; }
  // A response that announces a longer body fails the attempt as soon as its
  // headers arrive, and bodyTooLarge() tells why.
  void setMaximumBodySize(std::uint64_t size) { mMaximumBodySize = size; }
  // The tries are those of a download, which never sees a body byte twice.
  // Only what HTTP says may be retried is: a transport failure (reset,
  // closed, GOAWAY or a refused stream, a TLS or framing error, a time-out
  // before any response), or a status 429, 502, 503 or 504, whose body is
  // then dropped, after a short backoff or the response's Retry-After (at
  // most 30 s). A body partly delivered resumes with a Range request tied to
  // the first response's validator, or is not retried; a resumed body's
  // progress counts from its first byte. A minimum-rate failure, a body over
  // the limit, a refused or changed resumption and any other status end the
  // request.
  void setHttpRetries(bool http_retries) { mHttpRetries = http_retries; }
  // False when the request has another host to go to: a host that cannot be
  // connected to is then not asked again.
  void setRetryUnreachable(bool retry) { mRetryUnreachable = retry; }
  // With `own` set, send() on an engine that has no network thread at work
  // starts none: the calling thread runs the transfer itself, and the
  // stream, the sink and the callbacks are called on it. A lone request then
  // costs no thread start and its TLS work runs where its data is already in
  // the caches. Should another thread submit a transfer meanwhile, the work
  // moves to a network thread as usual.
  void setRunOnCallingThread(bool own) { mRunOnCallingThread = own; }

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
  // For the data sink, on the network thread: whether this attempt's
  // response comes over HTTP/2, where a transfer that pauses may hold the
  // other streams of its connection.
  bool multiplexed() const;

  const std::string& url() const { return mUrl; }
  // What the attempts came to, from any thread. The status code stays −100
  // unless a response finished loading.
  RequestState state() const;
  std::int32_t statusCode() const;
  // The status of the last attempt's response, also of one the caller
  // aborted (a body past its limit); −100 when no response came.
  std::int32_t responseStatus() const;
  // Attempts started; never reset.
  std::int32_t triesMade() const;
  bool bodyTooLarge() const;
  // Why the last attempt failed: libcurl's error text ("Could not resolve
  // host: ..."), "HTTP status 404" or "Aborted"; empty when it succeeded with
  // a status below 400 or before any attempt. Every failed attempt also
  // writes one standard-error line with the URL (credentials hidden), this
  // text and the attempt count.
  std::string error_text() const;
  // What kind of failure error_text() describes.
  velkor::failure_category failureCategory() const;
  // Where the body goes when no output stream is set.
  std::stringstream& defaultOutput() { return mDefaultOutput; }

  // "a=1; b=2;" for the cookies a → 1 and b → 2; empty without cookies.
  std::string getCookieDataAsString() const;

 private:
  friend class HTTPRequestInternal;

  const std::string mUrl;
  std::string mBody;
  std::string mContentType = "text/plain";
  RequestMethod mMethod = RequestMethod::GET;
  std::stringstream mDefaultOutput;
  std::ostream* mOutputStream;
  std::map<std::string, std::string> mCookies;
  ProgressCallback mProgressCallback;
  DataSink mDataSink;
  std::int32_t mNumberOfTries = 1;
  std::uint64_t mMaximumBodySize = UINT64_MAX;
  bool mHttpRetries = false;
  bool mRetryUnreachable = true;
  bool mRunOnCallingThread = false;
  // Last: the running attempt goes first, as it may still use the above.
  std::unique_ptr<HTTPRequestInternal> mInternal;
};

// Drives the request's attempts through its glue and hands the glue's
// deliveries to the request's sink, stream and callback. Owned by its
// HTTPRequest.
class HTTPRequestInternal final : public ResponseReceiver {
 public:
  HTTPRequestInternal(HTTPRequest& request, std::uint32_t time_out_ms);
  ~HTTPRequestInternal();
  HTTPRequestInternal(const HTTPRequestInternal&) = delete;
  HTTPRequestInternal& operator=(const HTTPRequestInternal&) = delete;

  // Prepares the request's headers, method and body, then runs the attempts.
  void send();
  void start(std::function<void()> on_end);
  // The headers, method, body and tries of mOwner, into the glue's request.
  void prepare();

  bool receiveData(const char* data, std::size_t size) override;
  void receiveProgress(std::uint64_t received, std::uint64_t expected) override;

  HTTPRequest& mOwner;
  std::uint32_t mTimeOut;
  std::unique_ptr<CurlRequestGlue> mGlue;
};

}  // namespace velkor::net
