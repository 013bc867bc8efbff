#include "net/transfer_engine.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/curl_options.h"
#include "net/curl_transfer.h"
#include "net/net.h"
#include "net/rate_budget.h"
#include "net/transfer_limits.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::net {

using detail::Transfer;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPausedPoll(5);
// libcurl 7.88 can leave the last bytes of an HTTP/2 stream it has already
// received unread until something makes it look at the stream again: a
// transfer quiet for this long is nudged, a few times at most. Each nudge
// restarts libcurl's own minimum-rate clock, so they stay few and far apart
// (a trickling service is still cut off by the minimum rate and the idle
// limit, only a few seconds later).
constexpr std::chrono::milliseconds kNudgeAfter(1000);
constexpr int kMaxNudges = 3;

// The engine (its Impl) whose network thread this is, if any.
thread_local const void* network_of_thread = nullptr;

struct TransferEngine::Impl {
  Impl(std::size_t max, std::chrono::milliseconds idle_exit);
  ~Impl();

  void Run();
  // The network thread's work on a caller's thread; see drive().
  bool Drive(const std::function<bool()>& done);
  // One round of it: what other threads handed over, the transfers' start,
  // libcurl's work and the ends. Returns how long to wait for the next
  // round, or none when stopping. A `driver` sets `hand_over`, doing
  // nothing, once another thread has submitted a transfer.
  std::optional<std::chrono::milliseconds> Round(bool driver, bool& hand_over);
  void Start(Clock::time_point now);
  // Lets transfers the rate budget held back go on while it has room.
  void ReleaseHeld(Clock::time_point now);
  // Moves the delayed transfers that are due into the queue; returns how
  // long until the next one is.
  std::chrono::milliseconds Release(Clock::time_point now);
  // What a transfer that ended well says of the link.
  void Learn(CURL* easy);
  // A response under way over HTTP/2 says as much: the streams open up
  // before the first transfer ends, which for the largest files first may
  // be long on a slow link.
  void LearnEarly();
  std::size_t InFlight() const { return multiplexing ? max_transfers : per_host; }
  void End(std::uint64_t id, CURLcode result, const char* reason);
  std::chrono::milliseconds CheckIdle(Clock::time_point now);
  void EndEverything();
  void Work();
  std::uint64_t Submit(Transfer* transfer, bool* drive);
  void Hand(std::vector<std::function<void()>>& more);
  void Flush();

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[data].unlock();
  }

  const std::size_t max_transfers;
  const std::size_t per_host;
  const std::size_t max_workers;
  std::atomic<bool> multiplexing{false};
  std::atomic<std::size_t> buffered{0};
  std::atomic<std::size_t> buffered_peak{0};
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  // libcurl takes these around what the share holds; they guard nothing of
  // ours, so they need no annotation.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  // What other threads hand to the network thread.
  sync::Mutex mutex;
  std::vector<std::pair<std::uint64_t, Transfer*>> incoming VELKOR_GUARDED_BY(mutex);
  std::vector<std::uint64_t> cancels VELKOR_GUARDED_BY(mutex);
  std::vector<std::uint64_t> resumes VELKOR_GUARDED_BY(mutex);
  std::uint64_t next_id VELKOR_GUARDED_BY(mutex) = 1;
  bool stopping VELKOR_GUARDED_BY(mutex) = false;
  // The shared engine's network thread ends after this long without work,
  // so a process that has long stopped fetching exits with no thread of ours
  // touching its connections; the next submit() starts it again.
  std::chrono::milliseconds idle_exit{0};
  bool network_running VELKOR_GUARDED_BY(mutex) = false;
  // A caller runs the network thread's work (network_running is set too);
  // another thread's submission asks it to hand over to a network thread.
  bool driving VELKOR_GUARDED_BY(mutex) = false;
  bool handing_over VELKOR_GUARDED_BY(mutex) = false;
  // Started by submit() when not running; detached by itself when idle.
  std::thread network VELKOR_GUARDED_BY(mutex);

  // The network thread's own.
  std::deque<std::uint64_t> queue;  // submitted, not started, in order
  // Submitted with a start time still ahead, by that time; also in `waiting`.
  std::multimap<Clock::time_point, std::uint64_t> delayed;
  std::unordered_map<std::uint64_t, Transfer*> waiting;
  std::unordered_map<std::uint64_t, Transfer*> active;
  std::unordered_map<CURL*, std::uint64_t> ids;
  // What the network thread posts (the transfers' data and ends) waits
  // until its round is over: waking a worker may take the network thread's
  // core, and the requests that round sends would wait for it.
  std::vector<std::function<void()>> deferred;
  // TOLVARINE_MAX_DOWNLOAD_RATE, for all transfers together.
  std::optional<RateBudget> budget;
  TransferLimits limits;

  sync::Mutex work_mutex;
  sync::CondVar work_ready;
  std::deque<std::function<void()>> tasks VELKOR_GUARDED_BY(work_mutex);
  std::vector<std::thread> workers VELKOR_GUARDED_BY(work_mutex);
  std::size_t idle_workers VELKOR_GUARDED_BY(work_mutex) = 0;
  bool work_stopping VELKOR_GUARDED_BY(work_mutex) = false;
};

