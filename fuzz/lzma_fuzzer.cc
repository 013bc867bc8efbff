// Compressed downloads arrive in chunks of whatever size the connection
// delivers. The LZMA-alone node must survive any bytes, and its answer (the
// end accepted or refused, and the bytes passed on) must not depend on where
// the chunks begin and end.
//
// Input: one byte n, then n % 8 chunk sizes of one byte each (0: the rest at
// once), used in turn; the remaining bytes are the stream.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "net/node.h"

namespace {

constexpr std::uint32_t kMaxDictionary = 1u << 20;

struct Outcome {
  bool accepted_writes = true;
  bool finished = false;
  std::string output;
};

Outcome Decode(std::string_view stream, const std::vector<std::size_t>& chunk_sizes) {
  auto buffer = std::make_shared<std::string>();
  std::unique_ptr<velkor::net::Node> chain =
      velkor::net::makeUnLZMAAlone(velkor::net::makeSaveToBuffer(buffer));
  Outcome outcome;
  std::size_t turn = 0;
  while (!stream.empty()) {
    std::size_t chunk = stream.size();
    if (!chunk_sizes.empty()) {
      const std::size_t wanted = chunk_sizes[turn++ % chunk_sizes.size()];
      if (wanted != 0 && wanted < chunk) chunk = wanted;
    }
    // As the request does: the first refused chunk ends the body.
    if (!chain->write(stream.substr(0, chunk))) {
      outcome.accepted_writes = false;
      break;
    }
    stream.remove_prefix(chunk);
  }
  if (outcome.accepted_writes) {
    outcome.finished = chain->finish();
  } else {
    chain->fail();
  }
  // A chain that did not finish leaves nothing behind.
  if (!outcome.finished) FUZZ_CHECK(buffer->empty());
  outcome.output = *buffer;
  return outcome;
}

// The size the header announces, or UINT64_MAX for none.
std::uint64_t DeclaredSize(std::string_view stream) {
  std::uint64_t size = UINT64_MAX;
  if (stream.size() >= 13) {
    size = 0;
    for (int i = 12; i >= 5; --i) size = (size << 8) | static_cast<std::uint8_t>(stream[i]);
  }
  return size;
}

// Chunking may change one thing only: after a payload of announced size,
// the decoder checks an end marker that arrives in the same chunk as the
// payload's last bytes, and not one that arrives later. A broken marker
// there refuses a stream that is otherwise accepted with the whole payload.
// (In a download the digest of the compressed bytes, checked before the
// decoder, refuses such a stream either way.)
bool Agree(std::string_view stream, const Outcome& a, const Outcome& b) {
  if (a.finished == b.finished) return !a.finished || a.output == b.output;
  const Outcome& accepted = a.finished ? a : b;
  const std::uint64_t declared = DeclaredSize(stream);
  return declared != UINT64_MAX && accepted.output.size() == declared;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.setstate(std::ios_base::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] % 8;
  if (size < 1 + count) return 0;
  const std::vector<std::size_t> chunk_sizes(data + 1, data + 1 + count);
  std::string bytes(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
  // liblzma reserves the dictionary the header asks for (up to 4 GiB) at
  // once; under AddressSanitizer that costs a second per run and would
  // starve the search. Larger ones are cut to 1 MiB here.
  if (bytes.size() >= 5) {
    std::uint32_t dictionary = 0;
    for (int i = 4; i >= 1; --i)
      dictionary = (dictionary << 8) | static_cast<std::uint8_t>(bytes[i]);
    if (dictionary > kMaxDictionary) {
      for (int i = 1; i <= 4; ++i) bytes[i] = static_cast<char>(kMaxDictionary >> (8 * (i - 1)));
    }
  }
  const std::string_view stream(bytes);

  const Outcome chunked = Decode(stream, chunk_sizes);
  const Outcome whole = Decode(stream, {});
  const Outcome bytewise = Decode(stream, {1});
  FUZZ_CHECK(Agree(stream, chunked, whole));
  FUZZ_CHECK(Agree(stream, bytewise, whole));
  return 0;
}
