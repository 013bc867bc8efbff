#include "net/sha1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>

namespace velkor::net {
namespace {

// Streams and files are read in pieces of this size: large enough that the
// per-read cost vanishes, small enough for constant memory.
constexpr std::size_t kReadSize = 64 * 1024;

constexpr std::uint32_t kInitialState[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                            0xc3d2e1f0};

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void store_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The message schedule kept as a ring of 16 words.
inline std::uint32_t expand(std::uint32_t* w, int t) {
  return w[t & 15] = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
}

// One of the 80 steps. Instead of shifting a..e after every step, the caller
// rotates the roles of the five variables, so only e and b change here.
template <int kRound>
inline void step(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t& e, std::uint32_t w) {
  std::uint32_t f;
  std::uint32_t k;
  if constexpr (kRound == 0) {
    f = d ^ (b & (c ^ d));
    k = 0x5a827999;
  } else if constexpr (kRound == 1) {
    f = b ^ c ^ d;
    k = 0x6ed9eba1;
  } else if constexpr (kRound == 2) {
    f = (b & c) | (d & (b | c));
    k = 0x8f1bbcdc;
  } else {
    f = b ^ c ^ d;
    k = 0xca62c1d6;
  }
  e += rotl(a, 5) + f + k + w;
  b = rotl(b, 30);
}

// Five steps with the roles rotated back to where they started. W(t) is the
// schedule word of step t.
#define VELKOR_SHA1_FIVE(round, t)                    \
  step<round>(a, b, c, d, e, VELKOR_SHA1_W((t) + 0)); \
  step<round>(e, a, b, c, d, VELKOR_SHA1_W((t) + 1)); \
  step<round>(d, e, a, b, c, VELKOR_SHA1_W((t) + 2)); \
  step<round>(c, d, e, a, b, VELKOR_SHA1_W((t) + 3)); \
  step<round>(b, c, d, e, a, VELKOR_SHA1_W((t) + 4))
#define VELKOR_SHA1_W(t) ((t) < 16 ? w[(t)] : expand(w, (t)))

// The portable compression function over whole 64-byte blocks. Kept apart
// from the buffering so that a faster implementation can take its place.
void compress_portable(std::uint32_t* state, const unsigned char* data, std::size_t count) {
  for (; count != 0; --count, data += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    VELKOR_SHA1_FIVE(0, 0);
    VELKOR_SHA1_FIVE(0, 5);
    VELKOR_SHA1_FIVE(0, 10);
    VELKOR_SHA1_FIVE(0, 15);
    VELKOR_SHA1_FIVE(1, 20);
    VELKOR_SHA1_FIVE(1, 25);
    VELKOR_SHA1_FIVE(1, 30);
    VELKOR_SHA1_FIVE(1, 35);
    VELKOR_SHA1_FIVE(2, 40);
    VELKOR_SHA1_FIVE(2, 45);
    VELKOR_SHA1_FIVE(2, 50);
    VELKOR_SHA1_FIVE(2, 55);
    VELKOR_SHA1_FIVE(3, 60);
    VELKOR_SHA1_FIVE(3, 65);
    VELKOR_SHA1_FIVE(3, 70);
    VELKOR_SHA1_FIVE(3, 75);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef VELKOR_SHA1_W
#undef VELKOR_SHA1_FIVE

}  // namespace

SHA1::SHA1() { reset(); }

void SHA1::reset() {
  std::memcpy(digest_, kInitialState, sizeof digest_);
  pending_size_ = 0;
  blocks_ = 0;
}

// Every block goes through here, so this is the one place that would pick a
// faster compression function for the running processor.
void SHA1::transform(const unsigned char* blocks, std::size_t count) {
  compress_portable(digest_, blocks, count);
  blocks_ += count;
}

void SHA1::update(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  auto* in = static_cast<const unsigned char*>(data);
  if (pending_size_ != 0) {
    std::size_t take = std::min(kBlockSize - pending_size_, size);
    std::memcpy(pending_ + pending_size_, in, take);
    pending_size_ += take;
    in += take;
    size -= take;
    if (pending_size_ < kBlockSize) return;
    transform(pending_, 1);
    pending_size_ = 0;
  }
  std::size_t whole = size / kBlockSize;
  transform(in, whole);
  in += whole * kBlockSize;
  size -= whole * kBlockSize;
  std::memcpy(pending_, in, size);
  pending_size_ = size;
}

void SHA1::update(const std::string& data) { update(data.data(), data.size()); }

void SHA1::update(std::istream& stream) {
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  while (stream) {
    stream.read(buffer.get(), kReadSize);
    update(buffer.get(), static_cast<std::size_t>(stream.gcount()));
  }
}

std::string SHA1::final() {
  std::uint64_t bit_length = (blocks_ * kBlockSize + pending_size_) * 8;
  unsigned char tail[2 * kBlockSize] = {};
  std::memcpy(tail, pending_, pending_size_);
  tail[pending_size_] = 0x80;
  // The length takes the last 8 bytes; when the marker leaves no room for
  // them, the padding spills into a second block.
  std::size_t tail_size = pending_size_ + 1 > 56 ? 2 * kBlockSize : kBlockSize;
  store_be32(tail + tail_size - 8, static_cast<std::uint32_t>(bit_length >> 32));
  store_be32(tail + tail_size - 4, static_cast<std::uint32_t>(bit_length));
  transform(tail, tail_size / kBlockSize);

  static const char kHex[] = "0123456789abcdef";
  std::string text(40, '0');
  for (int i = 0; i < 5; ++i) {
    for (int nibble = 0; nibble < 8; ++nibble) {
      text[i * 8 + nibble] = kHex[(digest_[i] >> (28 - 4 * nibble)) & 0xf];
    }
  }
  reset();
  return text;
}

std::string SHA1::from_stream(std::istream& stream) {
  SHA1 digest;
  digest.update(stream);
  return digest.final();
}

std::string SHA1::from_string(const std::string& data) {
  SHA1 digest;
  digest.update(data);
  return digest.final();
}

std::string SHA1::from_file(const std::string& filename) {
  SHA1 digest;
  std::FILE* file = std::fopen(filename.c_str(), "rb");
  if (file == nullptr) return digest.final();
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  // A short read means end of file or a read error; either ends the input.
  for (;;) {
    std::size_t n = std::fread(buffer.get(), 1, kReadSize, file);
    digest.update(buffer.get(), n);
    if (n < kReadSize) break;
  }
  std::fclose(file);
  return digest.final();
}

std::string sha1(const std::string& data) { return SHA1::from_string(data); }

}  // namespace velkor::net
