#include "brevin/download_phase.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brevin/download_schedule.h"
#include "brevin/patch_choice.h"
#include "brevin/service_hosts.h"
#include "brevin/update_run.h"
#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "filesystem/path.h"
#include "net/http_request.h"
#include "net/transfer_engine.h"
#include "net/url_redaction.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::brevin {
namespace {

using bytes_callback = std::function<void(std::uint64_t, std::uint64_t)>;

// Adds up what each download has done, in declared bytes fetched (a patch's
// where it comes as one), and reports the whole as 5 to 85, and the bytes
// done of those still to fetch. Called from the network thread and the
// workers; the lock keeps the reports in order and one at a time. A
// download's weight is its declared size, looked up when needed: only the
// few that fall back from a patch to the whole file keep one of their own.
class ProgressTotal {
 public:
  ProgressTotal(const std::vector<download_operation>& downloads, const std::vector<bool>& staged,
                const progress_callback& progress, const bytes_callback& bytes)
      : progress_(progress),
        bytes_(bytes),
        downloads_(downloads),
        staged_(staged),
        done_(downloads.size(), 0) {
    for (std::size_t i = 0; i < downloads.size(); ++i) {
      total_ += static_cast<double>(fetched_size(downloads[i]));
      if (!staged_[i]) bytes_total_ += fetched_size(downloads[i]);
    }
    // Without declared sizes every download counts alike.
    if (total_ <= 0) {
      total_ = static_cast<double>(downloads.size());
      uniform_ = true;
    }
  }

  // Download i is at `percent` of its announced length.
  void report(std::size_t i, double percent) {
    sync::MutexLock lock(mutex_);
    const auto extended = extended_.find(i);
    const double before = extended != extended_.end() ? extended->second.before : 0;
    const double weight = extended != extended_.end() ? extended->second.weight
                          : uniform_                  ? 1.0
                                     : static_cast<double>(fetched_size(downloads_[i]));
    const double part = before + std::clamp(percent, 0.0, 100.0) / 100 * weight;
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
    sync::MutexLock lock(mutex_);
    extension& extended = extended_[i];
    extended.before = done_[i];
    extended.weight = uniform_ ? 1.0 : static_cast<double>(bytes);
    total_ += extended.weight;
    if (!staged_[i] && !uniform_) bytes_total_ += bytes;
  }

  // All downloads ended: the last report is exactly 85.
  void complete() {
    sync::MutexLock lock(mutex_);
    if (last_ < 85) progress_(85);
    last_ = 85;
  }

 private:
  // A download that goes on with its whole file: what it had done before,
  // and the whole file's weight.
  struct extension {
    double before = 0;
    double weight = 0;
  };

  sync::Mutex mutex_;
  const progress_callback& progress_;
  const bytes_callback& bytes_;
  const std::vector<download_operation>& downloads_;
  const std::vector<bool>& staged_;
  std::uint64_t bytes_total_ VELKOR_GUARDED_BY(mutex_) = 0;
  std::uint64_t bytes_done_ VELKOR_GUARDED_BY(mutex_) = 0;
  std::vector<double> done_ VELKOR_GUARDED_BY(mutex_);
  std::map<std::size_t, extension> extended_ VELKOR_GUARDED_BY(mutex_);
  double total_ VELKOR_GUARDED_BY(mutex_) = 0;
  bool uniform_ VELKOR_GUARDED_BY(mutex_) = false;
  double sum_ VELKOR_GUARDED_BY(mutex_) = 0;
  double last_ VELKOR_GUARDED_BY(mutex_) = 0;
};

// Which host of the service each download is asked on. Without hosts, or
// for a URL on none of them, a download keeps its URL as the manifest writes
// it, with nowhere else to go.
class host_placement {
 public:
  host_placement(const std::vector<download_operation>& downloads, service_hosts* hosts)
      : downloads_(downloads),
        hosts_(hosts),
        host_of_(downloads.size(), kAsWritten),
        tried_(downloads.size(), 0) {}

  // Before download i's first attempt at its whole file: false when every
  // host it could come from has failed in this run. Later calls keep the
  // host it is on.
  bool place_first(std::size_t i) {
    if (tried_[i]) return true;
    tried_[i] = 1;
    return hosts_ == nullptr || hosts_->on_host(downloads_[i].url(), 0).empty() || place(i, 0);
  }

  bool on_host(std::size_t i) const { return host_of_[i] != kAsWritten; }
  // Made again at each ask rather than held: a URL per file of a large
  // component would cost megabytes for the whole run.
  std::string url(std::size_t i) const {
    return on_host(i) ? hosts_->on_host(downloads_[i].url(), host_of_[i])
                      : std::string(downloads_[i].url());
  }
  // Another host may still be asked after download i's.
  bool has_next(std::size_t i) const {
    return on_host(i) && hosts_->next_host(host_of_[i] + 1) < hosts_->size();
  }

  // Download i failed on its host, which is told: the download moves to the
  // next host that may still be asked; false when none is left.
  bool move_on(std::size_t i, const std::string& cause, bool unreachable,
               filesystem::LogFile& log) {
    hosts_->failed(host_of_[i], "could not download " + net::redact_url(url(i)) + ": " + cause,
                   unreachable, log);
    return place(i, host_of_[i] + 1);
  }

 private:
  static constexpr std::size_t kAsWritten = static_cast<std::size_t>(-1);

  bool place(std::size_t i, std::size_t from) {
    const std::size_t host = hosts_->next_host(from);
    if (host >= hosts_->size()) return false;
    host_of_[i] = host;
    return true;
  }

