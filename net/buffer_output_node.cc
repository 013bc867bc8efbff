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
      : mBuffer(std::move(buffer)), mMaximum(maximum) {}

  bool write(std::string_view data) override {
    if (mOverflowed) return true;
    if (data.size() > mMaximum - std::min<std::uint64_t>(mMaximum, mBuffer->size())) {
      mOverflowed = true;
      return true;
    }
    const std::size_t needed = mBuffer->size() + data.size();
    if (mMaximum != UINT64_MAX && needed > mBuffer->capacity() && needed > kReserveFrom) {
      // Room for the largest body at once: doubling would copy the text and
      // end with up to twice the cap; pages of the reserve that are never
      // written cost no memory.
      mBuffer->reserve(static_cast<std::size_t>(mMaximum));
    }
    mBuffer->append(data);
    return true;
  }

  std::string describe() const override { return "SaveToBuffer"; }

 protected:
  // A failed download leaves no partial content for the caller to parse.
  void fail_internal() override {
    std::cerr << "SaveToBuffer failed\n" << std::flush;
    mBuffer->clear();
    mBuffer->shrink_to_fit();
  }

  // The request's own size limit normally ends such a body first; this keeps
  // a truncated one from counting as complete.
  bool finish_internal() override { return !mOverflowed; }

 private:
  static constexpr std::size_t kReserveFrom = 1 << 20;

  std::shared_ptr<std::string> mBuffer;
  std::uint64_t mMaximum;
  bool mOverflowed = false;
};

}  // namespace

std::unique_ptr<Node> makeSaveToBuffer(std::shared_ptr<std::string> buffer, std::uint64_t maximum) {
  return std::make_unique<SaveToBuffer>(std::move(buffer), maximum);
}

}  // namespace velkor::net
