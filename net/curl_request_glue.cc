#include "net/curl_request_glue.h"

#include <curl/curl.h>
#include <unistd.h>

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
#include <thread>

#include "net/http_request.h"
#include "net/net.h"
#include "net/transfer_limits.h"
#include "net/url_redaction.h"

namespace velkor::net {
namespace {

using Clock = std::chrono::steady_clock;

// Error codes of the failed event, in the platform's numbering.
constexpr int kErrorUnknown = -1;
constexpr int kErrorCancelled = -999;
constexpr int kErrorTimedOut = -1001;
constexpr int kErrorUnsupportedURL = -1002;
constexpr int kErrorCannotFindHost = -1003;
constexpr int kErrorCannotConnectToHost = -1004;
constexpr int kErrorConnectionLost = -1005;
constexpr int kErrorTooManyRedirects = -1007;
constexpr int kErrorSecureConnectionFailed = -1200;
constexpr int kErrorServerCertificateUntrusted = -1202;

int ErrorCodeFor(CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return kErrorCancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorTimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kErrorUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kErrorCannotConnectToHost;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return kErrorConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return kErrorTooManyRedirects;
    case CURLE_PEER_FAILED_VERIFICATION:
      return kErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
      return kErrorSecureConnectionFailed;
    default:
      return kErrorUnknown;
  }
}

// libcurl's own words where it left any, else the code's generic text.
std::string ErrorText(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') {
    std::string text = error_buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

// What consecutive attempts reuse: open connections (kept by the multi
// handle), TLS sessions for new connections and DNS answers (kept by the
// share). One attempt at a time uses an engine, so libcurl never sees its
// caches touched by two threads at once.
class Engine {
 public:
  Engine() : multi_(curl_multi_init()), share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Engine::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Engine::Unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Engine() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool valid() const { return multi_ != nullptr && share_ != nullptr; }
  CURLM* multi() const { return multi_; }
  CURLSH* share() const { return share_; }

 private:
  // The share is only ever used by one thread at a time; the locks make the
  // hand-over between attempts explicit all the same.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Engine*>(self)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Engine*>(self)->locks_[data].unlock();
  }

  std::mutex locks_[CURL_LOCK_DATA_LAST];
  CURLM* multi_;
  CURLSH* share_;
};

// Idle engines for the whole process, the most recently used first, so that
// requests made one after another always meet the same caches.
class EnginePool {
 public:
  std::unique_ptr<Engine> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (owner_ != getpid()) {
        // A forked child must not talk over its parent's TLS connections: the
        // parent's session state would no longer match what was sent. Nor may
        // it close them, so the engines are dropped without clean-up.
        for (std::unique_ptr<Engine>& engine : idle_) engine.release();
        idle_.clear();
        owner_ = getpid();
      }
      if (!idle_.empty()) {
        std::unique_ptr<Engine> engine = std::move(idle_.back());
        idle_.pop_back();
        return engine;
      }
    }
    initialize();
    return std::make_unique<Engine>();
  }

  void Give(std::unique_ptr<Engine> engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == getpid() && idle_.size() < kMaxIdle) idle_.push_back(std::move(engine));
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  pid_t owner_ = getpid();
  std::vector<std::unique_ptr<Engine>> idle_;
};

// Never destroyed: open connections are what it is for, up to the exit.
EnginePool& Engines() {
  static EnginePool* pool = new EnginePool();
  return *pool;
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

// One attempt: its libcurl handles and the worker thread running them.
struct CurlRequestGlue::Connection {
  explicit Connection(CurlRequestGlue& glue);
  ~Connection();

  bool Configure();
  void Run();
  void Respond();

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t dl_now, curl_off_t, curl_off_t ul_now);

  CurlRequestGlue& glue;
  std::unique_ptr<Engine> engine;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // the engine's
  curl_slist* header_list = nullptr;
  std::chrono::milliseconds idle_limit{0};
  std::atomic<bool> cancelled{false};
  bool ended = false;  // guarded by the owner's mutex
  std::thread worker;

  // Touched by the worker only.
  bool responded = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_downloaded = 0;
  curl_off_t last_uploaded = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Why the attempt failed, for the caller; written by the worker before it
  // reports the end.
  std::string error_text;
};

CurlRequestGlue::Connection::Connection(CurlRequestGlue& owner) : glue(owner) {
  easy = curl_easy_init();
  engine = Engines().Take();
  if (engine->valid()) multi = engine->multi();
}

CurlRequestGlue::Connection::~Connection() {
  if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
  if (engine->valid()) Engines().Give(std::move(engine));
}

bool CurlRequestGlue::Connection::Configure() {
  if (easy == nullptr || multi == nullptr) return false;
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
  curl_easy_setopt(easy, CURLOPT_SHARE, engine->share());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);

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
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*glue.mDeadline - Clock::now());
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
  return curl_multi_add_handle(multi, easy) == CURLM_OK;
}

