#pragma once

#include <curl/curl.h>

#include <string>

namespace velkor::net {

// The options of one easy handle that make up what a request is, set in
// turn until libcurl refuses one: the rest are then left alone, ok() is
// false and refusal() says which option and why.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : mEasy(easy) {}
  bool ok() const { return mRefusal.empty(); }
  const std::string& refusal() const { return mRefusal; }

 private:
  template <typename Value>
  friend bool set_option(EasyOptions& options, CURLoption option, const char* name, Value value);

  CURL* mEasy;
  std::string mRefusal;
};

// Sets one libcurl option and tells whether libcurl took it. A refusal
// writes one standard-error line naming the option and libcurl's reason, and
// `*refusal` (when given and still empty) receives that text. Write
// VELKOR_CURL_SETOPT(handle, CURLOPT_X, value) to have the option's name in
// the line; `handle` may also be an EasyOptions.
template <typename Value>
bool set_option(CURL* easy, CURLoption option, const char* name, Value value,
                std::string* refusal = nullptr);
template <typename Value>
bool set_option(EasyOptions& options, CURLoption option, const char* name, Value value);
template <typename Value>
bool set_option(CURLM* multi, CURLMoption option, const char* name, Value value);
template <typename Value>
bool set_option(CURLSH* share, CURLSHoption option, const char* name, Value value);

#define VELKOR_CURL_SETOPT(handle, option, ...) \
  ::velkor::net::set_option(handle, option, #option, __VA_ARGS__)

// Makes every later set_option() of `option` on an easy handle fail as if
// libcurl had refused it; CURLOPT_LASTENTRY undoes it. For tests of what a
// refused option does to a request.
void refuse_option_for_testing(CURLoption option);

namespace detail {

// Whether `code` is success; when not, writes the line and fills `*refusal`.
bool option_taken(const char* name, CURLcode code, std::string* refusal);
bool option_taken(const char* name, CURLMcode code);
bool option_taken(const char* name, CURLSHcode code);
bool option_refused_for_testing(CURLoption option);

}  // namespace detail

template <typename Value>
bool set_option(CURL* easy, CURLoption option, const char* name, Value value,
                std::string* refusal) {
  const CURLcode code = detail::option_refused_for_testing(option)
                            ? CURLE_BAD_FUNCTION_ARGUMENT
                            : curl_easy_setopt(easy, option, value);
  return detail::option_taken(name, code, refusal);
}

template <typename Value>
bool set_option(EasyOptions& options, CURLoption option, const char* name, Value value) {
  return options.ok() && set_option(options.mEasy, option, name, value, &options.mRefusal);
}

template <typename Value>
bool set_option(CURLM* multi, CURLMoption option, const char* name, Value value) {
  return detail::option_taken(name, curl_multi_setopt(multi, option, value));
}

template <typename Value>
bool set_option(CURLSH* share, CURLSHoption option, const char* name, Value value) {
  return detail::option_taken(name, curl_share_setopt(share, option, value));
}

}  // namespace velkor::net
