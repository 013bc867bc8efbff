#include "testing/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace velkor::testing {

namespace {

// A socket listening on 127.0.0.1 at a port the system chose, and that port.
int ListenOnLoopback(int flags, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

struct TcpListener::Impl {
  // Accepts and closes what is waiting. Also called by ConnectionCount(), so a
  // connection still in the backlog is counted too.
  int AcceptPending() {
    std::lock_guard<std::mutex> lock(mutex);
    for (;;) {
      int client = accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
      // The socket is non-blocking, so an empty backlog makes accept4() fail and ends the loop.
      if (client < 0) break;
      close(client);
      ++connections;
    }
    return connections;
  }

  void Run() {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      // Checked first so that a stop request wins over waiting connections.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) AcceptPending();
    }
  }

  int socket = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::mutex mutex;
  int connections = 0;
  std::thread thread;
};

TcpListener::TcpListener() : impl_(std::make_unique<Impl>()) {
  impl_->socket = ListenOnLoopback(SOCK_NONBLOCK, impl_->port);
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("TcpListener: no pipe");
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

TcpListener::~TcpListener() {
  char stop = 0;
  if (write(impl_->wake[1], &stop, 1) != 1) {
    // The pipe cannot be full; nothing else to do.
  }
  // The thread must have ended before the descriptors it polls are closed.
  impl_->thread.join();
  close(impl_->socket);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

// In the body: a member initialiser would run before port_'s own default
// and have it overwritten.
SilentListener::SilentListener() { socket_ = ListenOnLoopback(0, port_); }

SilentListener::~SilentListener() { close(socket_); }

int TcpListener::port() const { return impl_->port; }

std::string TcpListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int TcpListener::ConnectionCount() const { return impl_->AcceptPending(); }

namespace {

// A socket bound to a port of 127.0.0.1 the system chose, not listening, and
// that port; -1 when there is none.
int BindOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  return fd;
}

}  // namespace

int UnusedLoopbackPort() {
  // Bound without SO_REUSEADDR, the port cannot be bound by anyone else
  // while the descriptor lives; a connection to it is refused, as no
  // socket listens. Kept to the end of the process: few are asked for.
  int port = -1;
  const int fd = BindOnLoopback(port);
  if (port < 0 && fd >= 0) close(fd);
  return port;
}

int FreeLoopbackPort() {
  int port = -1;
  const int fd = BindOnLoopback(port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace velkor::testing
