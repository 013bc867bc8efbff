#include "net/curl_request_glue.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <iostream>
#include <limits>
#include <mutex>

#include "net/curl_transfer.h"
#include "net/http_request.h"
#include "net/transfer_engine.h"
#include "net/transfer_limits.h"
#include "net/url_redaction.h"

namespace velkor::net {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's own words where it left any, else the code's generic text.
std::string ErrorText(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && error_buffer[0] != '\0') {
    std::string text = error_buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

// The kind of a failed transfer, for the player's remedy.
velkor::failure_category CategoryOf(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return velkor::failure_category::certificate;
    case CURLE_OPERATION_TIMEDOUT:
      return velkor::failure_category::time_limit;
    case CURLE_FILESIZE_EXCEEDED:
      return velkor::failure_category::size;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return velkor::failure_category::configuration;
    default:
      return velkor::failure_category::connection;
  }
}

// An extra trusted authority, read the way the curl tool reads it.
void ApplyTrustFromEnvironment(CURL* easy) {
  const char* bundle = std::getenv("CURL_CA_BUNDLE");
  if (bundle != nullptr && *bundle != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    return;
  }
  const char* folder = std::getenv("SSL_CERT_DIR");
  if (folder != nullptr && *folder != '\0') curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, file);
}

}  // namespace

void PreparedRequest::addValue(const std::string& value, const std::string& field) {
  for (auto& header : headers) {
    if (header.first == field) {
      header.second += "," + value;
      return;
    }
  }
  headers.emplace_back(field, value);
}

void PreparedRequest::setValue(const std::string& value, const std::string& field) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& header) { return header.first == field; }),
                headers.end());
  headers.emplace_back(field, value);
}

