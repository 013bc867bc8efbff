/*
 * Relays TCP connections over loopback and holds each read block until its due time. One thread
 * runs a ppoll loop that accepts clients, connects each to the target, and moves bytes through two
 * queues per connection, one for each direction. Reading stamps a block with its due time, writing
 * sends blocks whose time has come, and the earliest pending time sets the poll timeout. The open
 * connections belong to that thread alone while it runs, so they have no lock; the stop flag and
 * the connection count are atomic, and a pipe wakes the loop for shutdown.
 */
#include "testing/delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {

namespace {

using clock_type = std::chrono::steady_clock;

// Held bytes per direction above which the relay stops reading that side.
constexpr std::size_t kMaxHeld = 8 << 20;
// The limit is checked before a read, so a direction can exceed it: holding 8 MiB less one byte,
// it may still take a full 64 KiB.
constexpr std::size_t kReadSize = 64 << 10;

struct Chunk {
  clock_type::time_point due;
  std::string bytes;
  std::size_t sent = 0;
};

// Bytes read from `from`, waiting to be written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> chunks;
  std::size_t held = 0;
  clock_type::time_point not_before;  // the handshake, for the client's first bytes
  bool end_read = false;
  clock_type::time_point end_due;
  bool end_passed = false;

  bool wants_read() const { return !end_read && held < kMaxHeld; }
  bool wants_write(clock_type::time_point now) const {
    // Due times never decrease along the queue, because the clock is steady and the delay fixed,
    // so checking the front is enough.
    return !chunks.empty() && chunks.front().due <= now;
  }
  // When this direction next has something to do without a socket event.
  clock_type::time_point next_due() const {
    // The end may pass only after the last byte, so its time counts only once the queue is empty.
    if (!chunks.empty()) return chunks.front().due;
    if (end_read && !end_passed) return end_due;
    return clock_type::time_point::max();
  }
};

struct Connection {
  Direction up;    // client to server
  Direction down;  // server to client
  bool broken = false;
  // A broken connection is dropped at once with whatever it still holds; an orderly one lasts
  // until both ends have been passed on.
  bool done() const { return broken || (up.end_passed && down.end_passed); }
};

