#include "net/download.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "net/http_request.h"
#include "net/url_redaction.h"

namespace velkor::net {

Download::Download(std::unique_ptr<InputNode> head, std::unique_ptr<HTTPRequest> request)
    : head_(std::move(head)), stream_(head_.get()), request_(std::move(request)) {
  request_->setOutputStream(stream_);
  request_->setNumberOfDownloadTries(1);
}

Download::~Download() = default;

bool Download::operator()(ProgressCallback progress) {
  const bool limited = maximum_body_size_ != UINT64_MAX;
  if (progress || limited) {
    request_->mProgressCallback = [this, progress = std::move(progress)](std::uint64_t received,
                                                                         std::uint64_t expected) {
      if (body_too_large_) return;
      const bool announced_too_large = expected != UINT64_MAX && expected > maximum_body_size_;
      if (announced_too_large || received > maximum_body_size_) {
        body_too_large_ = true;
        request_->abort();
        return;
      }
      if (progress) progress(static_cast<double>(received * 100) / static_cast<double>(expected));
    };
  }
  request_->mMaximumBodySize = maximum_body_size_;
  request_->send();
  if (body_too_large_ || request_->mBodyTooLarge) {
    error_text_ = "The response is larger than " + std::to_string(maximum_body_size_) + " bytes";
    std::cerr << "The response of " << redact_url(request_->mUrl) << " is larger than "
              << maximum_body_size_ << " bytes.\n"
              << std::flush;
  } else if (request_->mState == RequestState::Done && request_->mStatusCode <= 399) {
    if (head_->finish()) return true;
    error_text_ = "The downloaded data did not pass its checks";
    return false;
  } else {
    error_text_ = request_->error_text();
    if (error_text_.empty()) error_text_ = "The request did not complete";
  }
  std::cerr << "Request failed, failing all nodes.\n" << std::flush;
  head_->fail();
  return false;
}

namespace {

std::unique_ptr<Download> make_download(std::string url, const std::string& sha1,
                                        std::unique_ptr<Node> store) {
  if (!sha1.empty()) store = makeCheckSHA1(sha1, std::move(store));
  return std::make_unique<Download>(std::make_unique<InputNode>(std::move(store)),
                                    std::make_unique<HTTPRequest>(std::move(url)));
}

}  // namespace

std::unique_ptr<Download> make_download_file(std::string url, const std::string& sha1,
                                             const filesystem::path& target) {
  return make_download(std::move(url), sha1, makeSaveToFile(target));
}

std::unique_ptr<Download> make_download_buf(std::string url, const std::string& sha1,
                                            std::shared_ptr<std::string> buffer) {
  std::unique_ptr<Download> download =
      make_download(std::move(url), sha1, makeSaveToBuffer(std::move(buffer)));
  download->setMaximumBodySize(kMaximumManifestSize);
  return download;
}

}  // namespace velkor::net
