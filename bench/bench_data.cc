#include "bench/bench_data.h"

#include <cstring>
#include <vector>

namespace velkor::bench {

std::uint64_t random_bytes::next() {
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

std::string compressible(std::size_t size, std::uint64_t seed) {
  random_bytes random(seed);
  const std::vector<std::string>& words = vocabulary();
  std::string data;
  data.reserve(size + 64);
  std::size_t line_length = 0;
  while (data.size() < size) {
    // Two draws make frequent words frequent, as in real text.
    const std::uint64_t r = random.next();
    const std::size_t index = ((r & 0xffff) * ((r >> 16) & 0xfff)) >> 16;
    const std::string& word = words[index % words.size()];
    data += word;
    line_length += word.size() + 1;
    if (line_length > 60 + (r >> 60)) {
      data += '\n';
      line_length = 0;
    } else {
      data += (r >> 40) % 7 == 0 ? ", " : " ";
    }
  }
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
    if ((r >> 8) % 2 == 0 || at < 4096) {
      random.fill(data.data() + at, run);
    } else {
      // A copy from somewhere in the last 4 KiB, like repeated opcodes.
      const std::size_t from = at - 1 - ((r >> 16) % 4096);
      for (std::size_t i = 0; i < run; ++i) data[at + i] = data[from + i];
    }
    at += run;
  }
  return data;
}

}  // namespace velkor::bench
