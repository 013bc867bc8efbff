#include "net/net.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

namespace velkor::net {

bool initialize() {
  // libcurl's global set-up is not thread-safe on its own.
  static std::once_flag once;
  std::call_once(once, [] {
    // No clean-up of libcrypto at exit: the system takes back its memory at
    // once, where the clean-up spent a few hundred microseconds of every
    // start freeing it piece by piece, and a thread still in a transfer at
    // exit cannot meet freed state. Only the first initialisation decides,
    // so this comes before libcurl's.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  return true;
}

}  // namespace velkor::net
