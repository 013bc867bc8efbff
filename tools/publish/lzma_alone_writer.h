#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velkor::publish {

// Result of compressing one file into an LZMA-alone stream.
struct compressed_file {
  bool ok = false;
  std::string sha1;   // digest of the compressed bytes
  uint64_t size = 0;  // size of the compressed bytes
  std::string error;  // what failed, when !ok
};

// Compresses `source` into `destination` as an LZMA-alone stream (13-byte
// header, end marker) at the given preset, in constant memory. On failure the
// destination may hold partial data; the caller writes to a temporary name.
// `consumed`, when given, is called with the size of each piece read.
compressed_file write_lzma_alone(const std::string& source, const std::string& destination,
                                 uint32_t preset,
                                 const std::function<void(uint64_t)>& consumed = {});

// Compresses the first `probe_size` bytes of `source` on their own, in
// memory, and sets `compressed` to the size of that stream: a cheap look at
// whether the file is worth compressing at all. False with `error` when the
// file cannot be read or the encoder fails.
bool probe_lzma_alone(const std::string& source, uint32_t preset, size_t probe_size,
                      uint64_t& compressed, std::string& error);

// The memory one encoder at `preset` needs, in bytes (0 when unknown).
uint64_t lzma_encoder_memory(uint32_t preset);

}  // namespace velkor::publish
