#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "net/node.h"

namespace velkor::net {
namespace {

class SaveToBuffer final : public Node {
 public:
  explicit SaveToBuffer(std::shared_ptr<std::string> buffer) : buffer_(std::move(buffer)) {}

  bool write(std::string_view data) override {
    buffer_->append(data);
    return true;
  }

  std::string describe() const override { return "SaveToBuffer"; }

 protected:
  // A failed download leaves no partial content for the caller to parse.
  void fail_internal() override {
    std::cerr << "SaveToBuffer failed\n" << std::flush;
    buffer_->clear();
  }

 private:
  std::shared_ptr<std::string> buffer_;
};

}  // namespace

std::unique_ptr<Node> makeSaveToBuffer(std::shared_ptr<std::string> buffer) {
  return std::make_unique<SaveToBuffer>(std::move(buffer));
}

}  // namespace velkor::net
