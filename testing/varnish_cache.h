#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

// What varnishd made of one response it fetched from the origin: the time
// to live and the grace it derived from the response's headers, in seconds.
struct CacheFetch {
  std::string url;
  double ttl = 0;
  double grace = 0;
};

// A caching TLS front as a CDN's edge is: hitch terminating TLS with
// LoopbackCertificate() in front of varnishd, whose VCL is the service's
// published one (docs/serving/varnish.vcl) with its backend moved to
// 127.0.0.1:`origin_port`. Both run in their default configuration
// otherwise, as processes of the test (never system services), on free
// loopback ports, from construction to destruction. Constructing it calls
// TrustTestCertificateAuthority().
class VarnishCache {
 public:
  // Why it cannot run here (varnishd or hitch is not installed), or empty.
  static std::string Missing();

  // Throws std::runtime_error when it does not come up.
  explicit VarnishCache(int origin_port);
  ~VarnishCache();
  VarnishCache(const VarnishCache&) = delete;
  VarnishCache& operator=(const VarnishCache&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" followed by `path` ("/a/b").
  std::string url(const std::string& path) const;
  // Drops what the cache holds for `path`, as when its time to live ran out
  // before that of the files around it: the next request for it goes to the
  // origin. Throws std::runtime_error when varnishd refuses.
  void Evict(const std::string& path) const;
  // The fetches from the origin so far, in the order of varnishd's log.
  std::vector<CacheFetch> Fetches() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
