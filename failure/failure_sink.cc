#include "failure/failure_sink.h"

#include <atomic>
#include <utility>

namespace velkor {
namespace {

std::atomic<failure_sink*> current_sink{nullptr};

}  // namespace

void failure_sink::record(failure f) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first is the cause; what fails after it mostly fails because of it.
  if (!first_) first_ = std::move(f);
}

std::optional<failure> failure_sink::first() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_;
}

void failure_sink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  first_.reset();
}

scoped_failure_sink::scoped_failure_sink(failure_sink& sink)
    : previous_(current_sink.exchange(&sink)) {}

scoped_failure_sink::~scoped_failure_sink() { current_sink.store(previous_); }

void record_failure(failure f) {
  if (failure_sink* sink = current_sink.load()) sink->record(std::move(f));
}

}  // namespace velkor
