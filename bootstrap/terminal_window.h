#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "bootstrap/window.h"

// The progress window drawn on a terminal: on a terminal, one line with a bar,
// the percentage and the status, redrawn in place; otherwise (a log, a pipe)
// the title and each new status as plain lines. Thread-safe.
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
};
