#include "net/transfer_limits.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velkor::net {
namespace {

// A positive finite number, or 0 for anything else (unset, empty, text).
double PositiveSetting(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only just before an exec.
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  // strtod leaves errno alone on success, so a stale value would reject a good number.
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0) return 0;
  return value;
}

}  // namespace

TransferLimits transferLimits() {
  TransferLimits limits;
  // Upper bounds keep the conversions defined; nobody means more.
  if (double bytes = PositiveSetting("TOLVARINE_MINIMUM_RATE_BYTES"); bytes >= 1)
    limits.minimum_rate_bytes = static_cast<std::uint64_t>(std::fmin(bytes, 1e12));
  if (double seconds = PositiveSetting("TOLVARINE_MINIMUM_RATE_SECONDS"); seconds >= 1)
    limits.minimum_rate_seconds = static_cast<std::uint32_t>(std::fmin(seconds, 86400.0));
  // 0.25 gives 250 ms; 0.0001 rounds to 0 and is raised to 1 ms.
  if (double seconds = PositiveSetting("TOLVARINE_MANIFEST_DEADLINE_SECONDS"); seconds > 0)
    limits.manifest_deadline = std::chrono::milliseconds(
        std::max<long long>(1, std::llround(std::fmin(seconds, 86400.0) * 1000)));
  if (double count = PositiveSetting("TOLVARINE_PARALLEL_DOWNLOADS"); count >= 1)
    limits.parallel_downloads = static_cast<std::size_t>(std::fmin(count, 256.0));
  return limits;
}

}  // namespace velkor::net
