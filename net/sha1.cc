#include "net/sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <memory>
#include <new>

#include "filesystem/unique_fd.h"
#include "net/sha1_impl.h"

namespace velkor::net {
namespace {

// Streams are read in pieces of this size: large enough that the per-read
// cost vanishes, small enough for constant memory.
constexpr std::size_t kReadSize = 64 * 1024;

// Files are read in larger pieces, into a page-aligned buffer that each
// thread keeps, so that digesting many small files costs no allocation and
// a large one takes few system calls while the buffer stays in cache.
constexpr std::size_t kFileReadSize = 256 * 1024;
constexpr std::size_t kPageSize = 4096;

struct aligned_delete {
  void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{kPageSize}); }
};

unsigned char* file_buffer() {
  thread_local std::unique_ptr<unsigned char[], aligned_delete> buffer(
      static_cast<unsigned char*>(::operator new[](kFileReadSize, std::align_val_t{kPageSize})));
  return buffer.get();
}

constexpr std::uint32_t kInitialState[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                            0xc3d2e1f0};

inline void store_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

SHA1::SHA1() { reset(); }

void SHA1::reset() {
  std::memcpy(mDigest, kInitialState, sizeof mDigest);
  mPendingSize = 0;
  mBlocks = 0;
}

void SHA1::transform(const unsigned char* blocks, std::size_t count) {
  if (count == 0) return;
  detail::sha1_active_compress()(mDigest, blocks, count);
  mBlocks += count;
}

void SHA1::update(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  auto* in = static_cast<const unsigned char*>(data);
  if (mPendingSize != 0) {
    std::size_t take = std::min(kBlockSize - mPendingSize, size);
    std::memcpy(mPending + mPendingSize, in, take);
    mPendingSize += take;
    in += take;
    size -= take;
    if (mPendingSize < kBlockSize) return;
    transform(mPending, 1);
    mPendingSize = 0;
  }
  std::size_t whole = size / kBlockSize;
  transform(in, whole);
  in += whole * kBlockSize;
  size -= whole * kBlockSize;
  std::memcpy(mPending, in, size);
  mPendingSize = size;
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
  std::uint64_t bit_length = (mBlocks * kBlockSize + mPendingSize) * 8;
  unsigned char tail[2 * kBlockSize] = {};
  std::memcpy(tail, mPending, mPendingSize);
  tail[mPendingSize] = 0x80;
  // The length takes the last 8 bytes; when the marker leaves no room for
  // them, the padding spills into a second block.
  std::size_t tail_size = mPendingSize + 1 > 56 ? 2 * kBlockSize : kBlockSize;
  store_be32(tail + tail_size - 8, static_cast<std::uint32_t>(bit_length >> 32));
  store_be32(tail + tail_size - 4, static_cast<std::uint32_t>(bit_length));
  transform(tail, tail_size / kBlockSize);

  static const char kHex[] = "0123456789abcdef";
  std::string text(40, '0');
  for (int i = 0; i < 5; ++i) {
    for (int nibble = 0; nibble < 8; ++nibble) {
      text[i * 8 + nibble] = kHex[(mDigest[i] >> (28 - 4 * nibble)) & 0xf];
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
  const filesystem::unique_fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return digest.final();
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  unsigned char* buffer = file_buffer();
  // A read error ends the input; so does the end of the file. A folder
  // fails its first read and digests as empty input.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, kFileReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    digest.update(buffer, static_cast<std::size_t>(n));
  }
  return digest.final();
}

std::string sha1(const std::string& data) { return SHA1::from_string(data); }

}  // namespace velkor::net
