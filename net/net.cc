#include "net/net.h"

#include <curl/curl.h>

#include <mutex>

namespace velkor::net {

bool initialize() {
  // libcurl's global set-up is not thread-safe on its own.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return true;
}

}  // namespace velkor::net
