#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace velkor::net {

// Streaming SHA-1 (FIPS 180-4). Digests are returned as 40 lowercase
// hexadecimal digits. A plain value: copy it to fork a digest in progress.
// `final()` leaves the object fresh, as after construction or `reset()`.
// One thread at a time; the static functions share nothing.
class SHA1 {
 public:
  SHA1();

  void reset();
  void update(const std::string& data);
  // Consumes the stream until it fails or ends, in large reads; a read error
  // ends the input where it happened.
  void update(std::istream& stream);
  // Does nothing when `data` is null or `size` is 0.
  void update(const void* data, std::size_t size);
  std::string final();

  static std::string from_stream(std::istream& stream);
  static std::string from_string(const std::string& data);
  // A file that cannot be opened digests as empty input; nothing is reported.
  // Reads in constant memory whatever the file's size.
  static std::string from_file(const std::string& filename);

 private:
  static constexpr std::size_t kBlockSize = 64;

  // Compresses `count` whole blocks into the state with the fastest
  // compression function the processor supports.
  void transform(const unsigned char* blocks, std::size_t count);

  std::uint32_t mDigest[5];
  // Input not yet compressed; always fewer than 64 bytes between calls.
  unsigned char mPending[kBlockSize];
  std::size_t mPendingSize;
  std::uint64_t mBlocks;
};

// The same as SHA1::from_string.
std::string sha1(const std::string& data);

}  // namespace velkor::net
