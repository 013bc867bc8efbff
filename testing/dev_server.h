#pragma once

#include <memory>
#include <string>

namespace velkor::testing {

// The developer file server (tolvarine-devserver, the program at `program`)
// as a process of the test, serving `folder` on 127.0.0.1 on a port the
// system picks, from construction until Stop() or destruction: over TLS with
// LoopbackCertificate() (constructing it then calls
// TrustTestCertificateAuthority()) or in plain HTTP, as the origin of a cache.
class DevServer {
 public:
  enum class Transport { kTls, kPlain };

  // Throws std::runtime_error when the server does not come up.
  DevServer(const std::string& program, const std::string& folder, Transport transport);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" or "http://..." followed by `path` ("/a/b").
  std::string url(const std::string& path) const;
  // Ends the server; connections to its port are refused from then on.
  void Stop();
  // Requests answered so far, by URL path.
  int RequestCount(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
