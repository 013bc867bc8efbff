#include "brevin/download_schedule.h"

#include <algorithm>

#include "brevin/patch_choice.h"

namespace velkor::brevin {

download_schedule::download_schedule(const std::vector<download_operation>& downloads,
                                     const std::vector<bool>& staged, std::size_t window)
    : downloads_(downloads),
      staged_(staged),
      window_(window),
      order_(downloads.size()),
      whole_(downloads.size(), false) {
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // The largest first: their transfers and decoding then overlap the many
  // small ones instead of running alone at the end, while the small ones
  // fill the slots the large ones leave.
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    return fetched_size(downloads[a]) > fetched_size(downloads[b]);
  });
}

std::optional<download_schedule::turn> download_schedule::next() {
  while (running_ < window_) {
    if (!ready_.empty()) {
      const std::size_t i = ready_.front();
      ready_.pop_front();
      ++running_;
      return turn{i, false};
    }
    if (next_ == order_.size()) return std::nullopt;
    const std::size_t i = order_[next_++];
    if (staged_[i]) return turn{i, true};
    // Two paths of one content share a staged file: the second download of
    // it waits for the first instead of writing the same file at once.
    auto [it, fresh] = busy_.try_emplace(downloads_[i].destination);
    if (!fresh) {
      it->second.push_back(i);
      continue;
    }
    ++running_;
    return turn{i, false};
  }
  return std::nullopt;
}

void download_schedule::finish(std::size_t i) {
  --running_;
  // The next one waiting for its staged file may go.
  auto it = busy_.find(downloads_[i].destination);
  if (it->second.empty()) {
    busy_.erase(it);
  } else {
    ready_.push_back(it->second.front());
    it->second.pop_front();
  }
}

void download_schedule::again(std::size_t i) {
  // The staged file stays this download's.
  --running_;
  ready_.push_front(i);
}

bool download_schedule::fall_back_to_whole_file(std::size_t i) {
  if (whole_file(i)) return false;
  whole_[i] = true;
  again(i);
  return true;
}

}  // namespace velkor::brevin