TransferEngine::Impl::Impl(std::size_t max, std::chrono::milliseconds idle_exit_after)
    : max_transfers(std::clamp<std::size_t>(max, 1, TransferEngine::kMaxStreams)),
      per_host(std::min(max_transfers, TransferEngine::kConnectionsPerHost)),
      // Decoding is most of an install's work: one worker per core, so that
      // it runs on all of them; at least two, so that one slow chain does not
      // hold every other.
      max_workers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16)) {
  idle_exit = idle_exit_after;
  if (const std::optional<std::uint64_t> rate = maximumDownloadRate()) budget.emplace(*rate);
  limits = transferLimits();
  initialize();
  multi = curl_multi_init();
  share = curl_share_init();
  // The share is an optimisation: without its locks it would be unsafe, so
  // one libcurl refuses any part of is not used at all.
  if (share != nullptr &&
      !(VELKOR_CURL_SETOPT(share, CURLSHOPT_USERDATA, this) &&
        VELKOR_CURL_SETOPT(share, CURLSHOPT_LOCKFUNC, &Impl::Lock) &&
        VELKOR_CURL_SETOPT(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock) &&
        VELKOR_CURL_SETOPT(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) &&
        VELKOR_CURL_SETOPT(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS))) {
    curl_share_cleanup(share);
    share = nullptr;
  }
  if (multi != nullptr) {
    VELKOR_CURL_SETOPT(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // One host is the usual case: without multiplexing each transfer needs
    // a connection of its own, and the cache keeps them all for the next.
    VELKOR_CURL_SETOPT(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(per_host));
    VELKOR_CURL_SETOPT(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(per_host + 4));
    // libcurl's own default is 100; the server's limit, if lower, wins.
    VELKOR_CURL_SETOPT(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(max_transfers));
  }
}

TransferEngine::Impl::~Impl() {
  std::thread running;
  {
    // Taken from under the lock: once stopping, the network thread no
    // longer detaches itself, and the join below waits for it.
    sync::MutexLock lock(mutex);
    stopping = true;
    running = std::move(network);
  }
  if (multi != nullptr) curl_multi_wakeup(multi);
  if (running.joinable()) running.join();
  std::vector<std::thread> stopped;
  {
    sync::MutexLock lock(work_mutex);
    work_stopping = true;
    stopped = std::move(workers);
  }
  work_ready.notify_all();
  for (std::thread& worker : stopped) worker.join();
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (share != nullptr) curl_share_cleanup(share);
}

void TransferEngine::Impl::Run() {
  pthread_setname_np(pthread_self(), "tolvarine-net");
  network_of_thread = this;
  Clock::time_point idle_since = Clock::now();
  for (;;) {
    bool unused = false;
    const std::optional<std::chrono::milliseconds> round = Round(false, unused);
    if (!round) return;  // stopping
    std::chrono::milliseconds wait = *round;
    // A slot freed in this round goes to the next waiting transfer now, not
    // after the next wake-up: on a far link each idle moment of a slot adds
    // to every file's round trip.
    if (active.size() < InFlight() && !queue.empty()) continue;
    if (idle_exit.count() > 0) {
      if (!active.empty() || !waiting.empty()) {
        idle_since = Clock::now();
      } else if (Clock::now() - idle_since >= idle_exit) {
        sync::MutexLock lock(mutex);
        if (incoming.empty() && !stopping) {
          Flush();
          network_running = false;
          // Nobody joins a thread that ended by itself: a process that
          // exits before the next submit() would leave it unjoined.
          if (network.get_id() == std::this_thread::get_id()) network.detach();
          return;
        }
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  idle_exit - (Clock::now() - idle_since)));
      }
    }
    Flush();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

bool TransferEngine::Impl::Drive(const std::function<bool()>& done) {
  const void* outer = network_of_thread;
  network_of_thread = this;
  bool finished = false;
  for (;;) {
    bool hand_over = false;
    const std::optional<std::chrono::milliseconds> round = Round(true, hand_over);
    Flush();
    finished = done();
    if (!round || finished || hand_over) break;
    if (active.size() < InFlight() && !queue.empty()) continue;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(round->count()), nullptr);
  }
  network_of_thread = outer;
  sync::MutexLock lock(mutex);
  driving = false;
  handing_over = false;
  // What is left (another thread's transfers, a retry's backoff) goes on on
  // a network thread, as if it had run there all along.
  if (!stopping && (!active.empty() || !waiting.empty() || !incoming.empty())) {
    if (network.joinable()) network.join();
    network = std::thread(&Impl::Run, this);
  } else {
    network_running = false;
  }
  return finished;
}

