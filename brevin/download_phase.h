#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "brevin/progress_callback.h"
#include "brevin/update_solution.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::net {
class TransferEngine;
}

namespace velkor::brevin {

class service_hosts;

// The download step of an update run: every download of `downloads` not
// already `staged` runs on `engine`, several at once, and each is attempted
// whatever the others do. With `hosts`, a download that fails on one host
// (no answer, a time-out, a status of 400 or more, a wrong size or digest)
// is started again on the next host that may still be asked, and fails only
// when none is left; what a failed attempt wrote is gone before the next
// starts. Afterwards one "Download of <url> failed: <cause>" line per
// failure is logged, in list order, and the first is recorded as the run's
// failure. Progress runs from 5 to 85 in proportion to the declared sizes
// done, never goes down and ends at 85; its calls never overlap but come
// from the engine's threads. `bytes`, when set, follows the declared bytes
// of the downloads not staged, as they arrive. `ended_well`, when set, is
// called on the calling thread with the index of each download not staged
// as soon as it has ended with success for good: its staged file is there,
// complete and checked. True when all succeeded.
bool download_all(net::TransferEngine& engine, const std::vector<download_operation>& downloads,
                  const std::vector<bool>& staged, filesystem::LogFile& log,
                  const progress_callback& progress, service_hosts* hosts = nullptr,
                  const std::function<void(std::uint64_t, std::uint64_t)>& bytes = {},
                  const std::function<void(std::size_t)>& ended_well = {});

}  // namespace velkor::brevin
