#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

// One request as the service logged it.
struct Http2Request {
  std::string path;      // without the query
  int remote_port = -1;  // tells the client's connections apart
  std::string protocol;  // "HTTP/2" or "HTTP/1.1"
  int status = 0;
};

// A loopback HTTPS service that speaks HTTP/2 and, to a client that asks for
// it, HTTP/1.1 on the same port, as a real download service does (or only
// HTTP/2, as some CDN and proxy set-ups do, when made so): nghttpx
// (TLS, both protocols, a log line per request) in front of nghttpd serving
// the files of a folder. It listens on 127.0.0.1 on a free port from
// construction to destruction with LoopbackCertificate(), and constructing it
// calls TrustTestCertificateAuthority(). Files are read at request time; a
// path without a file answers 404.
class Http2Server {
 public:
  // Why the service cannot run here (a program of it is not installed), or
  // the empty string.
  static std::string Missing();

  enum class Protocols { kHttp2AndHttp1, kHttp2Only };

  // Throws std::runtime_error when the service does not come up.
  explicit Http2Server(Protocols protocols = Protocols::kHttp2AndHttp1);
  // Stops both programs.
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" followed by `path` ("/a/b").
  std::string url(const std::string& path) const;
  // The folder served at "/".
  const std::string& folder() const;
  // Writes `content` to the file served at `path`.
  void Publish(const std::string& path, const std::string& content) const;

  // The requests so far, in the order their responses began. A request is
  // logged before its body is sent, so one whose response has arrived is in.
  std::vector<Http2Request> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
