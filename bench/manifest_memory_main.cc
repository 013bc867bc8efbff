// bench_manifest_memory: what parsing a component manifest costs in memory.
//
//   bench_manifest_memory folders N FILE   writes a manifest of N folders
//   bench_manifest_memory files N FILE     writes one of N files, each with a
//                                          raw and an LZMA source (as
//                                          tolvarine-publish writes them)
//   bench_manifest_memory parse FILE [plan]
//       reads FILE, parses it and prints one line: the document's size, the
//       process's peak resident memory (VmHWM) before and after the parse,
//       the peak over the document's size, and the parse time. With "plan",
//       the update plan of a fresh install is computed as well, while the
//       parsed manifest is still held, as the updater does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "brevin/manifest.h"
#include "brevin/update_solution.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"

namespace {

// Peak resident memory of this process so far, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string Hex(unsigned long long value, std::size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  for (std::size_t i = digits; i-- > 0;
       value = value * 6364136223846793005ull + 1442695040888963407ull)
    text[i] = kDigits[(value >> 59) & 15];
  return text;
}

int Write(const std::string& kind, long count, const std::string& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "{\"files\":{";
  for (long i = 0; i < count; ++i) {
    if (i > 0) out << ',';
    char name[64];
    if (kind == "folders") {
      // Two levels, as a deep package tree has them.
      std::snprintf(name, sizeof name, "a/%07ld", i);
      out << '"' << name << "\":{\"type\":\"directory\"}";
    } else {
      std::snprintf(name, sizeof name, "lib/p%03ld/q%02ld/Class%06ld.class", i / 1000, i % 100, i);
      const std::string sha1 = Hex(i * 2 + 1, 40), packed = Hex(i * 2 + 2, 40);
      out << '"' << name << "\":{\"type\":\"file\",\"executable\":false,\"downloads\":{"
          << "\"lzma\":{\"sha1\":\"" << packed << "\",\"size\":" << 900 + i % 500
          << ",\"url\":\"https://cdn.example.net/objects/" << packed << ".lzma\"},"
          << "\"raw\":{\"sha1\":\"" << sha1 << "\",\"size\":" << 2000 + i % 1000
          << ",\"url\":\"https://cdn.example.net/objects/" << sha1 << "\"}}}";
    }
  }
  out << "}}";
  return out ? 0 : 1;
}

int Parse(const std::string& file, bool plan) {
  using namespace velkor;
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    text.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
  }
  const long before = PeakKiB();
  const std::size_t size = text.size();
  const auto start = std::chrono::steady_clock::now();
  // Consumed, as the updater hands it over.
  brevin::manifest parsed = brevin::manifest::fromBrevinManifestContents(std::move(text));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t downloads = 0;
  if (plan) {
    const brevin::update_solution solution = brevin::computeUpdateSolution(
        filesystem::path::fromUnixyPath("/tmp/staging"), brevin::manifest(), parsed);
    downloads = solution.downloads.size();
  }
  const long after = PeakKiB();
  std::printf(
      "%s: %.1f MiB, %zu files, %zu folders%s%zu downloads: peak %.1f MiB before the parse, "
      "%.1f MiB after (%.2f times the document), %.2f s, %s\n",
      file.c_str(), size / 1048576.0, parsed.files.size(), parsed.directories.size(),
      plan ? ", plan of " : ", ", downloads, before / 1024.0, after / 1024.0,
      after * 1024.0 / static_cast<double>(size), seconds, parsed.valid ? "valid" : "not valid");
  return parsed.valid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && (mode == "folders" || mode == "files"))
    return Write(mode, std::atol(argv[2]), argv[3]);
  if ((argc == 3 || argc == 4) && mode == "parse")
    return Parse(argv[2], argc == 4 && std::string(argv[3]) == "plan");
  std::fprintf(stderr, "usage: bench_manifest_memory folders|files N FILE | parse FILE [plan]\n");
  return 2;
}