void set_options(int fd) {
  // One thread serves every connection, so no read or write may block; Read also relies on EAGAIN
  // to end its loop.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Small writes must not wait for an acknowledgement that only the delay holds up.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

struct DelayRelay::Impl {
  void Accept() {
    for (;;) {
      const int client = accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Counted before the target is tried, so a client whose target refuses is included.
      ++connections;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(target_port);
      // A blocking connect: the target is on this machine and answers at once.
      if (server < 0 ||
          connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0) close(server);
        close(client);
        continue;
      }
      set_options(client);
      set_options(server);
      Connection& c = open.emplace_back();
      // Both directions share the same two descriptors, so closing those of one direction closes
      // the whole connection.
      c.up.from = c.down.to = client;
      c.up.to = c.down.from = server;
      // With 15 ms one way, the client's first bytes reach the target no earlier than 45 ms after
      // the accept: 30 ms for the handshake and 15 ms for the trip.
      c.up.not_before = clock_type::now() + 2 * one_way;
    }
  }

  // Reads what `d.from` has; false when the connection is broken.
  bool Read(Direction& d) {
    while (d.wants_read()) {
      std::string bytes(kReadSize, '\0');
      const ssize_t n = recv(d.from, bytes.data(), bytes.size(), 0);
      const clock_type::time_point due = std::max(clock_type::now(), d.not_before) + one_way;
      if (n > 0) {
        bytes.resize(static_cast<std::size_t>(n));
        d.held += bytes.size();
        d.chunks.push_back({due, std::move(bytes)});
      } else if (n == 0) {
        d.end_read = true;
        // The end of the stream travels with the same delay as data.
        d.end_due = due;
      } else {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
    }
    return true;
  }

  // Writes what is due; passes the end on when all is written.
  bool Write(Direction& d, clock_type::time_point now) {
    while (d.wants_write(now)) {
      Chunk& chunk = d.chunks.front();
      // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and could end
      // the whole process.
      const ssize_t n = send(d.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent,
                             MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      chunk.sent += static_cast<std::size_t>(n);
      d.held -= static_cast<std::size_t>(n);
      // A short write means the socket's buffer is full; the rest stays at the front, and `sent`
      // marks where the next call resumes.
      if (chunk.sent < chunk.bytes.size()) return true;
      d.chunks.pop_front();
    }
    if (d.chunks.empty() && d.end_read && !d.end_passed && d.end_due <= now) {
      // Only the writing half is shut, so the opposite direction can still deliver its reply.
      shutdown(d.to, SHUT_WR);
      d.end_passed = true;
    }
    return true;
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> owners;
    while (!stopping.load()) {
      const clock_type::time_point now = clock_type::now();
      fds.assign({{socket, POLLIN, 0}, {wake[0], POLLIN, 0}});
      // Two empty owners stand for the listener and the pipe, which keeps both vectors on the same
      // indexes.
      owners.assign(2, nullptr);
      clock_type::time_point next = clock_type::time_point::max();
      for (Connection& c : open) {
        // One entry per socket: the client reads up and writes down, the server the reverse.
        for (Direction* d : {&c.up, &c.down}) {
          Direction& other = d == &c.up ? c.down : c.up;
          short events = 0;
          if (d->wants_read()) events |= POLLIN;
          if (other.wants_write(now)) events |= POLLOUT;
          fds.push_back({d->from, events, 0});
          owners.push_back(&c);
          // Data already due waits for POLLOUT instead; counting its past time here would make the
          // timeout zero and spin the loop while the receiver is slow.
          if (!other.wants_write(now)) next = std::min(next, other.next_due());
        }
      }
      // ppoll's nanoseconds: a millisecond timeout would add up to 1 ms to every delay.
      timespec timeout{};
      if (next != clock_type::time_point::max()) {
        // An end can fall due just before `now` was taken; a negative timeout would make ppoll
        // fail and end the loop.
        const auto wait = std::max(next - now, clock_type::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timeout.tv_sec = ns / 1000000000;
        timeout.tv_nsec = ns % 1000000000;
      }
      const timespec* limit = next == clock_type::time_point::max() ? nullptr : &timeout;
      if (ppoll(fds.data(), fds.size(), limit, nullptr) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      // Entries come in pairs, client then server, hence the step of two.
      for (std::size_t i = 2; i < fds.size(); i += 2) {
        Connection& c = *owners[i];
        // Reads without looking at revents: an idle socket just gives EAGAIN, and a full queue is
        // skipped by wants_read.
        const bool ok = Read(c.up) && Read(c.down);
        // A fresh time, since `now` dates from before the wait and would miss what fell due during
        // it.
        const clock_type::time_point later = clock_type::now();
        if (!ok || !Write(c.up, later) || !Write(c.down, later)) c.broken = true;
        if ((fds[i].revents | fds[i + 1].revents) & (POLLERR | POLLNVAL)) c.broken = true;
      }
      if (fds[0].revents != 0) Accept();
      // Closing waits until the polled entries have been handled, because `owners` points into
      // this list.
      for (auto it = open.begin(); it != open.end();) {
        if (it->done()) {
          close(it->up.from);
          close(it->up.to);
          it = open.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  int socket = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  int target_port = 0;
  std::chrono::microseconds one_way{0};
  std::list<Connection> open;
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

DelayRelay::DelayRelay(int target_port, std::chrono::microseconds one_way, int listen_port)
    : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  impl_->one_way = one_way;
  impl_->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(listen_port);
  socklen_t length = sizeof address;
  const int one = 1;
  if (impl_->socket >= 0) setsockopt(impl_->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (impl_->socket < 0 ||
      bind(impl_->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(impl_->socket, 128) != 0 ||
      getsockname(impl_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(impl_->wake, O_CLOEXEC) != 0) {
    // The pipe is created last, so on failure the socket is the only descriptor to release.
    if (impl_->socket >= 0) close(impl_->socket);
    throw std::runtime_error("DelayRelay: cannot listen on 127.0.0.1:" +
                             std::to_string(listen_port));
  }
  impl_->port = ntohs(address.sin_port);
  // Started last, once the fields that Run reads are set.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

DelayRelay::~DelayRelay() {
  impl_->stopping = true;
  char stop = 0;
  if (write(impl_->wake[1], &stop, 1) != 1) {
    // The pipe cannot be full; the flag alone ends the loop at its next wake.
  }
  // The thread must have ended before the descriptors are closed, as it uses them without a lock.
  impl_->thread.join();
  for (Connection& c : impl_->open) {
    close(c.up.from);
    close(c.up.to);
  }
  close(impl_->socket);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

int DelayRelay::port() const { return impl_->port; }

int DelayRelay::ConnectionCount() const { return impl_->connections.load(); }

}  // namespace velkor::testing