// One attempt: its easy handle, run by the engine's network thread.
struct CurlRequestGlue::Connection final : detail::Transfer {
  explicit Connection(CurlRequestGlue& owner) : glue(owner) { easy = curl_easy_init(); }
  ~Connection() override {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  bool Configure(TransferEngine& engine);
  void Respond();
  void transferEnded(CURLcode result, const char* reason) override {
    // The glue may delete this connection; nothing here runs after.
    glue.attemptEnded(this, result, reason);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t dl_now, curl_off_t, curl_off_t ul_now);

  CurlRequestGlue& glue;
  curl_slist* header_list = nullptr;
  std::atomic<bool> cancelled{false};

  // The network thread's.
  bool responded = false;
  curl_off_t last_downloaded = 0;
  curl_off_t last_uploaded = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

bool CurlRequestGlue::Connection::Configure(TransferEngine& engine) {
  if (easy == nullptr) return false;
  const PreparedRequest& request = glue.mRequest;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // The manifests are the root of trust for what gets installed: nothing may
  // travel in the clear, not even after a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  ApplyTrustFromEnvironment(easy);
  if (engine.share_handle() != nullptr)
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(engine.share_handle()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  if (request.own_connection) {
    // A paused HTTP/2 stream goes on receiving into libcurl's memory up to
    // its window (32 MiB); on a connection of its own, TCP holds the sender
    // back instead. Never reused, so no later transfer finds unread data.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // Once a host has an HTTP/2 connection, libcurl 7.88 offers every busy
    // connection to it for multiplexing, HTTP/1.1 ones included, and the
    // responses of the two transfers cross. Connections made with other TLS
    // options are never shared: a stated minimum (the version libcurl
    // accepts anyway) keeps these apart from the multiplexed ones.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  } else {
    // Many small files to one host: one connection carries them all when
    // the server speaks HTTP/2, so a new transfer waits for it rather than
    // opening another.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }

  for (const auto& [field, value] : request.headers) {
    if (value.empty()) continue;  // an empty Cookie says nothing
    header_list = curl_slist_append(header_list, (field + ": " + value).c_str());
  }
  if (!request.body.empty()) {
    // Send the body at once instead of waiting for a "100 Continue".
    header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  if (request.timeout_seconds > 0) {
    idle_limit = std::chrono::milliseconds(std::lround(request.timeout_seconds * 1000.0));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle_limit.count()));
  }

  const TransferLimits limits = transferLimits();
  // libcurl judges the rate over a window of whole seconds: the byte count
  // becomes a rate, rounded up so that the limit is never looser.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.minimum_rate_seconds));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                   static_cast<long>(std::min<std::uint64_t>(
                       (limits.minimum_rate_bytes + limits.minimum_rate_seconds - 1) /
                           limits.minimum_rate_seconds,
                       std::numeric_limits<long>::max())));
  if (glue.mDeadline) {
    // Rounded up, so that an attempt ended by the deadline ends at or after it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*glue.mDeadline - Clock::now());
    if (left.count() <= 0) {
      std::snprintf(error_buffer, sizeof error_buffer, "The deadline of %lld ms has passed",
                    static_cast<long long>(request.deadline.count()));
      return false;
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  if (request.maximum_body_size != UINT64_MAX) {
    // Refuses an announced length at once; a body without one is bounded by
    // whoever reads it.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         request.maximum_body_size, std::numeric_limits<curl_off_t>::max())));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Connection::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Connection::OnData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Connection::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  return true;
}

void CurlRequestGlue::Connection::Respond() {
  responded = true;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  glue.didReceiveResponse(static_cast<std::int32_t>(status), length < 0 ? -1 : length);
}

size_t CurlRequestGlue::Connection::OnHeader(char*, size_t size, size_t count, void* self) {
  static_cast<Connection*>(self)->last_activity = Clock::now();
  return size * count;
}

size_t CurlRequestGlue::Connection::OnData(char* data, size_t size, size_t count, void* self) {
  auto* connection = static_cast<Connection*>(self);
  connection->last_activity = Clock::now();
  if (connection->cancelled) return 0;
  // libcurl delivers only the final response's body, after any redirect, so
  // the response is known once its first bytes arrive.
  if (!connection->responded) connection->Respond();
  try {
    if (!connection->glue.didReceiveData(data, size * count)) {
      // libcurl keeps the chunk and offers it again after resume().
      connection->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  } catch (...) {
    // An exception must not cross libcurl; the attempt fails instead.
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

int CurlRequestGlue::Connection::OnProgress(void* self, curl_off_t, curl_off_t dl_now, curl_off_t,
                                            curl_off_t ul_now) {
  auto* connection = static_cast<Connection*>(self);
  if (dl_now != connection->last_downloaded || ul_now != connection->last_uploaded) {
    connection->last_downloaded = dl_now;
    connection->last_uploaded = ul_now;
    connection->last_activity = Clock::now();
  }
  return connection->cancelled ? 1 : 0;
}

CurlRequestGlue::CurlRequestGlue(const std::string& url, HTTPRequestInternal& parent)
    : mParentRequest(parent) {
  mRequest.url = url;
  mRequest.timeout_seconds = 10.0f;
  mRequest.addValue("utf-8", "Charset");
  mRequest.addValue("Tolvarine/Linux", "User-Agent");
}

CurlRequestGlue::~CurlRequestGlue() {
  std::unique_lock<std::mutex> lock(mParentRequest.mMutex);
  if (!mStarted || mEnded) return;
  lock.unlock();
  abort();
  lock.lock();
  mParentRequest.mCondition.wait(lock, [this] { return mEnded; });
}

void CurlRequestGlue::setTimeout(std::uint32_t ms) {
  mRequest.timeout_seconds = static_cast<float>(ms) / 1000.0f;
}

void CurlRequestGlue::start(std::function<void()> on_end) {
  HTTPRequest& request = mParentRequest.mOwner;
  if (mEngine == nullptr) mEngine = &TransferEngine::shared();
  {
    std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
    mStarted = true;
    if (request.mNumberOfTries <= 0) {
      mEnded = true;
    } else {
      mOnEnd = std::move(on_end);
    }
  }
  if (request.mNumberOfTries <= 0) {
    if (on_end) on_end();
    return;
  }
  mDeadline.reset();
  if (mRequest.deadline.count() > 0) mDeadline = Clock::now() + mRequest.deadline;
  startAttempt();
}

void CurlRequestGlue::send() {
  start(nullptr);
  std::unique_lock<std::mutex> lock(mParentRequest.mMutex);
  mParentRequest.mCondition.wait(lock, [this] { return mEnded; });
}

void CurlRequestGlue::startAttempt() {
  HTTPRequest& request = mParentRequest.mOwner;
  auto attempt = std::make_unique<Connection>(*this);
  Connection* connection = attempt.get();
  const bool configured = connection->Configure(*mEngine);
  {
    std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
    mTotalReadBytes = 0;
    ++request.mTriesMade;
    mRestConnection = std::move(attempt);
    // An abort between two attempts ends the request before the next.
    if (configured && request.mState != RequestState::Aborted) {
      mTransferId = mEngine->submit(connection);
      return;
    }
  }
  attemptEnded(connection, configured ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT, nullptr);
}

void CurlRequestGlue::attemptEnded(Connection* connection, int curl_code, const char* reason) {
  HTTPRequest& request = mParentRequest.mOwner;
  const CURLcode result = static_cast<CURLcode>(curl_code);
  if (result == CURLE_OK && !connection->responded) connection->Respond();
  std::string transport_error;
  if (result != CURLE_OK) {
    transport_error = reason != nullptr ? std::string(reason)
                      : result == CURLE_FAILED_INIT && connection->error_buffer[0] == '\0'
                          ? std::string("The request could not be set up")
                          : ErrorText(result, connection->error_buffer);
  }
  std::unique_ptr<Connection> finished;
  std::function<void()> on_end;
  bool retry = false;
  {
    std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
    finished = std::move(mRestConnection);
    mTransferId = 0;
    if (request.mState != RequestState::Aborted) {
      // An error page longer than the file is the error status, not a size.
      long response_code = 0;
      if (result == CURLE_FILESIZE_EXCEEDED)
        curl_easy_getinfo(connection->easy, CURLINFO_RESPONSE_CODE, &response_code);
      if (result == CURLE_FILESIZE_EXCEEDED && response_code < 400) request.mBodyTooLarge = true;
      if (result == CURLE_OK || response_code >= 400) {
        if (result != CURLE_OK) mStatusCode = static_cast<std::int32_t>(response_code);
        request.mStatusCode = mStatusCode;
        request.mState = RequestState::Done;
      } else {
        request.mState = RequestState::Failed;
      }
    }
    ReportAttempt(request, request.mState, transport_error, CategoryOf(result));
    retry = request.mState == RequestState::Failed && request.mTriesMade < request.mNumberOfTries;
    // libcurl's timers may fire a little early; an attempt of a few
    // milliseconds would only fail again.
    if (retry && mDeadline && *mDeadline - Clock::now() < std::chrono::milliseconds(20))
      retry = false;
    if (retry) {
      request.mState = RequestState::InProgress;
    } else {
      on_end = std::move(mOnEnd);
      mEnded = true;
      mParentRequest.mCondition.notify_all();
    }
  }
  finished.reset();
  // Past the end, the request may already be gone: only locals from here.
  if (retry) {
    startAttempt();
  } else if (on_end) {
    on_end();
  }
}

void CurlRequestGlue::ReportAttempt(HTTPRequest& request, RequestState ended_in,
                                    const std::string& transport_error,
                                    velkor::failure_category transport_category) {
  if (ended_in == RequestState::Done && request.mStatusCode < 400) {
    request.mErrorText.clear();
    return;
  }
  if (ended_in == RequestState::Aborted) {
    request.mErrorText = "Aborted";
    return;
  }
  request.mErrorText = ended_in == RequestState::Done
                           ? "HTTP status " + std::to_string(request.mStatusCode)
                           : transport_error;
  request.mFailureCategory =
      ended_in == RequestState::Done ? velkor::failure_category::http_status : transport_category;
  // One line per failed attempt, so a retry that later succeeds still shows
  // what the link did.
  std::cerr << "Request of " + redact_url(request.mUrl) + " failed (attempt " +
                   std::to_string(request.mTriesMade) + " of " +
                   std::to_string(request.mNumberOfTries) + "): " + request.mErrorText + "\n"
            << std::flush;
}

void CurlRequestGlue::abort() {
  std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
  // Once the request has ended on its own, its outcome stands.
  if (!mStarted || mEnded) return;
  mParentRequest.mOwner.mState = RequestState::Aborted;
  if (mRestConnection) {
    mRestConnection->cancelled = true;
    if (mTransferId != 0) mEngine->cancel(mTransferId);
  }
}

void CurlRequestGlue::resume() {
  std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
  if (mTransferId != 0) mEngine->resume(mTransferId);
}

void CurlRequestGlue::didReceiveResponse(std::int32_t status_code, std::int64_t expected_length) {
  mStatusCode = status_code;
  mResponseSize = expected_length;
}

bool CurlRequestGlue::didReceiveData(const char* data, std::size_t size) {
  HTTPRequest& request = mParentRequest.mOwner;
  if (request.mDataSink) {
    if (!request.mDataSink(data, size)) return false;
  } else {
    try {
      request.mOutputStream->write(data, static_cast<std::streamsize>(size));
    } catch (const std::ios_base::failure&) {
      // A stream that throws on failure has failed all the same; like any
      // failed stream it drops the rest, and the request goes on.
    }
  }
  if (mResponseSize == 0) return true;
  mTotalReadBytes += static_cast<std::int64_t>(size);
  if (request.mProgressCallback)
    request.mProgressCallback(static_cast<std::uint64_t>(mTotalReadBytes),
                              static_cast<std::uint64_t>(mResponseSize));
  return true;
}

}  // namespace velkor::net
