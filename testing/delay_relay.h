#pragma once

#include <chrono>
#include <memory>

namespace velkor::testing {

// A TCP relay on 127.0.0.1 that models the distance of a real link: every
// connection it accepts is forwarded to 127.0.0.1:target_port, and every byte
// is held `one_way` in each direction before it is passed on (10 ms gives 20
// ms round trips). The first bytes from the client also wait for the
// handshake round trip a real connection pays before it can send. Bandwidth,
// loss and congestion are not modelled. Half-closes are passed on with the
// same delay; a reset on either side closes both. At most a few MiB are held
// per direction: beyond that the relay stops reading, so a slow reader slows
// its writer as over a real link.
//
// One thread serves all connections; the destructor stops it and closes them.
class DelayRelay {
 public:
  // listen_port 0 takes a free port. Throws std::runtime_error when it cannot
  // listen.
  DelayRelay(int target_port, std::chrono::microseconds one_way, int listen_port = 0);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const;
  // Connections accepted so far.
  int ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
