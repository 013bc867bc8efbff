#pragma once

#include <memory>
#include <string>

namespace velkor::testing {

// A plain TCP listener on 127.0.0.1 that accepts and at once closes every
// connection, counting them: a URL pointing at it shows whether anything was
// contacted at all.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  int ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 that never accepts: connections wait in its
// backlog, and a client's request is never answered (a host that hangs).
// A test may accept from fd() itself to see when a program connects.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int fd() const { return socket_; }
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on: connecting to it is refused for
// the life of the process, which keeps it bound without listening, so that
// no other process can take it.
int UnusedLoopbackPort();

// A loopback port free at the moment, for a server about to bind it; another
// process may take it first, which AwaitListening() tells.
int FreeLoopbackPort();

}  // namespace velkor::testing