  const std::vector<download_operation>& downloads_;
  service_hosts* const hosts_;
  std::vector<std::size_t> host_of_;
  std::vector<char> tried_;
};

// Why an attempt at a download failed; kept for the downloads that failed
// only, by index.
struct download_failure {
  std::string cause;
  failure_category category = failure_category::connection;
};
using download_failures = std::map<std::size_t, download_failure>;

// One "Download of <url> failed." line and its cause per failed download, in
// list order; the first is recorded as the run's failure. True when none
// failed.
bool log_failures(const std::vector<download_operation>& downloads, const std::vector<bool>& failed,
                  const download_failures& failures, filesystem::LogFile& log) {
  bool all_downloaded = true;
  for (const auto& [i, failure] : failures) {
    if (!failed[i]) continue;
    const std::string url = net::redact_url(downloads[i].url());
    // The first line is the one callers and scripts match; the cause follows.
    log << "Download of " << url << " failed." << std::endl;
    log << "Cause: " << failure.cause << std::endl;
    // The first in the list stands for all in the message box.
    if (all_downloaded)
      record_failure(failure.category, "could not download " + url + ": " + failure.cause, url);
    all_downloaded = false;
  }
  return all_downloaded;
}

}  // namespace

bool download_all(net::TransferEngine& engine, const std::vector<download_operation>& downloads,
                  const std::vector<bool>& staged, filesystem::LogFile& log,
                  const progress_callback& progress, service_hosts* hosts,
                  const bytes_callback& bytes, const std::function<void(std::size_t)>& ended_well) {
  const std::size_t count = downloads.size();
  if (count == 0) return true;
  ProgressTotal total(downloads, staged, progress, bytes);

  // The downloads that ended, as their ends arrive.
  struct Ends {
    sync::Mutex mutex;
    sync::CondVar signal;
    std::deque<std::pair<std::size_t, bool>> ended VELKOR_GUARDED_BY(mutex);
  } ends;
  std::vector<bool> failed(count, false);
  download_failures failures;

  // Twice the transfers at once: a download whose transfer is done may still
  // be decoding while the next one's transfer runs. Only these are built, so
  // a component of many thousand files never holds that many chains.
  download_schedule schedule(downloads, staged, 2 * engine.max_transfers());
  std::map<std::size_t, std::unique_ptr<net::Download>> running;
  host_placement placement(downloads, hosts);
  // False, with the cause, when every host the file could come from has
  // failed in this run: it is not asked for again.
  const auto start = [&](std::size_t i) {
    std::unique_ptr<net::Download> download;
    if (!schedule.whole_file(i)) {
      // From where the manifest names it: a patch that cannot be had falls
      // back to the whole file, which has the other hosts.
      download = make_patch_download(downloads[i]);
    } else if (!placement.place_first(i)) {
      failures[i] = {"no host of the download service is left to ask in this run",
                     failure_category::connection};
      return false;
    }
    if (!download) download = make_download_brevin_op(downloads[i], placement.url(i));
    net::Download* started = download.get();
    // A host that cannot be reached is left for the next one at once, so a
    // dead host costs one connection attempt per run, not one per file.
    if (placement.has_next(i)) started->request().setRetryUnreachable(false);
    // Beside its staged file: decoded once complete, never paused.
    started->setSpoolFolder(downloads[i].destination.get().parent_path());
    running.emplace(i, std::move(download));
    started->start(
        engine, [&total, i](double percent) { total.report(i, percent); },
        [&ends, i](bool ok) {
          sync::MutexLock lock(ends.mutex);
          ends.ended.emplace_back(i, ok);
          ends.signal.notify_one();
        });
    return true;
  };
  // Download i ended for good.
  const auto finish = [&](std::size_t i) {
    total.report(i, 100);
    schedule.finish(i);
  };
  while (!schedule.done()) {
    while (const std::optional<download_schedule::turn> turn = schedule.next()) {
      const std::size_t i = turn->index;
      if (turn->staged) {
        log << "Reusing staged " << downloads[i].file_sha1() << std::endl;
        total.report(i, 100);
      } else if (!start(i)) {
        failed[i] = true;
        finish(i);
      }
    }
    if (running.empty()) continue;
    std::deque<std::pair<std::size_t, bool>> batch;
    {
      sync::MutexLock lock(ends.mutex);
      while (ends.ended.empty()) ends.signal.wait(lock);
      batch.swap(ends.ended);
    }
    for (const auto& [i, ok] : batch) {
      failed[i] = !ok;
      if (!ok) failures[i] = {running.at(i)->error_text(), running.at(i)->error_category()};
      static const std::string no_cause;
      const std::string& cause = ok ? no_cause : failures[i].cause;
      // The destination stays this download's: it goes again at once.
      if (!ok && schedule.fall_back_to_whole_file(i)) {
        const download_operation& d = downloads[i];
        log << "The patch for "
            << (d.file_path != nullptr ? d.file_path->toUnixyPath() : d.destination.toUnixyPath())
            << " failed: " << cause << "; downloading the whole file." << std::endl;
        total.report(i, 100);
        total.extend(i, d.download_size());
        running.erase(i);
        continue;
      }
      if (!ok && placement.on_host(i)) {
        const bool unreachable = running.at(i)->request().state() == net::RequestState::Failed;
        // The failed attempt's chain has removed what it wrote; the file
        // keeps its place in the staging folder for the next attempt.
        if (placement.move_on(i, cause, unreachable, log)) {
          running.erase(i);
          schedule.again(i);
          continue;
        }
      }
      running.erase(i);
      finish(i);
      if (ok && ended_well) ended_well(i);
    }
  }
  total.complete();

  return log_failures(downloads, failed, failures, log);
}

}  // namespace velkor::brevin
