/*
 * Lets a test check what a window was told: the overrides turn their calls into Call records,
 * which Add appends under a lock and calls() returns.
 */
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/window.h"

namespace velkor::entry_test {

// Every call a window receives, in order; calls come from two threads.
class RecordingWindow : public bootstrap::Window {
 public:
  // One shape serves all five methods. Fields a method does not use stay 0, empty or false, and
  // ToString prints only the one that applies, as in "setProgress 50".
  struct Call {
    std::string name;
    double percent = 0;
    std::string text;
    bool flag = false;
    std::string ToString() const {
      std::ostringstream out;
      out << name;
      if (name == "setProgress") out << " " << percent;
      if (name == "setTitle" || name == "setStatus") out << " " << text;
      if (name == "setIndeterminate") out << " " << (flag ? "true" : "false");
      return out.str();
    }
  };

  void setProgress(double percent) override { Add({"setProgress", percent, "", false}); }
  void setTitle(const std::string& title) override { Add({"setTitle", 0, title, false}); }
  void setStatus(const std::string& status) override { Add({"setStatus", 0, status, false}); }
  void beginUpdate() override { Add({"beginUpdate", 0, "", false}); }
  void setIndeterminate(bool indeterminate) override {
    Add({"setIndeterminate", 0, "", indeterminate});
  }

  // Returns a copy, so the caller can go through it while another thread adds more.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace velkor::entry_test
