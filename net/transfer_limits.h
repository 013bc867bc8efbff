#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velkor::net {

// The time and concurrency limits of the transfers, each a setting: the
// default below unless its environment variable holds a positive number
// (fractions allowed for the deadline). The updater inherits the bootstrap's
// environment, so one setting reaches both programs.
struct TransferLimits {
  // An attempt whose rate stays below `minimum_rate_bytes` per
  // `minimum_rate_seconds` for that long ends Failed, so a trickling service
  // cannot hold a transfer for ever. TOLVARINE_MINIMUM_RATE_BYTES and
  // TOLVARINE_MINIMUM_RATE_SECONDS.
  std::uint64_t minimum_rate_bytes = 1024;
  std::uint32_t minimum_rate_seconds = 30;
  // The whole release-manifest download, after which the bootstrap runs what
  // is installed. TOLVARINE_MANIFEST_DEADLINE_SECONDS.
  std::chrono::milliseconds manifest_deadline{30000};
  // Requests of one update run in flight at most; the link may allow fewer
  // (TransferEngine). TOLVARINE_PARALLEL_DOWNLOADS.
  std::size_t parallel_downloads = 128;
};

// Read from the environment at each call.
TransferLimits transferLimits();

}  // namespace velkor::net
