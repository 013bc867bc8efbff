/*
 * Turns the events of an update into terminal output. The setters for progress, status, amounts
 * and the busy state store their value under mutex_ and call redraw(), which builds the whole bar
 * line again from the stored state. When the window is not interactive, redraw() returns at once,
 * and new statuses and due figures are printed as plain lines instead. askOnTerminal() stands
 * apart and uses no window.
 */
#include "bootstrap/terminal_window.h"

#include <algorithm>

namespace velkor::bootstrap {

namespace {

constexpr int kBarWidth = 30;

}  // namespace

TerminalWindow::TerminalWindow(FILE* out, bool interactive)
    : out_(out), interactive_(interactive) {}

// A write to the terminal that fails (it was closed) has nowhere to be
// reported: the results of the writes below are ignored on purpose.

TerminalWindow::~TerminalWindow() {
  std::lock_guard<std::mutex> lock(mutex_);
  endBarLine();
}

// The caller holds mutex_. A drawn bar leaves the cursor on its own line, so without this newline
// a title would be written over the bar.
void TerminalWindow::endBarLine() {
  if (barShown_) (void)std::fputc('\n', out_);
  barShown_ = false;
  (void)std::fflush(out_);
}

void TerminalWindow::setProgress(double percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  percent_ = std::clamp(percent, 0.0, 100.0);
  // Download progress comes for every chunk; draw only when the figure moves.
  if (static_cast<int>(percent_) == lastDrawnPercent_ && !indeterminate_) return;
  // While indeterminate, a call with an unchanged figure gets here too, which keeps the block
  // moving.
  redraw();
}

void TerminalWindow::setTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  endBarLine();
  (void)std::fprintf(out_, "%s\n", title.c_str());
  (void)std::fflush(out_);
}

void TerminalWindow::setStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == status_) return;
  status_ = status;
  if (interactive_) {
    redraw();
  } else if (!status.empty()) {
    (void)std::fprintf(out_, "  %s\n", status.c_str());
    (void)std::fflush(out_);
  }
}

void TerminalWindow::setAmounts(std::uint64_t done, std::uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!figures_.offer(done, total)) return;
  if (interactive_) {
    redraw();
  } else {
    (void)std::fprintf(out_, "  %s\n", figures_.shown().c_str());
    (void)std::fflush(out_);
  }
}

void TerminalWindow::beginUpdate() {
  std::lock_guard<std::mutex> lock(mutex_);
  figures_.reset();
  endBarLine();
  percent_ = 0;
  indeterminate_ = false;
  // No clamped percentage equals -1, so the first setProgress() of an update draws even at 0.
  lastDrawnPercent_ = -1;
  status_.clear();
}

void TerminalWindow::setIndeterminate(bool indeterminate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (indeterminate == indeterminate_) return;
  indeterminate_ = indeterminate;
  redraw();
}

void TerminalWindow::redraw() {
  if (!interactive_) return;
  std::string bar(kBarWidth, ' ');
  if (indeterminate_) {
    // A block that moves along the bar on every redraw: busy, amount unknown.
    const unsigned position = spin_++ % (kBarWidth - 3);
    // The position runs from 0 to 26, so the block ends at index 28 at the latest and the bar
    // keeps its 30 cells.
    bar.replace(position, 3, "<=>");
    (void)std::fprintf(out_, "\r  [%s]  ...  %-50.50s", bar.c_str(), status_.c_str());
  } else {
    // 50 percent fills 50 * 30 / 100 = 15 cells; the clamp in setProgress() keeps the count within
    // 0 to 30.
    const int filled = static_cast<int>(percent_ * kBarWidth / 100);
    std::fill(bar.begin(), bar.begin() + filled, '#');
    lastDrawnPercent_ = static_cast<int>(percent_);
    std::string text = status_;
    if (!figures_.shown().empty()) text += "  " + figures_.shown();
    (void)std::fprintf(out_, "\r  [%s] %3d%%  %-50.90s", bar.c_str(), lastDrawnPercent_,
                       text.c_str());
  }
  barShown_ = true;
  (void)std::fflush(out_);
}

bool askOnTerminal(FILE* in, FILE* out, const std::string& question) {
  (void)std::fprintf(out, "%s ", question.c_str());
  (void)std::fflush(out);
  char answer[64];
  // End of input or a read error counts as a no; an empty line arrives as "\n" and is a no as
  // well.
  if (std::fgets(answer, sizeof answer, in) == nullptr) {
    (void)std::fputc('\n', out);
    return false;
  }
  return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace velkor::bootstrap