std::optional<std::chrono::milliseconds> TransferEngine::Impl::Round(bool driver, bool& hand_over) {
  std::vector<std::pair<std::uint64_t, Transfer*>> added;
  std::vector<std::uint64_t> cancelled, resumed;
  bool stop;
  {
    sync::MutexLock lock(mutex);
    // Another thread's transfers are not run on a caller's thread, where
    // their callbacks could meet the locks that caller holds.
    if (driver && handing_over) {
      hand_over = true;
      return std::chrono::milliseconds(0);
    }
    added.swap(incoming);
    cancelled.swap(cancels);
    resumed.swap(resumes);
    stop = stopping;
  }
  const Clock::time_point arrived = Clock::now();
  for (const auto& [id, transfer] : added) {
    waiting.emplace(id, transfer);
    if (transfer->not_before > arrived) {
      delayed.emplace(transfer->not_before, id);
    } else {
      queue.push_back(id);
    }
  }
  if (stop || multi == nullptr) {
    EndEverything();
    Flush();
    if (stop) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::chrono::milliseconds(0);
  }
  for (std::uint64_t id : cancelled) {
    // A delayed entry whose transfer is gone is skipped when due.
    if (active.count(id) != 0) {
      End(id, CURLE_ABORTED_BY_CALLBACK, nullptr);
    } else if (auto it = waiting.find(id); it != waiting.end()) {
      Transfer* transfer = it->second;
      waiting.erase(it);
      transfer->transferEnded(CURLE_ABORTED_BY_CALLBACK, nullptr);
    }
  }
  const Clock::time_point now = Clock::now();
  for (std::uint64_t id : resumed) {
    auto it = active.find(id);
    if (it == active.end() || !it->second->paused) continue;
    Transfer* transfer = it->second;
    transfer->paused = false;
    transfer->last_activity = now;
    // May deliver the held data at once, and pause again.
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
  }
  const std::chrono::milliseconds due = Release(now);
  Start(now);
  ReleaseHeld(now);

  int running = 0;
  curl_multi_perform(multi, &running);
  if (!multiplexing) LearnEarly();
  Flush();
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto it = ids.find(message->easy_handle);
    if (it != ids.end()) End(it->second, message->data.result, nullptr);
  }
  return std::min(due, CheckIdle(Clock::now()));
}

