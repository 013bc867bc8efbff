#include "tools/publish/service_urls.h"

#include <curl/curl.h>

#include <memory>

#include "brevin/release_signature.h"

namespace velkor::publish {
namespace {

struct url_deleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl's reading of the URL: its scheme and host, and whether it has a
// part that does not belong in a base.
bool parses_as_base(const std::string& text, std::string& problem) {
  const std::unique_ptr<CURLU, url_deleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    problem = "is not a URL";
    return false;
  }
  const auto has = [&](CURLUPart part, std::string* value = nullptr) {
    char* found = nullptr;
    const bool present = curl_url_get(url.get(), part, &found, 0) == CURLUE_OK && found != nullptr;
    if (present && value != nullptr) *value = found;
    curl_free(found);
    return present;
  };
  std::string scheme, host;
  if (!has(CURLUPART_SCHEME, &scheme) || scheme != "https") {
    problem = "is not an https URL";
    return false;
  }
  if (!has(CURLUPART_HOST, &host) || host.empty()) {
    problem = "names no host";
    return false;
  }
  if (has(CURLUPART_QUERY) || has(CURLUPART_FRAGMENT)) {
    problem = "has a query or a fragment";
    return false;
  }
  if (has(CURLUPART_USER) || has(CURLUPART_PASSWORD)) {
    problem = "holds a user name";
    return false;
  }
  return true;
}

}  // namespace

bool check_service_url(const std::string& url, const std::string& what, std::string& problem) {
  std::string why;
  if (!parses_as_base(url, why)) {
    problem = what + " " + url + " " + why;
    return false;
  }
  // libcurl accepts spaces and other marks the bootstrap refuses in a base.
  if (!brevin::is_service_base(url)) {
    problem = what + " " + url +
              " must be https://, a host and an optional path, without spaces or other marks "
              "that need escaping";
    return false;
  }
  return true;
}

}  // namespace velkor::publish
