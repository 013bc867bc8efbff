/*
 * Puts a DelayRelay between a plain TCP client and an echo server in the same process, and checks
 * what comes back and when. What the client sends crosses the relay, is echoed and crosses it
 * again, so an exchange is delayed twice. The tests cover a large transfer ended by a half-close,
 * the least time of two small exchanges, and a target that refuses.
 */
#include "testing/delay_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/tcp_listener.h"

namespace velkor::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// send() may take only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `count` bytes, or up to the end when count is 0.
std::string receive(int fd, std::size_t count = 0) {
  std::string bytes;
  char buffer[65536];
  while (count == 0 || bytes.size() < count) {
    const std::size_t want =
        count == 0 ? sizeof buffer : std::min(sizeof buffer, count - bytes.size());
    const ssize_t n = recv(fd, buffer, want, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// An echo server for one connection at a time on 127.0.0.1: sends back what
// it reads and closes once the client has closed its side.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(client, buffer, sizeof buffer, 0)) > 0) {
          if (!send_all(client, std::string(buffer, static_cast<std::size_t>(n)))) break;
        }
        close(client);
      }
    });
  }
  ~EchoServer() {
    // Wakes the thread from accept(), which then fails and ends its loop; closing waits for the
    // join, so the thread never uses a closed descriptor. The join also needs the current client
    // to be gone: the tests declare the relay after this server, so it is destroyed first.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(DelayRelayTest, PassesBytesBothWaysAndTheEndOfEach) {
  EchoServer echo;
  DelayRelay relay(echo.port(), milliseconds(1));
  // More than the relay holds per direction, so that it has to stop reading.
  std::string bytes(24 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  const int fd = connect_to(relay.port());
  std::string echoed;
  // Reads while the main thread sends: with nobody reading, full buffers would stop the echo
  // server, then the relay, and at last send_all() itself.
  std::thread reader([&] { echoed = receive(fd); });
  ASSERT_TRUE(send_all(fd, bytes));
  shutdown(fd, SHUT_WR);  // the echo server closes only when this end reaches it
  reader.join();
  close(fd);
  EXPECT_EQ(echoed.size(), bytes.size());
  EXPECT_TRUE(echoed == bytes);
  EXPECT_EQ(relay.ConnectionCount(), 1);
}

TEST(DelayRelayTest, HoldsEachDirectionForTheDelay) {
  EchoServer echo;
  const milliseconds one_way(15);
  DelayRelay relay(echo.port(), one_way);
  const int fd = connect_to(relay.port());
  // The first exchange also pays the handshake's round trip.
  auto start = steady_clock::now();
  ASSERT_TRUE(send_all(fd, "ping"));
  EXPECT_EQ(receive(fd, 4), "ping");
  // The handshake's and the echo's round trips of 30 ms each make at least 60 ms; the second
  // exchange pays only the echo's 30 ms.
  EXPECT_GE(steady_clock::now() - start, 4 * one_way);
  start = steady_clock::now();
  ASSERT_TRUE(send_all(fd, "pong"));
  EXPECT_EQ(receive(fd, 4), "pong");
  EXPECT_GE(steady_clock::now() - start, 2 * one_way);
  close(fd);
}

TEST(DelayRelayTest, ClosesTheClientWhenTheTargetRefuses) {
  DelayRelay relay(UnusedLoopbackPort(), milliseconds(1));
  const int fd = connect_to(relay.port());
  // The relay itself accepts the client, so connect_to() succeeds and the refusal shows as an end
  // or a reset, both empty here.
  EXPECT_EQ(receive(fd), "");
  close(fd);
}

}  // namespace
}  // namespace velkor::testing
