#include "brevin/download_phase.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "brevin/patch_choice.h"
#include "brevin/service_hosts.h"
#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "filesystem/path.h"
#include "net/http_request.h"
#include "net/transfer_engine.h"
#include "net/url_redaction.h"

namespace velkor::brevin {
namespace {

using bytes_callback = std::function<void(std::uint64_t, std::uint64_t)>;

// Adds up what each download has done, in declared bytes fetched (a patch's
// where it comes as one), and reports the whole as 5 to 85, and the bytes
// done of those still to fetch. Called from the network thread and the
// workers; the lock keeps the reports in order and one at a time.
class ProgressTotal {
 public:
  ProgressTotal(const std::vector<download_operation>& downloads, const std::vector<bool>& staged,
                const progress_callback& progress, const bytes_callback& bytes)
      : progress_(progress),
        bytes_(bytes),
        staged_(staged),
        done_(downloads.size(), 0),
        before_(downloads.size(), 0) {
    for (const download_operation& d : downloads) weights_.push_back(fetched_size(d));
    for (std::size_t i = 0; i < downloads.size(); ++i)
      if (!staged_[i]) bytes_total_ += fetched_size(downloads[i]);
    for (double w : weights_) total_ += w;
    // Without declared sizes every download counts alike.
    if (total_ <= 0) {
      std::fill(weights_.begin(), weights_.end(), 1.0);
      total_ = static_cast<double>(weights_.size());
      uniform_ = true;
    }
  }

  // Download i is at `percent` of its announced length.
  void report(std::size_t i, double percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double part = before_[i] + std::clamp(percent, 0.0, 100.0) / 100 * weights_[i];
    if (part <= done_[i]) return;
    sum_ += part - done_[i];
    // Declared sizes only: without them the weights are not bytes.
    if (bytes_ && !staged_[i] && !uniform_ && bytes_total_ > 0) {
      bytes_done_ += static_cast<std::uint64_t>(part) - static_cast<std::uint64_t>(done_[i]);
      bytes_(bytes_done_, bytes_total_);
    }
    done_[i] = part;
    const double value = std::min(85.0, 5 + 80 * sum_ / total_);
    if (value <= last_) return;
    last_ = value;
    progress_(value);
  }

  // Download i, done as far as it went, fetches `bytes` more: the whole
  // goes further, and the value waits until the download passes it again.
  void extend(std::size_t i, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    before_[i] = done_[i];
    weights_[i] = uniform_ ? 1.0 : static_cast<double>(bytes);
    total_ += weights_[i];
    if (!staged_[i] && !uniform_) bytes_total_ += bytes;
  }

  // All downloads ended: the last report is exactly 85.
  void complete() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ < 85) progress_(85);
    last_ = 85;
  }

 private:
  std::mutex mutex_;
  const progress_callback& progress_;
  const bytes_callback& bytes_;
  const std::vector<bool>& staged_;
  std::uint64_t bytes_total_ = 0;
  std::uint64_t bytes_done_ = 0;
  std::vector<double> weights_;
  std::vector<double> done_;
  std::vector<double> before_;  // what a download had done before its whole file
  double total_ = 0;
  bool uniform_ = false;
  double sum_ = 0;
  double last_ = 0;
};

}  // namespace