std::chrono::milliseconds TransferEngine::Impl::Release(Clock::time_point now) {
  while (!delayed.empty() && delayed.begin()->first <= now) {
    const std::uint64_t id = delayed.begin()->second;
    delayed.erase(delayed.begin());
    // A retry goes before the transfers that have not had their first try.
    if (waiting.count(id) != 0) queue.push_front(id);
  }
  if (delayed.empty()) return std::chrono::milliseconds(1000);
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first - now));
}

void TransferEngine::Impl::Learn(CURL* easy) {
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
  if (version == CURL_HTTP_VERSION_2_0) {
    multiplexing = true;
  } else if (version == CURL_HTTP_VERSION_1_1 || version == CURL_HTTP_VERSION_1_0) {
    multiplexing = false;
  }
}

void TransferEngine::Impl::LearnEarly() {
  for (const auto& entry : active) {
    long version = 0;
    // Zero until the response's status line has come.
    if (curl_easy_getinfo(entry.second->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        version == CURL_HTTP_VERSION_2_0) {
      multiplexing = true;
      return;
    }
  }
}

void TransferEngine::Impl::Start(Clock::time_point now) {
  while (active.size() < InFlight() && !queue.empty()) {
    const std::uint64_t id = queue.front();
    queue.pop_front();
    auto it = waiting.find(id);
    if (it == waiting.end()) continue;  // cancelled while it waited
    Transfer* transfer = it->second;
    waiting.erase(it);
    // The idle limit counts from the start, not from the submission.
    transfer->last_activity = now;
    if (budget) {
      transfer->budget = &*budget;
      VELKOR_CURL_SETOPT(transfer->easy, CURLOPT_LOW_SPEED_TIME, 0L);
      transfer->rate_watch.emplace(limits.minimum_rate_bytes, limits.minimum_rate_seconds, now);
    }
    if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
      transfer->transferEnded(CURLE_OUT_OF_MEMORY, nullptr);
      continue;
    }
    active.emplace(id, transfer);
    ids.emplace(transfer->easy, id);
  }
}

// Lets held transfers go on while the budget has room, the longest held
// first: each takes a chunk at once, so the room goes to them in turn.
void TransferEngine::Impl::ReleaseHeld(Clock::time_point now) {
  if (!budget || !budget->has_room(now)) return;
  std::vector<Transfer*> held;
  for (const auto& entry : active) {
    if (entry.second->held) held.push_back(entry.second);
  }
  std::sort(held.begin(), held.end(),
            [](const Transfer* a, const Transfer* b) { return a->held_since < b->held_since; });
  for (Transfer* transfer : held) {
    if (!budget->has_room(now)) break;
    transfer->held = false;
    if (transfer->rate_watch) transfer->rate_watch->held(now - transfer->held_since);
    transfer->last_activity = now;
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
  }
}

void TransferEngine::Impl::End(std::uint64_t id, CURLcode result, const char* reason) {
  auto it = active.find(id);
  if (it == active.end()) return;
  Transfer* transfer = it->second;
  active.erase(it);
  ids.erase(transfer->easy);
  if (result == CURLE_OK) Learn(transfer->easy);
  curl_multi_remove_handle(multi, transfer->easy);
  transfer->transferEnded(result, reason);
}

