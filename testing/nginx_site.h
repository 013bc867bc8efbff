#pragma once

#include <memory>
#include <string>

namespace velkor::testing {

// nginx serving `folder` with the service's published site configuration
// (docs/serving/nginx.conf), its listeners moved to free loopback ports: one
// over TLS with LoopbackCertificate() (constructing it calls
// TrustTestCertificateAuthority()), one in plain HTTP for a cache in front.
// Runs as a process of the test from construction to destruction, in its
// default configuration otherwise.
class NginxSite {
 public:
  // Why it cannot run here (nginx is not installed), or empty.
  static std::string Missing();

  // Throws std::runtime_error when it does not come up.
  explicit NginxSite(const std::string& folder);
  ~NginxSite();
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;

  // "https://127.0.0.1:<port>" followed by `path` ("/a/b").
  std::string url(const std::string& path) const;
  // The plain listener's port.
  int plain_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
