#include "net/http_request.h"

#include <utility>

#include "net/curl_request_glue.h"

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

std::ostream& operator<<(std::ostream& out, RequestState state) {
  switch (state) {
    case RequestState::NotStarted:
      return out << "NotStarted";
    case RequestState::InProgress:
      return out << "InProgress";
    case RequestState::Done:
      return out << "Done";
    case RequestState::Aborted:
      return out << "Aborted";
    case RequestState::Failed:
      return out << "Failed";
  }
  return out << "RequestState(" << static_cast<std::int32_t>(state) << ")";
}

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
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mOwner.mState = RequestState::InProgress;
  }
  PreparedRequest& prepared = mGlue->mRequest;
  prepared.setValue(mOwner.getCookieDataAsString(), "Cookie");
  prepared.addValue(mOwner.mContentType, "Content-Type");
  prepared.method = MethodName(mOwner.mMethod);
  // The bytes go out as they are: text that is not ASCII is still the body
  // the caller meant to send.
  prepared.body = mOwner.mBody;
  prepared.maximum_body_size = mOwner.mMaximumBodySize;
}

}  // namespace velkor::net
