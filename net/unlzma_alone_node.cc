#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "net/node.h"

namespace velkor::net {
namespace {

constexpr std::size_t kHeaderSize = 13;
constexpr std::size_t kPropertiesSize = 5;
constexpr std::size_t kOutputSize = 65536;
constexpr std::uint64_t kUnknownSize = UINT64_MAX;
constexpr std::uint64_t kMinimumDictionary = 4096;  // the smallest liblzma takes
constexpr unsigned char kXzMagic[6] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};

void print(const std::string& message) { std::cerr << message << std::flush; }

// Decodes the LZMA-alone format: 5 property bytes, the decompressed size as
// 64 bits little-endian (all ones: unknown, the stream ends with an end
// marker), then the raw LZMA stream, which liblzma's raw decoder takes with
// the options the header gives.
class UnLZMAAlone final : public Node {
 public:
  UnLZMAAlone(std::unique_ptr<Node> next, std::uint64_t maximum_output)
      : Node(std::move(next)), maximum_output_(maximum_output) {}

  ~UnLZMAAlone() override { release(); }

  bool write(std::string_view data) override {
    // After a refusal the stream has lost its place; nothing more is decoded.
    if (refused_ || (decoder_initialised_ && !decoder_live_)) return false;
    refused_ = !take(data);
    return !refused_;
  }

  std::string describe() const override { return "UnLZMAAlone"; }

 protected:
  // Refuses a stream whose header never completed, and one whose data was
  // refused, so that a decoding error fails the download even without a
  // digest after this node. One that stops short of its size is left to
  // that digest.
  bool finish_internal() override {
    const bool accepted = decoder_initialised_ && !refused_;
    release();
    return accepted;
  }

  void fail_internal() override {
    print("UnLZMA failed\n");
    release();
  }

 private:
  // A chain can outlive the end of its stream by far (an update builds all
  // its downloads before the first runs and keeps them to the end), so the
  // decoder's state and the output buffer go as soon as the stream ends.
  void release() {
    if (decoder_live_) lzma_end(&decoder_);
    decoder_live_ = false;
    output_.reset();
  }

  bool take(std::string_view data) {
    auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t size = data.size();
    if (consumed_ < kHeaderSize) {
      std::size_t take = std::min(kHeaderSize - static_cast<std::size_t>(consumed_), size);
      std::memcpy(header_ + consumed_, in, take);
      consumed_ += take;
      in += take;
      size -= take;
      if (consumed_ == kHeaderSize && !start_decoder()) return false;
      if (size == 0) return true;
    }
    return decode(in, size);
  }

  bool start_decoder() {
    if (std::memcmp(header_, kXzMagic, sizeof kXzMagic) == 0) {
      print("This is not a lzma-alone file...\n");
      return false;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header_, kPropertiesSize) != LZMA_OK) {
      return false;
    }
    std::unique_ptr<lzma_options_lzma, decltype(&std::free)> options(
        static_cast<lzma_options_lzma*>(filters[0].options), &std::free);

    remaining_ = 0;
    for (int i = 7; i >= 0; --i) remaining_ = (remaining_ << 8) | header_[kPropertiesSize + i];
    size_known_ = remaining_ != kUnknownSize;
    if (size_known_ && remaining_ > maximum_output_) {
      print("The LZMA stream announces " + std::to_string(remaining_) + " bytes, more than the " +
            std::to_string(maximum_output_) + " expected\n");
      return false;
    }
    // Matches reach back at most as far as the output goes, so a dictionary
    // the size of the whole output decodes every stream that stays within
    // it; one that reaches further is a data error either way.
    const std::uint64_t dictionary_limit = std::max<std::uint64_t>(maximum_output_, kMinimumDictionary);
    if (options->dict_size > dictionary_limit)
      options->dict_size = static_cast<std::uint32_t>(dictionary_limit);
    // Decoding the properties leaves the extended fields unset. A stream of
    // known size may still carry an end marker.
    lzma_set_ext_size(*options, remaining_);
    options->ext_flags = size_known_ ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;

    if (lzma_raw_decoder(&decoder_, filters) != LZMA_OK) return false;
    decoder_initialised_ = true;
    decoder_live_ = true;
    output_.reset(new std::uint8_t[kOutputSize]);
    return true;
  }

  bool decode(const std::uint8_t* in, std::size_t size) {
    // Having taken the last input byte, the decoder may still hold output
    // that did not fit (the rest of a match): it is asked again until it
    // leaves room unused, or the tail would depend on where chunks end.
    bool room_filled = false;
    while (size > 0 || room_filled) {
      // Everything announced has been produced: the rest is not ours,
      // whichever chunk it arrives in.
      if (size_known_ && remaining_ == 0) return true;
      std::size_t room = kOutputSize;
      if (size_known_ && remaining_ < room) room = static_cast<std::size_t>(remaining_);

      lzma_ret ret = LZMA_STREAM_END;
      decoder_.next_in = in;
      decoder_.avail_in = size;
      decoder_.next_out = output_.get();
      decoder_.avail_out = room;
      if (!stream_ended_) ret = lzma_code(&decoder_, LZMA_RUN);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
        print("LZMA error from LzmaDec_DecodeToBuf: " + std::to_string(ret) + "\n");
        return false;
      }
      stream_ended_ = ret == LZMA_STREAM_END;
      std::size_t used = size - decoder_.avail_in;
      std::size_t produced = room - decoder_.avail_out;
      consumed_ += used;
      in += used;
      size -= used;
      if (size_known_) remaining_ -= produced;

      if (next() != nullptr && !next()->write(std::string_view(
                                   reinterpret_cast<const char*>(output_.get()), produced))) {
        print("LZMA node failed to pass extracted data further. Size: " + std::to_string(produced) +
              "\n");
        return false;
      }
      if (size_known_ && remaining_ == 0) return true;
      room_filled = produced == room;
      if (used != 0 || produced != 0) continue;
      if (size == 0) return true;

      // No progress while input is left: data after the end marker, or a
      // decoder that is stuck.
      if (!size_known_ && stream_ended_) {
        print("Something even worse happened with LZMA: 0\n");
      } else {
        print("Something bad happened with LZMA: " + std::to_string(ret) + "\n");
      }
      return false;
    }
    return true;
  }

  const std::uint64_t maximum_output_;
  std::unique_ptr<std::uint8_t[]> output_;  // kOutputSize bytes while decoding
  std::uint8_t header_[kHeaderSize] = {};
  // Input bytes taken so far, the header included.
  std::uint64_t consumed_ = 0;
  std::uint64_t remaining_ = 0;
  bool size_known_ = false;
  lzma_stream decoder_ = LZMA_STREAM_INIT;
  bool decoder_initialised_ = false;  // the header completed and the decoder started
  bool decoder_live_ = false;         // and has not been released since
  bool stream_ended_ = false;
  bool refused_ = false;
};

}  // namespace

std::unique_ptr<Node> makeUnLZMAAlone(std::unique_ptr<Node> next, std::uint64_t maximum_output) {
  return std::make_unique<UnLZMAAlone>(std::move(next), maximum_output);
}

}  // namespace velkor::net
