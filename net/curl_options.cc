#include "net/curl_options.h"

#include <atomic>
#include <iostream>

namespace velkor::net {
namespace {

// CURLOPT_LASTENTRY: no option is refused.
std::atomic<int> refused_option{CURLOPT_LASTENTRY};

void ReportRefusal(const std::string& text) { std::cerr << text + "\n" << std::flush; }

}  // namespace

void refuse_option_for_testing(CURLoption option) { refused_option = option; }

namespace detail {

bool option_refused_for_testing(CURLoption option) {
  return refused_option.load(std::memory_order_relaxed) == option;
}

bool option_taken(const char* name, CURLcode code, std::string* refusal) {
  if (code == CURLE_OK) return true;
  const std::string text =
      std::string("libcurl refused the option ") + name + ": " + curl_easy_strerror(code);
  ReportRefusal(text);
  if (refusal != nullptr && refusal->empty()) *refusal = text;
  return false;
}

bool option_taken(const char* name, CURLMcode code) {
  if (code == CURLM_OK) return true;
  ReportRefusal(std::string("libcurl refused the option ") + name + ": " +
                curl_multi_strerror(code));
  return false;
}

bool option_taken(const char* name, CURLSHcode code) {
  if (code == CURLSHE_OK) return true;
  ReportRefusal(std::string("libcurl refused the option ") + name + ": " +
                curl_share_strerror(code));
  return false;
}

}  // namespace detail
}  // namespace velkor::net
