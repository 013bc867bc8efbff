#pragma once

// Deterministic data for the benchmarks: the same seed gives the same bytes
// on every machine, so figures from different runs describe the same input.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkor::bench {

// splitmix64: small, fast and good enough to defeat any compressor.
class random_bytes {
 public:
  explicit random_bytes(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Fills `size` bytes at `out`.
  void fill(void* out, std::size_t size);

 private:
  std::uint64_t state_;
};

// `size` bytes that no compressor shrinks.
std::string incompressible(std::size_t size, std::uint64_t seed);

// `size` bytes of text like a program's log, from made-up words: LZMA
// shrinks it to about a tenth.
std::string compressible(std::size_t size, std::uint64_t seed);

// `size` bytes like machine code or class files: short repeated runs between
// random ones, so LZMA shrinks it to about half.
std::string half_compressible(std::size_t size, std::uint64_t seed);

}  // namespace velkor::bench
