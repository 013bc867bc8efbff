#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace velkor::publish {

// What a publish run has done, for the maker watching it. On a terminal a
// line on `out` is redrawn a few times a second (the phase, files and bytes
// done of the total, the rate); otherwise nothing is shown until finish(),
// which writes one summary line. add() may be called from any thread; the
// other calls belong to the thread that made the meter.
class progress_meter {
 public:
  progress_meter(std::FILE* out, bool terminal);
  ~progress_meter();
  progress_meter(const progress_meter&) = delete;
  progress_meter& operator=(const progress_meter&) = delete;

  // Starts counting a new phase ("reading", "storing") of `files` files
  // holding `bytes` bytes.
  void start_phase(const std::string& name, uint64_t files, uint64_t bytes);
  void add(uint64_t files, uint64_t bytes);
  // Ends the display: the terminal's line is completed; elsewhere `summary`
  // is written with the elapsed time and the rate appended.
  void finish(const std::string& summary);
  // Clears the terminal's line so that a message can be written.
  void interrupt();

 private:
  void draw();
  void run();

  std::FILE* out_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point phase_started_ = started_;
  std::mutex mutex_;  // phase_, totals, drawing
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string phase_;
  uint64_t phase_files_ = 0, phase_bytes_ = 0;
  std::atomic<uint64_t> files_done_{0}, bytes_done_{0};
  uint64_t most_bytes_ = 0;  // the most any earlier phase did
  std::thread drawer_;
};

// Whether `stream` is a terminal.
bool is_terminal(std::FILE* stream);

}  // namespace velkor::publish
