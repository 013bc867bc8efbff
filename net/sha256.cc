/*
 * Computes SHA-256 through libcrypto's EVP interface. The constructor and final_bytes() both end
 * in reset(), so the context is ready for update() between calls. Results of the libcrypto digest
 * calls go through require(), which aborts the process on failure, so callers have no error to
 * handle.
 */
#include "net/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "filesystem/unique_fd.h"
#include "net/ed25519.h"

namespace velkor::net {

struct SHA256::context {
  // May be null when allocation fails; the constructor checks it before first use.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~context() { EVP_MD_CTX_free(ctx); }
};

namespace {

// libcrypto fails these only when out of memory or misconfigured; a digest
// that silently went wrong would be worse than stopping.
void require(int ok) {
  if (ok == 1) return;
  std::cerr << "SHA-256 is not available from libcrypto.\n" << std::flush;
  std::abort();
}

}  // namespace

SHA256::SHA256() : mContext(std::make_unique<context>()) {
  if (mContext->ctx == nullptr) require(0);
  reset();
}

// Defaulted here, where context is a complete type, as unique_ptr needs to delete it.
SHA256::~SHA256() = default;

void SHA256::reset() { require(EVP_DigestInit_ex(mContext->ctx, EVP_sha256(), nullptr)); }

void SHA256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  require(EVP_DigestUpdate(mContext->ctx, data, size));
}

std::string SHA256::final_bytes() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(mContext->ctx, digest, &length));
  // A finalised context takes no more input until it is initialised again.
  reset();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string SHA256::final() { return to_hex(final_bytes()); }

std::string SHA256::from_string(const std::string& data) {
  SHA256 digest;
  digest.update(data.data(), data.size());
  return digest.final();
}

std::string SHA256::from_file(const std::string& filename) {
  SHA256 digest;
  const filesystem::unique_fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return digest.final();
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // Drops what was hashed so far, so a partly read file never yields the digest of its first
    // part. A folder ends here too: it opens, but cannot be read.
    if (n < 0) return SHA256().final();
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.final();
}

std::string sha256(const std::string& data) { return SHA256::from_string(data); }

bool is_sha256_digest(const std::string& text) {
  // Uppercase digits are refused, matching what final() produces.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace velkor::net
