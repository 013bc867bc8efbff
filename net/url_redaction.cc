#include "net/url_redaction.h"

namespace velkor::net {

std::string redact_url(const std::string& url) {
  const std::string::size_type scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const std::string::size_type authority = scheme_end + 3;
  // The authority ends at the first "/", "?" or "#"; an "@" after that is
  // part of the path or query, not a credential.
  std::string::size_type authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = url.size();
  const std::string::size_type at = url.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < authority || authority_end == authority) return url;
  return url.substr(0, authority) + "***" + url.substr(at);
}

}  // namespace velkor::net
