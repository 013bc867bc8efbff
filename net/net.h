#pragma once

namespace velkor::net {

// Prepares the network layer once per process; later calls do nothing. Safe
// to call from any thread. Returns true.
bool initialize();

}  // namespace velkor::net
