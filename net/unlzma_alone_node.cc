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
      : Node(std::move(next)), mMaximumOutput(maximum_output) {}

  ~UnLZMAAlone() override { release(); }

  bool write(std::string_view data) override {
    // After a refusal the stream has lost its place; nothing more is decoded.
    if (mRefused || (mDecoderInitialised && !mDecoderLive)) return false;
    mRefused = !take(data);
    return !mRefused;
  }

  std::string describe() const override { return "UnLZMAAlone"; }

 protected:
  // Refuses a stream whose header never completed, and one whose data was
  // refused, so that a decoding error fails the download even without a
  // digest after this node. One that stops short of its size is left to
  // that digest.
  bool finish_internal() override {
    const bool accepted = mDecoderInitialised && !mRefused;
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
    if (mDecoderLive) lzma_end(&mDecoder);
    mDecoderLive = false;
    mOutput.reset();
  }

  bool take(std::string_view data) {
    auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t size = data.size();
    if (mConsumed < kHeaderSize) {
      std::size_t take = std::min(kHeaderSize - static_cast<std::size_t>(mConsumed), size);
      std::memcpy(mHeader + mConsumed, in, take);
      mConsumed += take;
      in += take;
      size -= take;
      if (mConsumed == kHeaderSize && !start_decoder()) return false;
      if (size == 0) return true;
    }
    return decode(in, size);
  }

  bool start_decoder() {
    if (std::memcmp(mHeader, kXzMagic, sizeof kXzMagic) == 0) {
      print("This is not a lzma-alone file...\n");
      return false;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, mHeader, kPropertiesSize) != LZMA_OK) {
      return false;
    }
    std::unique_ptr<lzma_options_lzma, decltype(&std::free)> options(
        static_cast<lzma_options_lzma*>(filters[0].options), &std::free);

    mRemaining = 0;
    for (int i = 7; i >= 0; --i) mRemaining = (mRemaining << 8) | mHeader[kPropertiesSize + i];
    mSizeKnown = mRemaining != kUnknownSize;
    if (mSizeKnown && mRemaining > mMaximumOutput) {
      print("The LZMA stream announces " + std::to_string(mRemaining) + " bytes, more than the " +
            std::to_string(mMaximumOutput) + " expected\n");
      return false;
    }
    // Matches reach back at most as far as the output goes, so a dictionary
    // the size of the whole output decodes every stream that stays within
    // it; one that reaches further is a data error either way.
    const std::uint64_t dictionary_limit =
        std::max<std::uint64_t>(mMaximumOutput, kMinimumDictionary);
    if (options->dict_size > dictionary_limit)
      options->dict_size = static_cast<std::uint32_t>(dictionary_limit);
    // Decoding the properties leaves the extended fields unset. A stream of
    // known size may still carry an end marker.
    lzma_set_ext_size(*options, mRemaining);
    options->ext_flags = mSizeKnown ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;

    if (lzma_raw_decoder(&mDecoder, filters) != LZMA_OK) return false;
    mDecoderInitialised = true;
    mDecoderLive = true;
    mOutput.reset(new std::uint8_t[kOutputSize]);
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
      if (mSizeKnown && mRemaining == 0) return true;
      std::size_t room = kOutputSize;
      if (mSizeKnown && mRemaining < room) room = static_cast<std::size_t>(mRemaining);

      lzma_ret ret = LZMA_STREAM_END;
      mDecoder.next_in = in;
      mDecoder.avail_in = size;
      mDecoder.next_out = mOutput.get();
      mDecoder.avail_out = room;
      if (!mStreamEnded) ret = lzma_code(&mDecoder, LZMA_RUN);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
        print("LZMA error from LzmaDec_DecodeToBuf: " + std::to_string(ret) + "\n");
        return false;
      }
      mStreamEnded = ret == LZMA_STREAM_END;
      std::size_t used = size - mDecoder.avail_in;
      std::size_t produced = room - mDecoder.avail_out;
      mConsumed += used;
      in += used;
      size -= used;
      if (mSizeKnown) mRemaining -= produced;

      if (next() != nullptr && !next()->write(std::string_view(
                                   reinterpret_cast<const char*>(mOutput.get()), produced))) {
        print("LZMA node failed to pass extracted data further. Size: " + std::to_string(produced) +
              "\n");
        return false;
      }
      if (mSizeKnown && mRemaining == 0) return true;
      room_filled = produced == room;
      if (used != 0 || produced != 0) continue;
      if (size == 0) return true;

      // No progress while input is left: data after the end marker, or a
      // decoder that is stuck.
      if (!mSizeKnown && mStreamEnded) {
        print("Something even worse happened with LZMA: 0\n");
      } else {
        print("Something bad happened with LZMA: " + std::to_string(ret) + "\n");
      }
      return false;
    }
    return true;
  }

  const std::uint64_t mMaximumOutput;
  std::unique_ptr<std::uint8_t[]> mOutput;  // kOutputSize bytes while decoding
  std::uint8_t mHeader[kHeaderSize] = {};
  // Input bytes taken so far, the header included.
  std::uint64_t mConsumed = 0;
  std::uint64_t mRemaining = 0;
  bool mSizeKnown = false;
  lzma_stream mDecoder = LZMA_STREAM_INIT;
  bool mDecoderInitialised = false;  // the header completed and the decoder started
  bool mDecoderLive = false;         // and has not been released since
  bool mStreamEnded = false;
  bool mRefused = false;
};

}  // namespace

std::unique_ptr<Node> makeUnLZMAAlone(std::unique_ptr<Node> next, std::uint64_t maximum_output) {
  return std::make_unique<UnLZMAAlone>(std::move(next), maximum_output);
}

}  // namespace velkor::net
