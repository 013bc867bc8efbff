#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "net/node.h"
#include "net/sha1.h"

namespace velkor::net {
namespace {

class CheckSHA1 final : public Node {
 public:
  CheckSHA1(const std::string& expected, std::unique_ptr<Node> next)
      : Node(std::move(next)), mExpected(expected) {}

  bool write(std::string_view data) override {
    mDigest.update(data.data(), data.size());
    return Node::write(data);
  }

  std::string describe() const override { return "CheckSHA1"; }

 protected:
  // Digests are lowercase text, so an uppercase expectation never matches.
  bool finish_internal() override { return mDigest.final() == mExpected; }

  void fail_internal() override {
    std::cerr << "CheckSHA1 failed\n" << std::flush;
    mDigest.reset();
  }

 private:
  std::string mExpected;
  SHA1 mDigest;
};

}  // namespace

std::unique_ptr<Node> makeCheckSHA1(const std::string& expected, std::unique_ptr<Node> next) {
  return std::make_unique<CheckSHA1>(expected, std::move(next));
}

}  // namespace velkor::net
