#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/tcp_listener.h"
#include "testing/test_certificates.h"

namespace velkor::testing {

// What the server answers on one path: a status and a body, optionally with
// a fault.
struct Reply {
  enum class Fault {
    kNone,        // Content-Length and the whole body
    kChunked,     // chunked transfer coding, no length announced, `stall` between chunks
    kDropAfter,   // announces the whole length, sends `sent_bytes`, closes
    kStallFirst,  // waits `stall` before answering at all
    kStallAfter,  // announces the whole length, sends `sent_bytes`, waits `stall`
    kEndless,     // chunked, no length announced, `body` again and again until the client leaves
    kResetAfter,  // announces the whole length, sends `sent_bytes`, resets the connection
  };

  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  Fault fault = Fault::kNone;
  std::size_t sent_bytes = 0;
  std::size_t chunk_size = 1024;
  std::chrono::milliseconds stall{0};
  // Called on the connection's thread before the reply goes out: a test
  // holds the reply there until what it waits for has happened.
  std::function<void()> before;

  static Reply Body(std::string body, int status = 200);
  static Reply Chunked(std::string body, std::size_t chunk_size = 1024,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  static Reply DropAfter(std::string body, std::size_t sent_bytes);
  static Reply ResetAfter(std::string body, std::size_t sent_bytes);
  static Reply StallFirst(std::chrono::milliseconds stall, std::string body = "");
  static Reply StallAfter(std::string body, std::size_t sent_bytes,
                          std::chrono::milliseconds stall);
  // A body without end, as a hostile service sends: `pattern` repeated.
  static Reply Endless(std::string pattern);
  // `location` as sent in the Location header, for example another url().
  static Reply Redirect(std::string location, int status = 302);
};

// One request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> headers;
  std::string body;
  int remote_port = -1;  // tells the client's connections apart
  bool tls_session_reused = false;
};

// A loopback HTTPS server for the tests, listening on 127.0.0.1 on a free port
// from construction to destruction. It answers the replies the test chose per
// path, static files below a folder, and 404 for anything else, and records
// every request. A request with a Range gets that part of a 200 reply's body
// as a 206 (the part's Content-Range), as static file servers answer. By
// default its certificate names 127.0.0.1 and "localhost" and is issued by
// TrustedCertificateAuthority(); constructing a server also calls
// TrustTestCertificateAuthority(), so requests of this process trust it.
// All member functions may be called from any thread while it runs.
class HttpsServer {
 public:
  HttpsServer();
  // Serves with `certificate`, for example one from an untrusted authority or
  // for another host.
  explicit HttpsServer(const ServerCertificate& certificate);
  // Wakes stalled replies and stops.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" followed by `path` ("/a/b").
  std::string url(const std::string& path) const;

  // Replaces what `path` answers, for any method.
  void Serve(const std::string& path, Reply reply);
  // The next requests for `path` get `replies` in turn, the last one again
  // after the others, as a service that fails and then recovers.
  void ServeInTurn(const std::string& path, std::vector<Reply> replies);
  // Serves the files below `folder` under the URL path `prefix` ("/" or
  // "/releases"), read at request time, so a test may publish into the folder
  // while the server runs. A reply given to Serve() for a path wins over its
  // file, so a test can make one file of a folder fail.
  void ServeFolder(const std::string& prefix, const std::string& folder);

  // Requests received for `path` (without the query), served or not.
  int RequestCount(const std::string& path) const;
  std::vector<RecordedRequest> Requests() const;
  // Distinct client connections that sent at least one request.
  int ConnectionCount() const;
  // Body bytes of Endless replies handed to the connections so far.
  std::uint64_t EndlessBytesSent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
