#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bootstrap/transfer_figures.h"
#include "bootstrap/window.h"
#include "filesystem/unique_fd.h"

namespace velkor::bootstrap {

// The progress window on a desktop: a `zenity --progress` dialog fed through
// its standard input, with the download's figures below the heading and a
// Cancel button. Thread-safe. When zenity ends before the window does (the
// player pressed Cancel or closed it), the cancel handler runs on the
// window's own thread, and the updates go on without a window.
class ZenityWindow : public Window {
 public:
  // Null when zenity cannot be started.
  static std::unique_ptr<ZenityWindow> start(const std::string& zenity, const std::string& title);
  ~ZenityWindow() override;

  void setProgress(double percent) override;
  void setTitle(const std::string& title) override;
  void setStatus(const std::string& status) override;
  void beginUpdate() override;
  void setIndeterminate(bool indeterminate) override;
  void setAmounts(std::uint64_t done, std::uint64_t total) override;
  void setCancelHandler(std::function<void()> cancel) override;

 private:
  ZenityWindow(pid_t pid, velkor::filesystem::unique_fd input)
      : pid_(pid), input_(std::move(input)) {}
  void send(const std::string& line);  // with mutex_ held
  void showText();                     // with mutex_ held
  // Relays zenity's standard error from `errors` and waits for it to end;
  // runs the cancel handler when it was cancelled and the window is not
  // being destroyed.
  void watch(velkor::filesystem::unique_fd errors);

  const pid_t pid_;
  velkor::filesystem::unique_fd input_;
  std::mutex mutex_;
  std::string title_;
  std::string status_;
  bool indeterminate_ = false;
  int lastPercent_ = -1;
  TransferFigures figures_;
  bool closing_ = false;
  std::function<void()> cancel_;
  std::thread watcher_;
};

// The updater's window: zenity when a display is available and zenity is on
// the PATH, otherwise the terminal one on standard error.
std::unique_ptr<Window> makeUpdaterWindow(const std::string& title);

}  // namespace velkor::bootstrap
