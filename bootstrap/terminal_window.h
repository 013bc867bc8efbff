#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "bootstrap/transfer_figures.h"
#include "bootstrap/window.h"

namespace velkor::bootstrap {

// The progress window drawn on a terminal: on a terminal, one line with a bar,
// the percentage, the status and the download's figures, redrawn in place;
// otherwise (a log, a pipe) the title, each new status and the figures as
// plain lines. The figures are written at most once a second. Thread-safe.
// Ctrl-C is its cancel.
class TerminalWindow : public Window {
 public:
  // `out` must outlive the window; `interactive` chooses the redrawn bar.
  TerminalWindow(FILE* out, bool interactive);
  ~TerminalWindow() override;

  void setProgress(double percent) override;
  void setTitle(const std::string& title) override;
  void setStatus(const std::string& status) override;
  void beginUpdate() override;
  void setIndeterminate(bool indeterminate) override;
  void setAmounts(std::uint64_t done, std::uint64_t total) override;

 private:
  void redraw();  // with mutex_ held
  void endBarLine();

  FILE* out_;
  const bool interactive_;
  std::mutex mutex_;
  double percent_ = 0;
  bool indeterminate_ = false;
  unsigned spin_ = 0;
  int lastDrawnPercent_ = -1;
  bool barShown_ = false;
  std::string status_;
  TransferFigures figures_;
};

// Asks `question` on `out` and reads the answer from `in`: true for an answer
// that starts with "y" or "Y", false for anything else or none.
bool askOnTerminal(FILE* in, FILE* out, const std::string& question);

}  // namespace velkor::bootstrap
