#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velkor::net {

// Streaming SHA-256 over OpenSSL's libcrypto. Digests are returned as 64
// lowercase hexadecimal digits. `final()` leaves the object fresh. One
// thread at a time.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void reset();
  // Does nothing when `size` is 0.
  void update(const void* data, std::size_t size);
  std::string final();
  // The 32 raw bytes instead of their text.
  std::string final_bytes();

  static std::string from_string(const std::string& data);
  // A file that cannot be opened or read digests as empty input; nothing is
  // reported. Constant memory.
  static std::string from_file(const std::string& filename);

 private:
  struct context;
  std::unique_ptr<context> mContext;
};

// The same as SHA256::from_string.
std::string sha256(const std::string& data);

// True for 64 lowercase hexadecimal digits, the only form a digest is
// compared in.
bool is_sha256_digest(const std::string& text);

}  // namespace velkor::net