void CurlRequestGlue::Connection::Run() {
  CURLcode result = CURLE_OK;
  for (;;) {
    if (cancelled) return;  // abort() has ended the attempt; report nothing more
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (cancelled) return;
    if (running == 0) {
      int left = 0;
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
          result = message->data.result;
      }
      break;
    }
    // The time-out counts from the last sign of life, not from the start, so
    // a large file on a slow line still completes.
    auto wait = std::chrono::milliseconds(1000);
    if (idle_limit.count() > 0) {
      auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
      if (idle >= idle_limit) {
        result = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(error_buffer, sizeof error_buffer, "No data for %lld ms",
                      static_cast<long long>(idle_limit.count()));
        break;
      }
      wait = std::min(wait, idle_limit - idle);
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  if (result == CURLE_FILESIZE_EXCEEDED) glue.mParentRequest.mOwner.mBodyTooLarge = true;
  if (result != CURLE_OK) error_text = ErrorText(result, error_buffer);
  if (result == CURLE_OK) {
    if (!responded) Respond();
    glue.didFinishLoading();
  } else {
    glue.didFailWithError(ErrorCodeFor(result));
  }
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
    connection->glue.didReceiveData(data, size * count);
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
  mTotalReadBytes = 0;
  mResponseSize = 0;
  mRequest.url = url;
  mRequest.timeout_seconds = 10.0f;
  mRequest.addValue("utf-8", "Charset");
  mRequest.addValue("Tolvarine/Linux", "User-Agent");
}

CurlRequestGlue::~CurlRequestGlue() = default;

void CurlRequestGlue::setTimeout(std::uint32_t ms) {
  mRequest.timeout_seconds = static_cast<float>(ms) / 1000.0f;
}

void CurlRequestGlue::send() {
  HTTPRequest& request = mParentRequest.mOwner;
  if (request.mNumberOfTries <= 0) return;
  mDeadline.reset();
  if (mRequest.deadline.count() > 0) mDeadline = Clock::now() + mRequest.deadline;
  for (;;) {
    mTotalReadBytes = 0;
    ++request.mTriesMade;
    auto attempt = std::make_unique<Connection>(*this);
    Connection* connection = attempt.get();
    const bool configured = connection->Configure();
    {
      std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
      mRestConnection = std::move(attempt);
    }
    if (configured) {
      connection->worker = std::thread(&Connection::Run, connection);
    } else {
      connection->error_text = connection->error_buffer[0] != '\0'
                                   ? connection->error_buffer
                                   : "The request could not be set up";
      didFailWithError(kErrorUnknown);
    }
    {
      std::unique_lock<std::mutex> lock(mParentRequest.mMutex);
      mParentRequest.mCondition.wait(lock, [connection] { return connection->ended; });
    }
    // After an abort the worker stops at its next step; nothing it does then
    // reaches the caller.
    if (connection->worker.joinable()) connection->worker.join();
    RequestState ended_in;
    {
      std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
      attempt = std::move(mRestConnection);
      ended_in = request.mState;
    }
    ReportAttempt(request, ended_in, attempt->error_text);
    attempt.reset();
    if (ended_in != RequestState::Failed || request.mTriesMade >= request.mNumberOfTries) return;
    // libcurl's timers may fire a little early; an attempt of a few
    // milliseconds would only fail again.
    if (mDeadline && *mDeadline - Clock::now() < std::chrono::milliseconds(20)) return;
  }
}

void CurlRequestGlue::ReportAttempt(HTTPRequest& request, RequestState ended_in,
                                    const std::string& transport_error) {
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
  // One line per failed attempt, so a retry that later succeeds still shows
  // what the link did.
  std::cerr << "Request of " << redact_url(request.mUrl) << " failed (attempt "
            << request.mTriesMade << " of " << request.mNumberOfTries << "): " << request.mErrorText
            << "\n"
            << std::flush;
}

void CurlRequestGlue::abort() {
  std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
  // Once an attempt has ended on its own, its outcome stands.
  if (!mRestConnection || mRestConnection->ended) return;
  mParentRequest.mOwner.mState = RequestState::Aborted;
  mRestConnection->ended = true;
  mRestConnection->cancelled = true;
  if (mRestConnection->multi != nullptr) curl_multi_wakeup(mRestConnection->multi);
  mParentRequest.mCondition.notify_all();
}

void CurlRequestGlue::didReceiveResponse(std::int32_t status_code, std::int64_t expected_length) {
  mStatusCode = status_code;
  mResponseSize = expected_length;
}

void CurlRequestGlue::didReceiveData(const char* data, std::size_t size) {
  HTTPRequest& request = mParentRequest.mOwner;
  try {
    request.mOutputStream->write(data, static_cast<std::streamsize>(size));
  } catch (const std::ios_base::failure&) {
    // A stream that throws on failure has failed all the same; like any failed
    // stream it drops the rest, and the request goes on.
  }
  if (mResponseSize == 0) return;
  mTotalReadBytes += static_cast<std::int64_t>(size);
  if (request.mProgressCallback)
    request.mProgressCallback(static_cast<std::uint64_t>(mTotalReadBytes),
                              static_cast<std::uint64_t>(mResponseSize));
}

void CurlRequestGlue::didFinishLoading() {
  std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
  if (mRestConnection->ended) return;
  mParentRequest.mOwner.mStatusCode = mStatusCode;
  mParentRequest.mOwner.mState = RequestState::Done;
  mRestConnection->ended = true;
  mParentRequest.mCondition.notify_all();
}

void CurlRequestGlue::didFailWithError(int error_code) {
  std::lock_guard<std::mutex> lock(mParentRequest.mMutex);
  if (mRestConnection->ended) return;
  mParentRequest.mOwner.mState =
      error_code == kErrorCancelled ? RequestState::Aborted : RequestState::Failed;
  mRestConnection->ended = true;
  mParentRequest.mCondition.notify_all();
}

}  // namespace velkor::net
