#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "brevin/update_solution.h"
#include "filesystem/path.h"

namespace velkor::brevin {

// The order in which the downloads of an update run start, without the
// network: the largest first (in list order among equals), at most `window`
// at once, a file already staged counted done without a start, and a
// download whose staged file another one is writing started only once that
// one has ended. A download that goes again (a failed patch fetched as the
// whole file, a file moved to the next host) and one whose staged file has
// come free go before the rest of the list. `downloads` and `staged` must
// outlive it. One thread.
class download_schedule {
 public:
  download_schedule(const std::vector<download_operation>& downloads,
                    const std::vector<bool>& staged, std::size_t window);

  struct turn {
    std::size_t index;
    // Found staged: nothing to start, and it takes no place in the window.
    bool staged;
  };
  // The next download to start now; none while the window is full or no
  // download waits. A download handed out counts as running until it is
  // finished or goes again.
  std::optional<turn> next();

  // Download i ended for good, whatever its result.
  void finish(std::size_t i);
  // Download i ended and goes again at once.
  void again(std::size_t i);
  // Download i's patch failed: true when it now goes again as the whole
  // file; false when it was the whole file already (or had no patch).
  bool fall_back_to_whole_file(std::size_t i);
  // Download i fetches its whole file, not its patch.
  bool whole_file(std::size_t i) const { return !downloads_[i].patch || whole_[i]; }

  std::size_t running() const { return running_; }
  // Every download has been handed out and has finished.
  bool done() const { return next_ == order_.size() && running_ == 0 && ready_.empty(); }

 private:
  const std::vector<download_operation>& downloads_;
  const std::vector<bool>& staged_;
  const std::size_t window_;
  std::vector<std::size_t> order_;
  std::size_t next_ = 0;  // in order_
  std::size_t running_ = 0;
  std::deque<std::size_t> ready_;  // started next, before the list goes on
  // The staged files being written, each with the downloads waiting for it.
  std::map<filesystem::path, std::deque<std::size_t>> busy_;
  std::vector<bool> whole_;
};

}  // namespace velkor::brevin
