#pragma once

// The SHA-1 compression functions behind net/sha1.h, exposed so that tests
// and benchmarks can run each one the processor supports. Not for other
// callers: use SHA1.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::net::detail {

// Compresses `count` whole 64-byte blocks into the five state words.
using sha1_compress_fn = void (*)(std::uint32_t* state, const unsigned char* blocks,
                                  std::size_t count);

struct sha1_implementation {
  const char* name;  // "portable", "ssse3", "sha-ni"
  sha1_compress_fn compress;
};

// Every implementation the running processor can execute, slowest first;
// "portable" is always there.
std::vector<sha1_implementation> sha1_supported_implementations();

// The one SHA1 uses: the fastest supported, unless overridden.
sha1_compress_fn sha1_active_compress();

// Makes every SHA1 use `compress` (one from the list above; null restores the
// fastest). For tests and benchmarks only: not safe while digests run.
void sha1_override_compress(sha1_compress_fn compress);

}  // namespace velkor::net::detail
