#pragma once

#include <string>

namespace velkor::platform {

// The system's proxy settings as a source to fetch from; this build has none.
struct ProxyConfig {};

// The process-wide proxy record, `ProxyInformation::instance`. Built empty
// before main and never written afterwards, so every field stays empty here;
// readers test each field for emptiness.
class ProxyInformation {
 public:
  static const ProxyInformation instance;

  std::string autoConfigUrl;
  std::string manualProxy;
  std::string bypassList;
  std::string host;
  // As text, as the launcher core takes it.
  std::string port;

 private:
  ProxyInformation();

  // Nothing to fetch from on this build: each leaves the record untouched.
  void _fetchProxyAutoConfigURL(ProxyConfig& config);
  void _fetchManualProxy(ProxyConfig& config);
  void _fetchProxyBypassList(ProxyConfig& config);
};

}  // namespace velkor::platform
