#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "net/node.h"
#include "net/sha256.h"

namespace velkor::net {
namespace {

class CheckSHA256 final : public Node {
 public:
  CheckSHA256(const std::string& expected, std::unique_ptr<Node> next)
      : Node(std::move(next)), mExpected(expected) {}

  bool write(std::string_view data) override {
    mDigest.update(data.data(), data.size());
    return Node::write(data);
  }

  std::string describe() const override { return "CheckSHA256"; }

 protected:
  bool finish_internal() override { return mDigest.final() == mExpected; }

  void fail_internal() override {
    std::cerr << "CheckSHA256 failed\n" << std::flush;
    mDigest.reset();
  }

 private:
  std::string mExpected;
  SHA256 mDigest;
};

}  // namespace

// An empty `expected` does not skip the comparison.
std::unique_ptr<Node> makeCheckSHA256(const std::string& expected, std::unique_ptr<Node> next) {
  return std::make_unique<CheckSHA256>(expected, std::move(next));
}

}  // namespace velkor::net