bool download_all(net::TransferEngine& engine, const std::vector<download_operation>& downloads,
                  const std::vector<bool>& staged, filesystem::LogFile& log,
                  const progress_callback& progress, service_hosts* hosts,
                  const bytes_callback& bytes) {
  const std::size_t count = downloads.size();
  if (count == 0) return true;
  ProgressTotal total(downloads, staged, progress, bytes);

  std::mutex mutex;
  std::condition_variable signal;
  std::deque<std::pair<std::size_t, bool>> ended;  // guarded by `mutex`
  std::vector<bool> failed(count, false);
  std::vector<std::string> causes(count);
  std::vector<failure_category> categories(count);

  // Twice the transfers at once: a download whose transfer is done may still
  // be decoding while the next one's transfer runs. Only these are built, so
  // a component of many thousand files never holds that many chains.
  const std::size_t window = 2 * engine.max_transfers();
  std::map<std::size_t, std::unique_ptr<net::Download>> running;
  // Two paths of one content share a staged file: the second download of it
  // waits for the first instead of writing the same file at once.
  std::map<filesystem::path, std::deque<std::size_t>> busy;
  std::deque<std::size_t> ready;  // started next, before the list goes on
  // The largest first: their transfers and decoding then overlap the many
  // small ones instead of running alone at the end, while the small ones
  // fill the slots the large ones leave.
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return fetched_size(downloads[a]) > fetched_size(downloads[b]);
  });
  std::size_t next = 0;
  // The host each download is on; kAsWritten: its URL as the manifest
  // gives it, with nowhere else to go.
  constexpr std::size_t kAsWritten = static_cast<std::size_t>(-1);
  std::vector<std::size_t> host_of(count, kAsWritten);
  std::vector<std::string> url_of(count);
  std::vector<char> tried(count, 0);
  // Moves download i to the next host from `from` on that may still be
  // asked; false when there is none.
  const auto place = [&](std::size_t i, std::size_t from) {
    const std::size_t host = hosts->next_host(from);
    if (host >= hosts->size()) return false;
    url_of[i] = hosts->on_host(downloads[i].url, host);
    host_of[i] = host;
    return true;
  };
  // Downloads whose patch failed: fetched again as the whole file.
  std::vector<bool> whole(count, false);
  // False, with the cause, when every host the file could come from has
  // failed in this run: it is not asked for again.
  const auto start = [&](std::size_t i) {
    std::unique_ptr<net::Download> download;
    if (downloads[i].patch && !whole[i]) {
      // From where the manifest names it: a patch that cannot be had falls
      // back to the whole file, which has the other hosts.
      download = make_patch_download(downloads[i]);
    } else if (!tried[i]) {
      tried[i] = 1;
      if (hosts != nullptr && !hosts->on_host(downloads[i].url, 0).empty() && !place(i, 0)) {
        causes[i] = "no host of the download service is left to ask in this run";
        categories[i] = failure_category::connection;
        return false;
      }
    }
    if (!download) {
      download = make_download_brevin_op(
          downloads[i], host_of[i] == kAsWritten ? std::string(downloads[i].url) : url_of[i]);
    }
    net::Download* started = download.get();
    // A host that cannot be reached is left for the next one at once, so a
    // dead host costs one connection attempt per run, not one per file.
    if (host_of[i] != kAsWritten && hosts->next_host(host_of[i] + 1) < hosts->size())
      started->request().mRetryUnreachable = false;
    // Beside its staged file: decoded once complete, never paused.
    started->setSpoolFolder(downloads[i].destination.get().parent_path());
    running.emplace(i, std::move(download));
    started->start(
        engine, [&total, i](double percent) { total.report(i, percent); },
        [&, i](bool ok) {
          std::lock_guard<std::mutex> lock(mutex);
          ended.emplace_back(i, ok);
          signal.notify_one();
        });
    return true;
  };
  // Download i ended for good: the next one waiting for its staged file
  // may go.
  const auto release = [&](std::size_t i) {
    total.report(i, 100);
    auto it = busy.find(downloads[i].destination);
    if (it->second.empty()) {
      busy.erase(it);
    } else {
      ready.push_back(it->second.front());
      it->second.pop_front();
    }
  };
  while (next < count || !running.empty() || !ready.empty()) {
    while ((next < count || !ready.empty()) && running.size() < window) {
      std::size_t i;
      if (!ready.empty()) {
        i = ready.front();
        ready.pop_front();
      } else {
        i = order[next++];
        if (staged[i]) {
          log << "Reusing staged " << downloads[i].file_sha1 << std::endl;
          total.report(i, 100);
          continue;
        }
        auto [it, fresh] = busy.try_emplace(downloads[i].destination);
        if (!fresh) {
          it->second.push_back(i);
          continue;
        }
      }
      if (!start(i)) {
        failed[i] = true;
        release(i);
      }
    }
    if (running.empty()) continue;
    std::deque<std::pair<std::size_t, bool>> batch;
    {
      std::unique_lock<std::mutex> lock(mutex);
      signal.wait(lock, [&] { return !ended.empty(); });
      batch.swap(ended);
    }
    for (const auto& [i, ok] : batch) {
      failed[i] = !ok;
      if (!ok) causes[i] = running.at(i)->error_text();
      if (!ok) categories[i] = running.at(i)->error_category();
      // The destination stays this download's: it goes again at once.
      if (!ok && downloads[i].patch && !whole[i]) {
        const download_operation& d = downloads[i];
        log << "The patch for "
            << (d.file_path != nullptr ? d.file_path->toUnixyPath() : d.destination.toUnixyPath())
            << " failed: " << causes[i] << "; downloading the whole file." << std::endl;
        whole[i] = true;
        total.report(i, 100);
        total.extend(i, d.download_size);
        running.erase(i);
        ready.push_front(i);
        continue;
      }
      if (!ok && host_of[i] != kAsWritten) {
        const net::HTTPRequest& request = running.at(i)->request();
        hosts->failed(host_of[i],
                      "could not download " + net::redact_url(url_of[i]) + ": " + causes[i],
                      request.mState == net::RequestState::Failed, log);
        // The failed attempt's chain has removed what it wrote; the file
        // keeps its place in the staging folder for the next attempt.
        if (place(i, host_of[i] + 1)) {
          running.erase(i);
          ready.push_front(i);
          continue;
        }
      }
      running.erase(i);
      release(i);
    }
  }
  total.complete();

  bool all_downloaded = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (!failed[i]) continue;
    const std::string url = net::redact_url(downloads[i].url);
    // The first line is the one callers and scripts match; the cause follows.
    log << "Download of " << url << " failed." << std::endl;
    log << "Cause: " << causes[i] << std::endl;
    // The first in the list stands for all in the message box.
    if (all_downloaded)
      record_failure(categories[i], "could not download " + url + ": " + causes[i], url);
    all_downloaded = false;
  }
  return all_downloaded;
}

}  // namespace velkor::brevin
