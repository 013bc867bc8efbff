#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velkor::bootstrap {

// The updater's progress window. The updater's entry point owns it; the
// component updates drive it. setProgress and setIndeterminate also arrive
// from the download worker thread while the main thread waits, never at the
// same time as another call, so an implementation must accept that thread.
class Window {
 public:
  virtual ~Window() = default;
  // Percent of the current update, 0 to 100.
  virtual void setProgress(double percent) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setStatus(const std::string& status) = 0;
  // The update of one component begins.
  virtual void beginUpdate() = 0;
  // True while the amount of the current step is unknown.
  virtual void setIndeterminate(bool indeterminate) = 0;
  // Bytes of the current update's downloads done and in all; arrives like
  // setProgress. A window without figures ignores it.
  virtual void setAmounts(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
  // `cancel` runs, on a thread of the window's own, when the player asks to
  // stop; set once, before the first update. A window without a Cancel
  // button ignores it.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the overrides keep it.
  virtual void setCancelHandler(std::function<void()> /*cancel*/) {}
};

}  // namespace velkor::bootstrap
