/*
 * Shows the progress of a run as one terminal line that a background thread redraws, and prints a
 * summary at the end. Workers add to atomic counters without locking, while the mutex guards the
 * phase details and the output. Without a terminal no thread is started and only the summary is
 * printed.
 */
#include "tools/publish/progress.h"

#include <unistd.h>

#include <algorithm>

namespace velkor::publish {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

progress_meter::progress_meter(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {
  if (terminal_) drawer_ = std::thread([this] { run(); });
}

progress_meter::~progress_meter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that run() cannot miss it between its test and its wait. The lock is
    // released before the join, because run() needs it to leave the wait.
    stopping_ = true;
  }
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
}

void progress_meter::start_phase(const std::string& name, uint64_t files, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // exchange() takes the ending phase's total and resets it in one step. After phases of 300 and
  // 200 bytes, most_bytes_ is 300, not 500.
  most_bytes_ = std::max(most_bytes_, bytes_done_.exchange(0));
  files_done_ = 0;
  phase_ = name;
  phase_files_ = files;
  phase_bytes_ = bytes;
  phase_started_ = std::chrono::steady_clock::now();
}

void progress_meter::add(uint64_t files, uint64_t bytes) {
  files_done_ += files;
  bytes_done_ += bytes;
}

// Called with mutex_ held.
void progress_meter::draw() {
  if (phase_.empty()) return;
  const double elapsed = seconds_since(phase_started_);
  // Loaded once so that the amount and the rate on the line agree while workers keep adding.
  const uint64_t bytes = bytes_done_;
  (void)std::fprintf(out_, "\r\033[K%s: %llu/%llu files, %.1f/%.1f MB, %.1f MB/s", phase_.c_str(),
                     static_cast<unsigned long long>(files_done_.load()),
                     static_cast<unsigned long long>(phase_files_), megabytes(bytes),
                     megabytes(phase_bytes_), elapsed > 0 ? megabytes(bytes) / elapsed : 0.0);
  (void)std::fflush(out_);
}

void progress_meter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    draw();
    // Releases the mutex while waiting, which lets the other methods in between redraws; the
    // destructor's notify cuts the wait short.
    wake_.wait_for(lock, std::chrono::milliseconds(250));
  }
}

// The meter's writes, here, in draw() and in finish(), are not checked: a
// meter that cannot be written (the terminal went away) does not stop the
// publication.
void progress_meter::interrupt() {
  // Clears the line so other output can start on it; the thread draws it again at its next turn.
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  (void)std::fputs("\r\033[K", out_);
  (void)std::fflush(out_);
}

void progress_meter::finish(const std::string& summary) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double elapsed = seconds_since(started_);
  // The folder's size once, though every phase reads it.
  const uint64_t bytes = std::max(most_bytes_, bytes_done_.load());
  if (terminal_) {
    draw();
    (void)std::fputs("\n", out_);
  }
  (void)std::fprintf(out_, "%s in %.1f s (%.1f MB, %.1f MB/s)\n", summary.c_str(), elapsed,
                     megabytes(bytes), elapsed > 0 ? megabytes(bytes) / elapsed : 0.0);
  (void)std::fflush(out_);
  // An empty phase makes draw() return at once, so the thread does not draw below the summary.
  phase_.clear();
}

}  // namespace velkor::publish