// Ends the transfers idle for longer than their limit; returns how long the
// network thread may sleep before the next one could be.
std::chrono::milliseconds TransferEngine::Impl::CheckIdle(Clock::time_point now) {
  // The time-out counts from the last sign of life, not from the start, so a
  // large file on a slow line still completes.
  std::chrono::milliseconds wait(1000);
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> idle;
  std::vector<std::uint64_t> slow;
  for (const auto& [id, transfer] : active) {
    if (transfer->rate_watch &&
        !transfer->rate_watch->still_fast_enough(
            now, transfer->paused,
            transfer->held ? now - transfer->held_since : Clock::duration::zero())) {
      slow.push_back(id);
      continue;
    }
    if (transfer->held) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(budget->until_room(now)));
      continue;
    }
    // libcurl does not always wake the poll for the other streams of an
    // HTTP/2 connection while one of them is paused: look often instead.
    if (transfer->paused) wait = std::min(wait, kPausedPoll);
    if (transfer->paused || transfer->idle_limit.count() <= 0) continue;
    const auto quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->last_activity);
    if (quiet >= transfer->idle_limit) {
      idle.emplace_back(id, transfer->idle_limit);
      continue;
    }
    wait = std::min(wait, transfer->idle_limit - quiet);
    if (transfer->nudges >= kMaxNudges) continue;
    const Clock::time_point since = std::max(transfer->last_activity, transfer->last_nudge);
    const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
    if (still >= kNudgeAfter) {
      // A change of its pause state makes libcurl read the stream's
      // connection again at its next round (setting the state it already
      // has is a no-op).
      curl_easy_pause(transfer->easy, CURLPAUSE_RECV);
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
      transfer->last_nudge = now;
      ++transfer->nudges;
      wait = std::min(wait, kNudgeAfter);
    } else {
      wait = std::min(wait, kNudgeAfter - still);
    }
  }
  for (const std::uint64_t id : slow) {
    // Both texts fit their buffers with the largest numbers; a longer one
    // would only be cut.
    char reason[128];
    (void)std::snprintf(reason, sizeof reason,
                        "Operation too slow: less than %llu bytes in %lld s not held back by the "
                        "download rate budget",
                        static_cast<unsigned long long>(limits.minimum_rate_bytes),
                        static_cast<long long>(limits.minimum_rate_seconds));
    End(id, CURLE_OPERATION_TIMEDOUT, reason);
  }
  for (const auto& [id, limit] : idle) {
    char reason[64];
    (void)std::snprintf(reason, sizeof reason, "No data for %lld ms",
                        static_cast<long long>(limit.count()));
    End(id, CURLE_OPERATION_TIMEDOUT, reason);
  }
  return std::max(wait, std::chrono::milliseconds(1));
}

void TransferEngine::Impl::EndEverything() {
  std::vector<std::uint64_t> running;
  for (const auto& entry : active) running.push_back(entry.first);
  for (std::uint64_t id : running) End(id, CURLE_ABORTED_BY_CALLBACK, nullptr);
  for (const auto& entry : delayed) queue.push_back(entry.second);
  delayed.clear();
  for (std::uint64_t id : queue) {
    auto it = waiting.find(id);
    if (it == waiting.end()) continue;
    Transfer* transfer = it->second;
    waiting.erase(it);
    transfer->transferEnded(CURLE_ABORTED_BY_CALLBACK, nullptr);
  }
  queue.clear();
}

void TransferEngine::Impl::Work() {
  pthread_setname_np(pthread_self(), "tolvarine-work");
  sync::MutexLock lock(work_mutex);
  for (;;) {
    ++idle_workers;
    while (!work_stopping && tasks.empty()) work_ready.wait(lock);
    --idle_workers;
    if (tasks.empty()) return;  // stopping, and nothing left to do
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure is its own to report; the worker stays.
    }
    task = nullptr;
    lock.lock();
  }
}

TransferEngine::TransferEngine(std::size_t max_transfers)
    : TransferEngine(max_transfers, std::chrono::milliseconds(0)) {}

TransferEngine::TransferEngine(std::size_t max_transfers, std::chrono::milliseconds idle_exit)
    : mImpl(std::make_unique<Impl>(max_transfers, idle_exit)) {}

TransferEngine::~TransferEngine() = default;

TransferEngine& TransferEngine::shared() {
  // The process's engine, and the process it belongs to.
  static struct {
    sync::Mutex mutex;
    TransferEngine* engine VELKOR_GUARDED_BY(mutex) = nullptr;
    pid_t owner VELKOR_GUARDED_BY(mutex) = 0;
  } process;
  sync::MutexLock lock(process.mutex);
  if (process.engine == nullptr || process.owner != getpid()) {
    // A forked child has no network thread and must not talk over its
    // parent's TLS connections, nor close them: the parent's engine is
    // dropped without clean-up.
    process.engine = new TransferEngine(4, std::chrono::seconds(2));
    process.owner = getpid();
  }
  return *process.engine;
}

