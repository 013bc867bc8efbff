/*
 * Turns a 64-bit seed into reproducible byte strings with three degrees of redundancy. Each
 * generator draws from a random_bytes of its own, so the result depends on the seed and on the
 * order and number of draws: adding, dropping or moving one next() call changes the data after it.
 * The log-like text also picks from two tables that are built once from fixed seeds, so the
 * caller's seed chooses among the phrases but never changes them.
 */
#include "bench/bench_data.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace velkor::bench {

std::uint64_t random_bytes::next() {
  // The increment is odd, so the state passes through all 2^64 values before it repeats, and a
  // seed of 0 works like any other.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void random_bytes::fill(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size >= 8) {
    const std::uint64_t value = next();
    std::memcpy(bytes, &value, 8);
    bytes += 8;
    size -= 8;
  }
  if (size > 0) {
    // A tail of 1 to 7 bytes still uses up a whole draw, so filling 12 bytes at once gives other
    // bytes than filling 5 and then 7.
    const std::uint64_t value = next();
    std::memcpy(bytes, &value, size);
  }
}

std::string incompressible(std::size_t size, std::uint64_t seed) {
  std::string data(size, '\0');
  random_bytes(seed).fill(data.data(), size);
  return data;
}

namespace {

// The same vocabulary for every seed: files share words as sources do.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    random_bytes random(0x766f636162ULL);
    std::vector<std::string> list;
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      const std::size_t length = 2 + random.next() % 10;
      for (std::size_t j = 0; j < length; ++j) word += static_cast<char>('a' + random.next() % 26);
      list.push_back(word);
    }
    return list;
  }();
  return words;
}

}  // namespace

// Lines like a program's log: a time, a level, one of a few hundred message
// templates (the frequent ones far more frequent) and a variable field or
// two.
std::string compressible(std::size_t size, std::uint64_t seed) {
  static const std::vector<std::string> templates = [] {
    random_bytes random(0x74706cULL);
    const std::vector<std::string>& words = vocabulary();
    std::vector<std::string> list;
    for (int i = 0; i < 256; ++i) {
      std::string line;
      const std::size_t count = 4 + random.next() % 9;
      for (std::size_t j = 0; j < count; ++j) {
        if (j != 0) line += ' ';
        line += words[random.next() % 512];
      }
      list.push_back(line);
    }
    return list;
  }();
  static const char* const kLevels[] = {"INFO ", "DEBUG", "INFO ", "WARN ", "INFO ", "TRACE"};
  random_bytes random(seed);
  const std::vector<std::string>& words = vocabulary();
  std::string data;
  data.reserve(size + 256);
  // Milliseconds since midnight. Each line moves it on by 1 to 1024 ms, and the hour wraps at 24
  // when it is printed.
  std::uint64_t clock = seed % 86400000;
  char stamp[32];
  while (data.size() < size) {
    const std::uint64_t r = random.next();
    clock += 1 + (r & 0x3ff);
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u ",
                  static_cast<unsigned>(clock / 3600000 % 24),
                  static_cast<unsigned>(clock / 60000 % 60),
                  static_cast<unsigned>(clock / 1000 % 60), static_cast<unsigned>(clock % 1000));
    data += stamp;
    data += kLevels[(r >> 10) % 6];
    data += ' ';
    // Two draws make the frequent templates frequent.
    const std::size_t index = (((r >> 16) & 0xff) * ((r >> 24) & 0xff)) >> 8;
    // The product keeps the index inside the table: bytes 128 and 64 give 8192 >> 8 = 32, and the
    // largest, 255 * 255, gives 254.
    data += templates[index];
    data += ' ';
    data += words[(r >> 32) % words.size()];
    data += " id=";
    data += std::to_string((r >> 44) % 100000);
    data += '\n';
  }
  // The loop stops after the line that reaches the size, so the last line is usually cut short
  // here.
  data.resize(size);
  return data;
}

std::string half_compressible(std::size_t size, std::uint64_t seed) {
  random_bytes random(seed);
  std::string data(size, '\0');
  std::size_t at = 0;
  while (at < size) {
    const std::uint64_t r = random.next();
    std::size_t run = 8 + (r % 56);
    if (run > size - at) run = size - at;
    // The first 4096 bytes are random because a copy may reach back 4096 bytes: at 4096 the
    // farthest source is offset 0, and any earlier position could underflow.
    if ((r >> 8) % 2 == 0 || at < 4096) {
      random.fill(data.data() + at, run);
    } else {
      // A copy from somewhere in the last 4 KiB, like repeated opcodes.
      const std::size_t from = at - 1 - ((r >> 16) % 4096);
      // Source and target may overlap, so the copy must go forward byte by byte: with from = at -
      // 1 it repeats the last byte through the run.
      for (std::size_t i = 0; i < run; ++i) data[at + i] = data[from + i];
    }
    at += run;
  }
  return data;
}

}  // namespace velkor::bench
