#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "net/node.h"

namespace velkor::net {
namespace {

class SaveToBuffer final : public Node {
 public:
  SaveToBuffer(std::shared_ptr<std::string> buffer, std::uint64_t maximum)
      : buffer_(std::move(buffer)), maximum_(maximum) {}

  bool write(std::string_view data) override {
    if (overflowed_) return true;
    if (data.size() > maximum_ - std::min<std::uint64_t>(maximum_, buffer_->size())) {
      overflowed_ = true;
      return true;
    }
    const std::size_t needed = buffer_->size() + data.size();
    if (maximum_ != UINT64_MAX && needed > buffer_->capacity() && needed > kReserveFrom) {
      // Room for the largest body at once: doubling would copy the text and
      // end with up to twice the cap; pages of the reserve that are never
      // written cost no memory.
      buffer_->reserve(static_cast<std::size_t>(maximum_));
    }
    buffer_->append(data);
    return true;
  }

  std::string describe() const override { return "SaveToBuffer"; }

 protected:
  // A failed download leaves no partial content for the caller to parse.
  void fail_internal() override {
    std::cerr << "SaveToBuffer failed\n" << std::flush;
    buffer_->clear();
    buffer_->shrink_to_fit();
  }

  // The request's own size limit normally ends such a body first; this keeps
  // a truncated one from counting as complete.
  bool finish_internal() override { return !overflowed_; }

 private:
  static constexpr std::size_t kReserveFrom = 1 << 20;

  std::shared_ptr<std::string> buffer_;
  std::uint64_t maximum_;
  bool overflowed_ = false;
};

}  // namespace

std::unique_ptr<Node> makeSaveToBuffer(std::shared_ptr<std::string> buffer,
                                       std::uint64_t maximum) {
  return std::make_unique<SaveToBuffer>(std::move(buffer), maximum);
}

}  // namespace velkor::net