std::size_t TransferEngine::max_transfers() const { return mImpl->max_transfers; }

bool TransferEngine::reserve_buffer(std::size_t bytes) {
  std::size_t now = mImpl->buffered.load(std::memory_order_relaxed);
  do {
    if (now + bytes > kBufferBudget) return false;
  } while (!mImpl->buffered.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  std::size_t peak = mImpl->buffered_peak.load(std::memory_order_relaxed);
  while (now + bytes > peak && !mImpl->buffered_peak.compare_exchange_weak(
                                   peak, now + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

void TransferEngine::release_buffer(std::size_t bytes) {
  mImpl->buffered.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t TransferEngine::buffer_peak() const {
  return mImpl->buffered_peak.load(std::memory_order_relaxed);
}

void TransferEngine::Impl::Flush() {
  if (!deferred.empty()) Hand(deferred);
}

// Queues the tasks and wakes or starts a worker for each, as far as the
// pool allows; empties `more`.
void TransferEngine::Impl::Hand(std::vector<std::function<void()>>& more) {
  sync::MutexLock lock(work_mutex);
  for (std::function<void()>& task : more) tasks.push_back(std::move(task));
  more.clear();
  const std::size_t waking = std::min(idle_workers, tasks.size());
  for (std::size_t i = 0; i < waking; ++i) work_ready.notify_one();
  for (std::size_t ready = waking; ready < tasks.size() && workers.size() < max_workers; ++ready) {
    workers.emplace_back(&Impl::Work, this);
    // Named before it can take a task: a thread starts with the name of the
    // one that made it, the network thread's.
    pthread_setname_np(workers.back().native_handle(), "tolvarine-work");
  }
}

void TransferEngine::post(std::function<void()> task) {
  if (network_of_thread == mImpl.get()) {
    mImpl->deferred.push_back(std::move(task));
    return;
  }
  std::vector<std::function<void()>> one;
  one.push_back(std::move(task));
  mImpl->Hand(one);
}

std::uint64_t TransferEngine::submit(Transfer* transfer) {
  return mImpl->Submit(transfer, nullptr);
}

std::uint64_t TransferEngine::submit(Transfer* transfer, bool& drive) {
  return mImpl->Submit(transfer, &drive);
}

bool TransferEngine::drive(const std::function<bool()>& done) { return mImpl->Drive(done); }

std::uint64_t TransferEngine::Impl::Submit(Transfer* transfer, bool* drive) {
  std::uint64_t id;
  {
    sync::MutexLock lock(mutex);
    id = next_id++;
    incoming.emplace_back(id, transfer);
    if (drive != nullptr) *drive = false;
    if (driving && network_of_thread != this) handing_over = true;
    if (!network_running && !stopping) {
      network_running = true;
      // It has returned, or is about to without taking the lock again, and
      // has detached itself.
      if (network.joinable()) network.join();
      if (drive != nullptr && multi != nullptr) {
        // The caller runs the work until its transfer ends: a lone request
        // costs no thread start, and runs where its data is already cached.
        driving = true;
        *drive = true;
        return id;
      }
      network = std::thread(&Impl::Run, this);
    }
  }
  if (multi != nullptr) curl_multi_wakeup(multi);
  return id;
}

void TransferEngine::cancel(std::uint64_t id) {
  {
    sync::MutexLock lock(mImpl->mutex);
    mImpl->cancels.push_back(id);
  }
  if (mImpl->multi != nullptr) curl_multi_wakeup(mImpl->multi);
}

void TransferEngine::resume(std::uint64_t id) {
  {
    sync::MutexLock lock(mImpl->mutex);
    mImpl->resumes.push_back(id);
  }
  if (mImpl->multi != nullptr) curl_multi_wakeup(mImpl->multi);
}

void* TransferEngine::share_handle() const { return mImpl->share; }

}  // namespace velkor::net
