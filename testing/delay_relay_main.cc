// delay_relay LISTEN_PORT TARGET_PORT ONE_WAY_MS: forwards connections on
// 127.0.0.1:LISTEN_PORT to 127.0.0.1:TARGET_PORT with ONE_WAY_MS (may be
// fractional) added in each direction, until SIGINT or SIGTERM. Puts a
// loopback server at the distance of a real link for benchmarks and by-hand
// trials.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "testing/delay_relay.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  const long listen_port = argc == 4 ? std::strtol(argv[1], &end, 10) : -1;
  const long target_port = argc == 4 ? std::strtol(argv[2], &end, 10) : -1;
  const double one_way_ms = argc == 4 ? std::strtod(argv[3], &end) : -1;
  if (listen_port < 0 || listen_port > 65535 || target_port <= 0 || target_port > 65535 ||
      one_way_ms < 0 || one_way_ms > 10000 || *end != '\0') {
    std::fprintf(stderr, "usage: delay_relay LISTEN_PORT TARGET_PORT ONE_WAY_MS\n");
    return 2;
  }
  // Blocked before the relay's thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    velkor::testing::DelayRelay relay(
        static_cast<int>(target_port),
        std::chrono::microseconds(static_cast<long long>(one_way_ms * 1000)),
        static_cast<int>(listen_port));
    std::printf("delay_relay: 127.0.0.1:%d -> 127.0.0.1:%ld, %g ms each way\n", relay.port(),
                target_port, one_way_ms);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delay_relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
