#include "net/http_request.h"

#include <ios>
#include <utility>

namespace velkor::net {
namespace {

const char* MethodName(RequestMethod method) {
  switch (method) {
    case RequestMethod::GET:
      return "GET";
    case RequestMethod::POST:
      return "POST";
    case RequestMethod::PUT:
      return "PUT";
    case RequestMethod::DELETE:
      return "DELETE";
  }
  return "None";
}

}  // namespace

HTTPRequest::HTTPRequest(const std::string& url)
    : mUrl(url),
      mOutputStream(&mDefaultOutput),
      mInternal(std::make_unique<HTTPRequestInternal>(*this, 30000)) {}

// The running attempt goes first: it may still call the sink and callback.
HTTPRequest::~HTTPRequest() { mInternal.reset(); }

void HTTPRequest::setNumberOfDownloadTries(int tries) { mNumberOfTries = tries; }

void HTTPRequest::setTimeOut(unsigned int ms) {
  mInternal->mTimeOut = ms;
  mInternal->mGlue->setTimeout(ms);
}

void HTTPRequest::setDeadline(std::chrono::milliseconds deadline) {
  mInternal->mGlue->mRequest.deadline = deadline;
}

void HTTPRequest::setOutputStream(std::ostream& output) { mOutputStream = &output; }

void HTTPRequest::setEngine(TransferEngine& engine) { mInternal->mGlue->setEngine(engine); }

void HTTPRequest::send() { mInternal->send(); }

void HTTPRequest::start(std::function<void()> on_end) { mInternal->start(std::move(on_end)); }

void HTTPRequest::abort() { mInternal->mGlue->abort(); }

void HTTPRequest::resume() { mInternal->mGlue->resume(); }

bool HTTPRequest::multiplexed() const { return mInternal->mGlue->multiplexed(); }

RequestState HTTPRequest::state() const { return mInternal->mGlue->outcome().state; }

std::int32_t HTTPRequest::statusCode() const { return mInternal->mGlue->outcome().status_code; }

std::int32_t HTTPRequest::responseStatus() const {
  return mInternal->mGlue->outcome().response_status;
}

std::int32_t HTTPRequest::triesMade() const { return mInternal->mGlue->outcome().tries_made; }

bool HTTPRequest::bodyTooLarge() const { return mInternal->mGlue->outcome().body_too_large; }

std::string HTTPRequest::error_text() const { return mInternal->mGlue->outcome().error_text; }

velkor::failure_category HTTPRequest::failureCategory() const {
  return mInternal->mGlue->outcome().failure_category;
}

std::string HTTPRequest::getCookieDataAsString() const {
  std::string text;
  for (const auto& [name, value] : mCookies) {
    if (!text.empty()) text += ' ';
    text += name + "=" + value + ";";
  }
  return text;
}

HTTPRequestInternal::HTTPRequestInternal(HTTPRequest& request, std::uint32_t time_out_ms)
    : mOwner(request),
      mTimeOut(time_out_ms),
      mGlue(std::make_unique<CurlRequestGlue>(request.mUrl, *this)) {
  mGlue->setTimeout(mTimeOut);
}

HTTPRequestInternal::~HTTPRequestInternal() = default;

void HTTPRequestInternal::send() {
  prepare();
  mGlue->send();
}

void HTTPRequestInternal::start(std::function<void()> on_end) {
  prepare();
  mGlue->start(std::move(on_end));
}

void HTTPRequestInternal::prepare() {
  PreparedRequest& prepared = mGlue->mRequest;
  prepared.setValue(mOwner.getCookieDataAsString(), "Cookie");
  prepared.addValue(mOwner.mContentType, "Content-Type");
  prepared.method = MethodName(mOwner.mMethod);
  // The bytes go out as they are: text that is not ASCII is still the body
  // the caller meant to send.
  prepared.body = mOwner.mBody;
  prepared.maximum_body_size = mOwner.mMaximumBodySize;
  prepared.tries = mOwner.mNumberOfTries;
  prepared.http_retries = mOwner.mHttpRetries;
  prepared.retry_unreachable = mOwner.mRetryUnreachable;
  prepared.on_calling_thread = mOwner.mRunOnCallingThread;
}

bool HTTPRequestInternal::receiveData(const char* data, std::size_t size) {
  if (mOwner.mDataSink) return mOwner.mDataSink(data, size);
  try {
    mOwner.mOutputStream->write(data, static_cast<std::streamsize>(size));
  } catch (const std::ios_base::failure&) {
    // A stream that throws on failure has failed all the same; like any
    // failed stream it drops the rest, and the request goes on.
  }
  return true;
}

void HTTPRequestInternal::receiveProgress(std::uint64_t received, std::uint64_t expected) {
  if (mOwner.mProgressCallback) mOwner.mProgressCallback(received, expected);
}

}  // namespace velkor::net
