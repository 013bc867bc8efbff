#include "net/curl_request_glue.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "net/curl_options.h"
#include "net/curl_transfer.h"
#include "net/transfer_engine.h"
#include "net/transfer_limits.h"
#include "net/url_redaction.h"

namespace velkor::net {
namespace {

using Clock = std::chrono::steady_clock;

// A download's retries: few, soon, and never longer than a service asks
// within reason.
constexpr std::chrono::milliseconds kBackoff(250);
constexpr std::chrono::milliseconds kLongestRetryAfter(30000);
// The body of a status that is retried is dropped, but not without end.
constexpr std::uint64_t kLargestDroppedBody = 64 << 10;

bool RetriedStatus(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// A header's value without the spaces around it, when `line` is that header.
bool HeaderValue(const char* line, std::size_t size, const char* name, std::string& value) {
  const std::size_t length = std::strlen(name);
  if (size <= length || line[length] != ':' || strncasecmp(line, name, length) != 0) return false;
  std::size_t begin = length + 1, end = size;
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  value.assign(line + begin, end - begin);
  return true;
}

// Digits only, as the whole text; false for anything else or an overflow.
bool ParseCount(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "bytes first-last/length" of a Content-Range.
bool ParseContentRange(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                       std::uint64_t& length) {
  if (text.compare(0, 6, "bytes ") != 0) return false;
  const std::size_t dash = text.find('-', 6), slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  return ParseCount(text.substr(6, dash - 6), first) &&
         ParseCount(text.substr(dash + 1, slash - dash - 1), last) &&
         ParseCount(text.substr(slash + 1), length) && first <= last && last < length;
}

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

// An extra trusted authority, read the way the curl tool reads it. The
// environment changes only just before an exec, so it may be read here, on
// any thread.
void ApplyTrustFromEnvironment(EasyOptions& options) {
  const char* bundle = std::getenv("CURL_CA_BUNDLE");  // NOLINT(concurrency-mt-unsafe)
  if (bundle != nullptr && *bundle != '\0') {
    VELKOR_CURL_SETOPT(options, CURLOPT_CAINFO, bundle);
    return;
  }
  const char* folder = std::getenv("SSL_CERT_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (folder != nullptr && *folder != '\0') VELKOR_CURL_SETOPT(options, CURLOPT_CAPATH, folder);
  const char* file = std::getenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
  if (file != nullptr && *file != '\0') VELKOR_CURL_SETOPT(options, CURLOPT_CAINFO, file);
}

// Nothing may travel in the clear, not even after a redirect: the manifests
// are the root of trust for what gets installed.
void RestrictToHttps(EasyOptions& options) {
#if LIBCURL_VERSION_NUM >= 0x075500
  VELKOR_CURL_SETOPT(options, CURLOPT_PROTOCOLS_STR, "https");
  VELKOR_CURL_SETOPT(options, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  VELKOR_CURL_SETOPT(options, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  VELKOR_CURL_SETOPT(options, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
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
  bool got_headers = false;
  // Of the latest response's headers (a redirect's are replaced).
  std::string etag, last_modified, content_range, retry_after;
  // The body of this attempt is dropped (a status that is retried), or its
  // first `skip` bytes are (a whole body sent to a Range request).
  bool discard = false;
  std::uint64_t skip = 0;
  std::uint64_t dropped = 0;
  // Why the response ends the request (it cannot continue the delivered
  // body, or its dropped body is too long); none when it does not.
  const char* refused = nullptr;
  curl_off_t last_downloaded = 0;
  curl_off_t last_uploaded = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

bool CurlRequestGlue::Connection::Configure(TransferEngine& engine) {
  if (easy == nullptr) return false;
  const PreparedRequest& request = glue.mRequest;
  // What makes the request what it is, the https-only rule and the
  // certificate checks first: an option libcurl refuses fails the attempt
  // before it connects. The tuning options after are only logged.
  EasyOptions options(easy);
  VELKOR_CURL_SETOPT(options, CURLOPT_URL, request.url.c_str());
  RestrictToHttps(options);
  VELKOR_CURL_SETOPT(options, CURLOPT_FOLLOWLOCATION, 1L);
  VELKOR_CURL_SETOPT(options, CURLOPT_MAXREDIRS, 16L);
  VELKOR_CURL_SETOPT(options, CURLOPT_SSL_VERIFYPEER, 1L);
  VELKOR_CURL_SETOPT(options, CURLOPT_SSL_VERIFYHOST, 2L);
  ApplyTrustFromEnvironment(options);
  VELKOR_CURL_SETOPT(options, CURLOPT_NOSIGNAL, 1L);
  VELKOR_CURL_SETOPT(options, CURLOPT_ERRORBUFFER, error_buffer);

  for (const auto& [field, value] : request.headers) {
    if (value.empty()) continue;  // an empty Cookie says nothing
    header_list = curl_slist_append(header_list, (field + ": " + value).c_str());
  }
  for (const std::string& line : request.attempt_headers)
    header_list = curl_slist_append(header_list, line.c_str());
  if (!request.body.empty()) {
    // Send the body at once instead of waiting for a "100 Continue".
    header_list = curl_slist_append(header_list, "Expect:");
    VELKOR_CURL_SETOPT(options, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    VELKOR_CURL_SETOPT(options, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      VELKOR_CURL_SETOPT(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    VELKOR_CURL_SETOPT(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    VELKOR_CURL_SETOPT(options, CURLOPT_POSTFIELDS, "");
  } else if (request.method != "GET") {
    VELKOR_CURL_SETOPT(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  VELKOR_CURL_SETOPT(options, CURLOPT_HTTPHEADER, header_list);

  if (request.timeout_seconds > 0) {
    idle_limit = std::chrono::milliseconds(std::lround(request.timeout_seconds * 1000.0));
    VELKOR_CURL_SETOPT(options, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle_limit.count()));
  }

  const TransferLimits limits = transferLimits();
  // libcurl judges the rate over a window of whole seconds: the byte count
  // becomes a rate, rounded up so that the limit is never looser.
  VELKOR_CURL_SETOPT(options, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(limits.minimum_rate_seconds));
  VELKOR_CURL_SETOPT(options, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::min<std::uint64_t>(
                         (limits.minimum_rate_bytes + limits.minimum_rate_seconds - 1) /
                             limits.minimum_rate_seconds,
                         std::numeric_limits<long>::max())));
  if (glue.mDeadline) {
    // Rounded up, so that an attempt ended by the deadline ends at or after it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*glue.mDeadline - Clock::now());
    if (left.count() <= 0) {
      // Fits: the text and a 64-bit number are far below CURL_ERROR_SIZE.
      (void)std::snprintf(error_buffer, sizeof error_buffer, "The deadline of %lld ms has passed",
                          static_cast<long long>(request.deadline.count()));
      return false;
    }
    VELKOR_CURL_SETOPT(options, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  if (request.maximum_body_size != UINT64_MAX) {
    // Refuses an announced length at once; a body without one is bounded by
    // whoever reads it.
    VELKOR_CURL_SETOPT(options, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(
                           request.maximum_body_size, std::numeric_limits<curl_off_t>::max())));
  }
  VELKOR_CURL_SETOPT(options, CURLOPT_HEADERFUNCTION, &Connection::OnHeader);
  VELKOR_CURL_SETOPT(options, CURLOPT_HEADERDATA, this);
  VELKOR_CURL_SETOPT(options, CURLOPT_WRITEFUNCTION, &Connection::OnData);
  VELKOR_CURL_SETOPT(options, CURLOPT_WRITEDATA, this);
  VELKOR_CURL_SETOPT(options, CURLOPT_NOPROGRESS, 0L);
  VELKOR_CURL_SETOPT(options, CURLOPT_XFERINFOFUNCTION, &Connection::OnProgress);
  VELKOR_CURL_SETOPT(options, CURLOPT_XFERINFODATA, this);
  if (!options.ok()) {
    // A longer refusal is cut to the buffer, which is all it needs to say.
    (void)std::snprintf(error_buffer, sizeof error_buffer, "%s", options.refusal().c_str());
    return false;
  }

  if (engine.share_handle() != nullptr)
    VELKOR_CURL_SETOPT(easy, CURLOPT_SHARE, static_cast<CURLSH*>(engine.share_handle()));
  // Many small files to one host: one connection carries them all when
  // the server speaks HTTP/2, so a new transfer waits for it rather than
  // opening another.
  VELKOR_CURL_SETOPT(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  VELKOR_CURL_SETOPT(easy, CURLOPT_PIPEWAIT, 1L);
  return true;
}

void CurlRequestGlue::Connection::Respond() {
  responded = true;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  long version = 0;
  glue.mMultiplexed = curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                      version == CURL_HTTP_VERSION_2_0;
  if (!glue.didReceiveResponse(*this, static_cast<std::int32_t>(status), length < 0 ? -1 : length))
    refused = "The response does not continue the body delivered before";
}

size_t CurlRequestGlue::Connection::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* connection = static_cast<Connection*>(self);
  connection->last_activity = Clock::now();
  connection->got_headers = true;
  const std::size_t length = size * count;
  if (length >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
    // A new response (after a redirect or a 100): only its headers count.
    connection->etag.clear();
    connection->last_modified.clear();
    connection->content_range.clear();
    connection->retry_after.clear();
    return length;
  }
  (void)(HeaderValue(data, length, "ETag", connection->etag) ||
         HeaderValue(data, length, "Last-Modified", connection->last_modified) ||
         HeaderValue(data, length, "Content-Range", connection->content_range) ||
         HeaderValue(data, length, "Retry-After", connection->retry_after));
  return length;
}

size_t CurlRequestGlue::Connection::OnData(char* data, size_t size, size_t count, void* self) {
  auto* connection = static_cast<Connection*>(self);
  connection->last_activity = Clock::now();
  if (connection->cancelled) return 0;
  // libcurl delivers only the final response's body, after any redirect, so
  // the response is known once its first bytes arrive.
  if (!connection->responded) connection->Respond();
  if (connection->refused != nullptr) return CURL_WRITEFUNC_ERROR;
  RateBudget* budget = connection->budget;
  if (budget != nullptr && !budget->has_room(connection->last_activity)) {
    // Offered again when the engine lets it go on.
    connection->held = true;
    connection->held_since = connection->last_activity;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    if (!connection->glue.didReceiveData(*connection, data, size * count)) {
      // libcurl keeps the chunk and offers it again after resume().
      connection->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (budget != nullptr) {
      budget->spend(size * count);
      if (connection->rate_watch) connection->rate_watch->received(size * count);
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

CurlRequestGlue::CurlRequestGlue(const std::string& url, ResponseReceiver& receiver)
    : mReceiver(receiver) {
  mRequest.url = url;
  mRequest.timeout_seconds = 10.0f;
  mRequest.addValue("utf-8", "Charset");
  mRequest.addValue("Tolvarine/Linux", "User-Agent");
}

CurlRequestGlue::~CurlRequestGlue() {
  sync::MutexLock lock(mMutex);
  if (!mStarted || mEnded) return;
  lock.unlock();
  abort();
  lock.lock();
  while (!mEnded) mCondition.wait(lock);
}

void CurlRequestGlue::setTimeout(std::uint32_t ms) {
  mRequest.timeout_seconds = static_cast<float>(ms) / 1000.0f;
}

RequestOutcome CurlRequestGlue::outcome() const {
  sync::MutexLock lock(mMutex);
  return mOutcome;
}

void CurlRequestGlue::start(std::function<void()> on_end) {
  if (mEngine == nullptr) mEngine = &TransferEngine::shared();
  if (mRequest.tries <= 0) {
    mDriveWanted = false;
    {
      sync::MutexLock lock(mMutex);
      mStarted = true;
      mOutcome.state = RequestState::InProgress;
      mEnded = true;
    }
    if (on_end) on_end();
    return;
  }
  {
    sync::MutexLock lock(mMutex);
    mStarted = true;
    mOutcome.state = RequestState::InProgress;
    mOnEnd = std::move(on_end);
  }
  mDeadline.reset();
  if (mRequest.deadline.count() > 0) mDeadline = Clock::now() + mRequest.deadline;
  mDelivered = 0;
  mBodyLength = -1;
  mValidator.clear();
  startAttempt({});
}

void CurlRequestGlue::send() {
  // Set before the first attempt, and cleared by it: a retry may already
  // read it on the network thread once start() has returned.
  mDriveWanted = mRequest.on_calling_thread;
  start(nullptr);
  if (mDrive) {
    mDrive = false;
    mEngine->drive([this] {
      sync::MutexLock lock(mMutex);
      return mEnded;
    });
  }
  sync::MutexLock lock(mMutex);
  while (!mEnded) mCondition.wait(lock);
}

void CurlRequestGlue::startAttempt(Clock::time_point not_before) {
  auto attempt = std::make_unique<Connection>(*this);
  Connection* connection = attempt.get();
  mRequest.attempt_headers.clear();
  if (mRequest.http_retries && mDelivered > 0) {
    // Only the rest, and only of the same body: If-Range makes a service
    // whose file has changed send the whole new one, which is refused.
    mRequest.attempt_headers.push_back("Range: bytes=" + std::to_string(mDelivered) + "-");
    mRequest.attempt_headers.push_back("If-Range: " + mValidator);
  }
  const bool configured = connection->Configure(*mEngine);
  connection->not_before = not_before;
  // A resumed body's progress goes on from what was delivered.
  mTotalReadBytes = static_cast<std::int64_t>(mDelivered);
  mMultiplexed = false;
  ++mTriesMade;
  {
    sync::MutexLock lock(mMutex);
    mOutcome.tries_made = mTriesMade;
    mRestConnection = std::move(attempt);
    // An abort between two attempts ends the request before the next.
    if (configured && mOutcome.state != RequestState::Aborted) {
      if (mDriveWanted) {
        mDriveWanted = false;
        mTransferId = mEngine->submit(connection, mDrive);
      } else {
        mTransferId = mEngine->submit(connection);
      }
      return;
    }
  }
  attemptEnded(connection, configured ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT, nullptr);
}

bool CurlRequestGlue::RetryFitsHttp(const Connection& connection, int curl_code,
                                    std::chrono::milliseconds& delay) const {
  if (connection.refused != nullptr) return false;
  bool fits = false;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      fits = RetriedStatus(mStatusCode);
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      fits = true;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Connecting, or waiting for the first response: a quiet or slow body
      // is the minimum rate's and the idle limit's to end, once.
      fits = !connection.got_headers;
      break;
    default:
      break;
  }
  // A host that never completed a connection set-up (refused, reset during
  // the handshake) is, with another host to go to, not asked again.
  if (fits && !mRequest.retry_unreachable && !connection.got_headers) {
    curl_off_t handshake = 0;
    if (curl_easy_getinfo(connection.easy, CURLINFO_APPCONNECT_TIME_T, &handshake) != CURLE_OK ||
        handshake == 0)
      fits = false;
  }
  // A delivered part is resumed only where the first response said what the
  // whole is and how to tell it again.
  if (fits && mDelivered > 0 && (mValidator.empty() || mBodyLength < 0)) fits = false;
  if (!fits) return false;
  delay = kBackoff * mTriesMade;
  std::uint64_t seconds = 0;
  if (curl_code == CURLE_OK && ParseCount(connection.retry_after, seconds))
    delay = std::min<std::chrono::milliseconds>(
        std::chrono::seconds(std::min<std::uint64_t>(seconds, 30)), kLongestRetryAfter);
  return true;
}

void CurlRequestGlue::attemptEnded(Connection* connection, int curl_code, const char* reason) {
  CURLcode result = static_cast<CURLcode>(curl_code);
  if (result == CURLE_OK && !connection->responded) connection->Respond();
  // A refused response fails its attempt even where libcurl saw it whole.
  if (connection->refused != nullptr && result == CURLE_OK) result = CURLE_WRITE_ERROR;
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
  std::chrono::milliseconds delay(0);
  const bool fits_http = mRequest.http_retries && RetryFitsHttp(*connection, result, delay);
  if (connection->refused != nullptr) transport_error = connection->refused;
  // An error page longer than the file is the error status, not a size.
  long response_code = 0;
  if (result == CURLE_FILESIZE_EXCEEDED)
    curl_easy_getinfo(connection->easy, CURLINFO_RESPONSE_CODE, &response_code);
  {
    sync::MutexLock lock(mMutex);
    finished = std::move(mRestConnection);
    mTransferId = 0;
    RequestOutcome& outcome = mOutcome;
    outcome.response_status = connection->responded ? mStatusCode : -100;
    if (outcome.state != RequestState::Aborted) {
      if (result == CURLE_FILESIZE_EXCEEDED && response_code < 400) outcome.body_too_large = true;
      if (result == CURLE_OK || response_code >= 400) {
        if (result != CURLE_OK) mStatusCode = static_cast<std::int32_t>(response_code);
        outcome.status_code = mStatusCode;
        outcome.state = RequestState::Done;
      } else {
        outcome.state = RequestState::Failed;
      }
    }
    ReportAttempt(transport_error, CategoryOf(result));
    if (mRequest.http_retries) {
      retry = outcome.state != RequestState::Aborted && fits_http && mTriesMade < mRequest.tries;
    } else {
      retry = outcome.state == RequestState::Failed && mTriesMade < mRequest.tries;
    }
    // libcurl's timers may fire a little early; an attempt of a few
    // milliseconds would only fail again.
    if (retry && mDeadline && *mDeadline - Clock::now() < delay + std::chrono::milliseconds(20))
      retry = false;
    if (retry) {
      outcome.status_code = -100;
      outcome.state = RequestState::InProgress;
    } else {
      on_end = std::move(mOnEnd);
      mEnded = true;
      mCondition.notify_all();
    }
  }
  finished.reset();
  // Past the end, the request may already be gone: only locals from here.
  if (retry) {
    startAttempt(Clock::now() + delay);
  } else if (on_end) {
    on_end();
  }
}

void CurlRequestGlue::ReportAttempt(const std::string& transport_error,
                                    velkor::failure_category transport_category) {
  RequestOutcome& outcome = mOutcome;
  if (outcome.state == RequestState::Done && outcome.status_code < 400) {
    outcome.error_text.clear();
    return;
  }
  if (outcome.state == RequestState::Aborted) {
    outcome.error_text = "Aborted";
    return;
  }
  outcome.error_text = outcome.state == RequestState::Done
                           ? "HTTP status " + std::to_string(outcome.status_code)
                           : transport_error;
  outcome.failure_category = outcome.state == RequestState::Done
                                 ? velkor::failure_category::http_status
                                 : transport_category;
  // One line per failed attempt, so a retry that later succeeds still shows
  // what the link did.
  std::cerr << "Request of " + redact_url(mRequest.url) + " failed (attempt " +
                   std::to_string(mTriesMade) + " of " + std::to_string(mRequest.tries) +
                   "): " + outcome.error_text + "\n"
            << std::flush;
}

void CurlRequestGlue::abort() {
  sync::MutexLock lock(mMutex);
  // Once the request has ended on its own, its outcome stands.
  if (!mStarted || mEnded) return;
  mOutcome.state = RequestState::Aborted;
  if (mRestConnection) {
    mRestConnection->cancelled = true;
    if (mTransferId != 0) mEngine->cancel(mTransferId);
  }
}

void CurlRequestGlue::resume() {
  sync::MutexLock lock(mMutex);
  if (mTransferId != 0) mEngine->resume(mTransferId);
}

bool CurlRequestGlue::didReceiveResponse(Connection& connection, std::int32_t status_code,
                                         std::int64_t expected_length) {
  mStatusCode = status_code;
  mResponseSize = expected_length;
  if (!mRequest.http_retries) return true;
  if (RetriedStatus(status_code) && mTriesMade < mRequest.tries) {
    // Its body is no part of the file, and the next attempt brings that.
    connection.discard = true;
    return true;
  }
  if (mDelivered == 0) {
    if (status_code == 200) {
      mBodyLength = expected_length;
      // A weak ETag does not promise the same bytes.
      mValidator = connection.etag.compare(0, 2, "W/") != 0 ? connection.etag : std::string();
      if (mValidator.empty()) mValidator = connection.last_modified;
    }
    return true;
  }
  // A resumption: the rest of the same body, or nothing at all.
  mResponseSize = mBodyLength;
  if (status_code >= 400) {
    // Fails the request; its page must not reach the delivered part.
    connection.discard = true;
    return true;
  }
  const std::uint64_t whole = static_cast<std::uint64_t>(mBodyLength);
  if (status_code == 206) {
    std::uint64_t first = 0, last = 0, length = 0;
    return ParseContentRange(connection.content_range, first, last, length) &&
           first == mDelivered && last + 1 == length && length == whole;
  }
  if (status_code == 200) {
    // The service ignored the range: the same body again, from its start.
    const std::string& validator =
        connection.etag.empty() ? connection.last_modified : connection.etag;
    connection.skip = mDelivered;
    return validator == mValidator && expected_length == mBodyLength;
  }
  return false;
}

bool CurlRequestGlue::didReceiveData(Connection& connection, const char* data, std::size_t size) {
  if (connection.discard) {
    connection.dropped += size;
    // Ends the attempt as a failure that is not retried.
    if (connection.dropped > kLargestDroppedBody)
      connection.refused = "The error response is too long";
    return true;
  }
  if (connection.skip > 0) {
    const std::size_t skipped =
        static_cast<std::size_t>(std::min<std::uint64_t>(connection.skip, size));
    connection.skip -= skipped;
    data += skipped;
    size -= skipped;
    if (size == 0) return true;
  }
  if (!mReceiver.receiveData(data, size)) return false;
  mDelivered += size;
  if (mResponseSize == 0) return true;
  mTotalReadBytes += static_cast<std::int64_t>(size);
  mReceiver.receiveProgress(static_cast<std::uint64_t>(mTotalReadBytes),
                            static_cast<std::uint64_t>(mResponseSize));
  return true;
}

}  // namespace velkor::net
