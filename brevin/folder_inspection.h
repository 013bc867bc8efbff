#pragma once

#include <atomic>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "brevin/manifest.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace velkor::brevin {

// manifest::fromInspectedFolder with its lines written to `messages`. Once
// `stop` is set it gives up: the record is not valid and `ec` says
// operation_canceled, unless an earlier problem had set it.
manifest inspect_folder(filesystem::base_filesystem& fs, const filesystem::path& folder,
                        std::error_code& ec, std::ostream& messages, const std::atomic<bool>& stop);

// An inspection of `folder` on a thread of its own, started at construction,
// for a run with other work to do meanwhile. Its lines are held until
// take() and written to standard error then, so that a run which never uses
// the result shows none of them. The destructor stops it and waits. `fs`
// must outlive it and be safe to use from two threads at once.
class background_inspection {
 public:
  background_inspection(filesystem::base_filesystem& fs, const filesystem::path& folder);
  background_inspection(const background_inspection&) = delete;
  background_inspection& operator=(const background_inspection&) = delete;
  ~background_inspection();

  // Waits for the record; once only.
  manifest take(std::error_code& ec);

 private:
  std::atomic<bool> stop_{false};
  std::ostringstream messages_;
  std::error_code ec_;
  manifest result_;
  std::thread thread_;
};

}  // namespace velkor::brevin
