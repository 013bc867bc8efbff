#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "net/node.h"

namespace velkor::net {
namespace {

// A manifest declares every size; a service that sends more than that is
// refused at the first byte too many, before it can fill a disk or memory.
class LimitSize final : public Node {
 public:
  LimitSize(std::uint64_t maximum, std::unique_ptr<Node> next)
      : Node(std::move(next)), mMaximum(maximum) {}

  bool write(std::string_view data) override {
    if (mExceeded) return false;
    if (data.size() > mMaximum - mPassed) {
      mExceeded = true;
      std::cerr << "More than the declared " + std::to_string(mMaximum) + " bytes arrived.\n"
                << std::flush;
      return false;
    }
    mPassed += data.size();
    return Node::write(data);
  }

  std::string describe() const override { return "LimitSize"; }

 protected:
  // Refused at the end as well, so that nothing after it needs a digest to
  // fail the download.
  bool finish_internal() override { return !mExceeded; }

  void fail_internal() override { std::cerr << "LimitSize failed\n" << std::flush; }

 private:
  const std::uint64_t mMaximum;
  std::uint64_t mPassed = 0;
  bool mExceeded = false;
};

}  // namespace

std::unique_ptr<Node> makeLimitSize(std::uint64_t maximum, std::unique_ptr<Node> next) {
  return std::make_unique<LimitSize>(maximum, std::move(next));
}

}  // namespace velkor::net
