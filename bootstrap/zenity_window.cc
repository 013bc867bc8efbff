#include "bootstrap/zenity_window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "bootstrap/terminal_window.h"
#include "filesystem/process_start.h"
#include "platform/platform.h"

namespace velkor::bootstrap {

namespace {

// zenity shows its text as markup; ours is shown literally.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Each line on the pipe is one command, so a newline inside a status would cut the text
      // short and start another command.
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<ZenityWindow> ZenityWindow::start(const std::string& zenity,
                                                  const std::string& title) {
  using velkor::filesystem::unique_fd;
  unique_fd input_read;
  unique_fd input_write;
  // Its standard error tells a Cancel from a window that could not open.
  unique_fd errors_read;
  unique_fd errors_write;
  if (!velkor::filesystem::make_pipe(input_read, input_write) ||
      !velkor::filesystem::make_pipe(errors_read, errors_write)) {
    return nullptr;
  }
  velkor::filesystem::process_options options;
  options.input = input_read.get();
  options.errors = errors_write.get();
  const velkor::filesystem::process_start process(
      zenity, {"--progress", "--width=480", "--title=" + title, "--text=" + escapeMarkup(title)},
      std::move(options));
  int failure = 0;
  const pid_t pid = process.start(failure);
  // Zenity's ends are its own now; ours would keep the pipes from ending.
  input_read.reset();
  errors_write.reset();
  if (pid < 0) return nullptr;
  // A dialog closed by the player must not kill the updater with SIGPIPE.
  // Fails only for a signal that does not exist.
  (void)signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ZenityWindow> window(new ZenityWindow(pid, std::move(input_write)));
  window->watcher_ = std::thread(&ZenityWindow::watch, window.get(), std::move(errors_read));
  return window;
}

ZenityWindow::~ZenityWindow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    input_.reset();
    // Never reaped yet (the watcher only waits), so the number is still
    // zenity's.
    kill(pid_, SIGTERM);
  }
  watcher_.join();
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ZenityWindow::watch(velkor::filesystem::unique_fd errors) {
  const bool no_display = velkor::platform::relayDialogErrors(errors.get(), pid_);
  errors.reset();
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Cancel and the window's close button end it with 1; a window that never
  // opened says so first, and the updates go on without it.
  const bool cancelled = !no_display && info.si_code == CLD_EXITED && info.si_status == 1;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || !cancelled) return;
    cancel = cancel_;
  }
  // Without the lock: the handler may end the process, or wait for the
  // updater's thread, which may be inside a window call.
  if (cancel) cancel();
}

void ZenityWindow::setCancelHandler(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_ = std::move(cancel);
}

void ZenityWindow::setAmounts(std::uint64_t done, std::uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!figures_.offer(done, total)) return;
  showText();
}

void ZenityWindow::send(const std::string& line) {
  if (!input_.valid()) return;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(input_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_.reset();
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void ZenityWindow::showText() {
  std::string text = title_;
  if (!status_.empty()) text += " " + status_;
  if (indeterminate_) text += " (working...)";
  // zenity turns the two characters "\n" of a comment into a line break.
  if (!figures_.shown().empty()) text += "\\n" + figures_.shown();
  send("# " + escapeMarkup(text));
}

void ZenityWindow::setProgress(double percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  int value = static_cast<int>(percent);
  // Fractions are cut off, so 42.1 and 42.9 are both 42 and only the first is written.
  if (value == lastPercent_) return;
  lastPercent_ = value;
  // zenity's dialog closes itself at 100; stay just below until the end.
  send(std::to_string(value >= 100 ? 99 : value));
}

void ZenityWindow::setTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
  showText();
}

void ZenityWindow::setStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  showText();
}

void ZenityWindow::beginUpdate() {
  std::lock_guard<std::mutex> lock(mutex_);
  lastPercent_ = -1;
  indeterminate_ = false;
  figures_.reset();
}

void ZenityWindow::setIndeterminate(bool indeterminate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (indeterminate == indeterminate_) return;
  indeterminate_ = indeterminate;
  showText();
}

std::unique_ptr<Window> makeUpdaterWindow(const std::string& title) {
  if (velkor::platform::hasDisplay()) {
    const std::string zenity = velkor::platform::findProgram("zenity");
    if (!zenity.empty()) {
      if (std::unique_ptr<ZenityWindow> window = ZenityWindow::start(zenity, title)) return window;
    }
  }
  return std::make_unique<TerminalWindow>(stderr, isatty(STDERR_FILENO) == 1);
}

}  // namespace velkor::bootstrap
