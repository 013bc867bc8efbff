#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

// One request as nginx logged it.
struct NginxRequest {
  long connection = 0;   // nginx's serial number of the connection
  std::string protocol;  // "HTTP/2.0" or "HTTP/1.1"
  int status = 0;
  std::string path;
};

// The distribution's nginx on 127.0.0.1 with its defaults, serving a folder
// over HTTPS (HTTP/2 and HTTP/1.1) with LoopbackCertificate(), from
// construction to destruction, as its own processes. The configuration says
// only where things are, plus `keepalive_requests` when given: the number of
// requests after which nginx ends a connection (GOAWAY over HTTP/2; its
// default is 1000). Constructing it calls TrustTestCertificateAuthority().
class NginxServer {
 public:
  // Why it cannot run here (nginx is not installed), or the empty string.
  static std::string Missing();

  // Throws std::runtime_error when nginx does not come up.
  explicit NginxServer(int keepalive_requests = 0);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "https://127.0.0.1:<port>" followed by `path` ("/a/b").
  std::string url(const std::string& path) const;
  // The folder served at "/".
  const std::string& folder() const;
  // Writes `content` to the file served at `path`.
  void Publish(const std::string& path, const std::string& content) const;

  // The requests whose responses have ended so far, in that order.
  std::vector<NginxRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
