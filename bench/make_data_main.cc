// bench_make_data: writes the generated inputs of scripts/bench.
//   bench_make_data random FILE MIB   incompressible bytes
//   bench_make_data text FILE MIB     compressible text
//   bench_make_data tree FOLDER       about 10 000 files and 300 MB laid out
//                                     like an unpacked Java runtime
//   bench_make_data small FOLDER COUNT COUNT small files (100 B to 8 KB),
//                                     100 to a folder
// The same arguments give the same bytes on every run.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_data.h"

namespace {

using velkor::bench::random_bytes;

// Both the unit of the MIB arguments and the size of a chunk. Each chunk has its own seed, so
// another chunk size would change the bytes of every file longer than one chunk.
constexpr std::size_t kMiB = 1 << 20;

// Reports errno as it stands, so call it straight after the call that failed. Exits with 1; bad
// arguments exit with 2.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_make_data: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Works like mkdir -p: "a/b/c" makes "a", "a/b" and "a/b/c" in turn. Starting at 1 skips the
// leading slash of an absolute path, and a folder that already exists is accepted.
void make_folders(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      const std::string prefix = folder.substr(0, at);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + prefix);
    }
  }
}

// Writes `size` bytes made `chunk` bytes at a time by `make(chunk_size, chunk_index)`.
void write_chunked(const std::string& file, std::size_t size,
                   const std::function<std::string(std::size_t, std::uint64_t)>& make,
                   mode_t mode = 0644) {
  // A bare name or a file directly under "/" has no parent folder to make.
  const std::size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) make_folders(file.substr(0, slash));
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) die("open " + file);
  std::uint64_t index = 0;
  // 2.5 MiB gives chunks 0 and 1 of 1 MiB and chunk 2 of half that; size 0 leaves an empty file.
  for (std::size_t at = 0; at < size; at += kMiB, ++index) {
    const std::size_t n = std::min(kMiB, size - at);
    const std::string chunk = make(n, index);
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) die("write " + file);
  }
  // Buffered bytes may reach the disk only here, so a full disk can show up first in this result.
  if (std::fclose(out) != 0) die("close " + file);
  // Set explicitly because fopen applies the umask to a new file and keeps the old mode of an
  // existing one.
  if (::chmod(file.c_str(), mode) != 0) die("chmod " + file);
}

using maker = std::function<std::string(std::size_t, std::uint64_t)>;

maker random_maker(std::uint64_t seed) {
  return [seed](std::size_t n, std::uint64_t i) {
    // Gives every chunk its own seed: file seed 1, chunk 2 uses 1000005, while file seed 2 starts
    // at 2000006. Neighbouring file seeds share no chunk seed until a file passes 1000003 chunks.
    return velkor::bench::incompressible(n, seed * 1000003 + i);
  };
}
maker text_maker(std::uint64_t seed) {
  return [seed](std::size_t n, std::uint64_t i) {
    return velkor::bench::compressible(n, seed * 1000003 + i);
  };
}
maker binary_maker(std::uint64_t seed) {
  return [seed](std::size_t n, std::uint64_t i) {
    return velkor::bench::half_compressible(n, seed * 1000003 + i);
  };
}
// Code and data alternating megabyte by megabyte, like a module image.
maker mixed_maker(std::uint64_t seed) {
  return [seed](std::size_t n, std::uint64_t i) {
    return i % 2 == 0 ? velkor::bench::half_compressible(n, seed * 1000003 + i)
                      : velkor::bench::compressible(n, seed * 1000003 + i);
  };
}

// Sizes spread evenly on a log scale between `low` and `high`.
std::size_t log_size(random_bytes& random, double low, double high) {
  // The top 53 bits divided by 2^53 give an exact double in [0, 1). For 100 to 8000, u = 0.5 gives
  // 894, so half of the files are smaller than that.
  const double u = static_cast<double>(random.next() >> 11) / 9007199254740992.0;
  return static_cast<std::size_t>(low * std::pow(high / low, u));
}

// One generator and one seed counter run through the whole tree, so adding, removing or moving a
// file() call changes the sizes and contents of the files after it.
void make_tree(const std::string& root) {
  random_bytes random(0x6a7265ULL);
  std::uint64_t seed = 1;
  std::size_t files = 0;
  auto file = [&](const std::string& relative, std::size_t size, maker make, mode_t mode = 0644) {
    write_chunked(root + "/" + relative, size, make, mode);
    ++files;
  };
  // Removes an earlier link first, since symlink fails on an existing name and a second run into
  // the same folder would stop. Links don't count towards `files`.
  auto link = [&](const std::string& target, const std::string& relative) {
    const std::string full = root + "/" + relative;
    ::unlink(full.c_str());
    if (::symlink(target.c_str(), full.c_str()) != 0) die("symlink " + full);
  };

  for (int i = 0; i < 30; ++i) {
    file("bin/tool" + std::to_string(i), log_size(random, 12e3, 20e3), binary_maker(seed++), 0755);
  }
  for (int i = 0; i < 55; ++i) {
    file("lib/libmod" + std::to_string(i) + ".so", log_size(random, 16e3, 3e6),
         binary_maker(seed++));
  }
  file("lib/jspawnhelper", 16000, binary_maker(seed++), 0755);
  // These four files have fixed sizes and hold 212 MiB, the bulk of the tree.
  file("lib/server/libjvm.so", 20 * kMiB, binary_maker(seed++));
  file("lib/server/classes.jsa", 14 * kMiB, binary_maker(seed++));
  file("lib/modules", 128 * kMiB, mixed_maker(seed++));
  file("lib/src.zip", 50 * kMiB, random_maker(seed++));
  file("release", 1200, text_maker(seed++));
  for (int i = 0; i < 20; ++i) {
    file("conf/security/policy" + std::to_string(i % 3) + "/conf" + std::to_string(i) +
             ".properties",
         log_size(random, 1e3, 30e3), text_maker(seed++));
  }
  for (int i = 0; i < 15; ++i) {
    file("include/header" + std::to_string(i) + ".h", log_size(random, 1e3, 80e3),
         text_maker(seed++));
  }
  for (int i = 0; i < 30; ++i) {
    file("man/man1/tool" + std::to_string(i) + ".1", log_size(random, 2e3, 20e3),
         text_maker(seed++));
  }
  // One module folder holds the licences; the others link to them, as
  // unpacked runtimes do.
  const char* licences[] = {"LICENSE", "ASSEMBLY_EXCEPTION", "ADDITIONAL_LICENSE_INFO"};
  for (const char* name : licences) {
    file(std::string("legal/java.base/") + name, log_size(random, 2e3, 20e3), text_maker(seed++));
  }
  for (int m = 1; m < 70; ++m) {
    const std::string module = "legal/java.mod" + std::to_string(m);
    // Needed because link(), unlike file(), makes no parent folders.
    make_folders(root + "/" + module);
    for (const char* name : licences)
      link(std::string("../java.base/") + name, module + "/" + name);
    const int own = 1 + static_cast<int>(random.next() % 3);
    for (int i = 0; i < own; ++i) {
      file(module + "/notice" + std::to_string(i) + ".md", log_size(random, 500, 8e3),
           text_maker(seed++));
    }
  }
  // The rest: unpacked classes in a package tree three levels deep.
  for (int i = 0; files < 10000; ++i) {
    // Adds classes until the tree holds exactly 10000 files, whatever number of notices was drawn
    // above. Class250 goes to p10/q0/r5; the three remainders together spread the classes over
    // 1680 folders.
    const std::string package = "lib/classes/p" + std::to_string(i % 12) + "/q" +
                                std::to_string((i / 12) % 20) + "/r" + std::to_string(i % 7);
    file(package + "/Class" + std::to_string(i) + ".class", log_size(random, 300, 30e3),
         binary_maker(seed++));
  }
}

// Many small files of distinct content, as an asset-heavy component has.
void make_small_files(const std::string& root, std::size_t count) {
  random_bytes random(0x736d616cULL);
  for (std::size_t i = 0; i < count; ++i) {
    // File 12345 becomes d1/e23/f12345.dat: 100 files to an e folder and 100 e folders to a d
    // folder.
    const std::string name = root + "/d" + std::to_string(i / 10000) + "/e" +
                             std::to_string(i / 100 % 100) + "/f" + std::to_string(i) + ".dat";
    // Each file fits in one chunk, so its index alone seeds its content; the generator above
    // decides only the sizes.
    write_chunked(name, log_size(random, 100, 8e3), binary_maker(i + 1));
  }
}

// Returns bytes. Empty text, trailing characters as in "12x", and 0 end the program with 2.
std::size_t mib_argument(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) {
    std::fprintf(stderr, "bench_make_data: not a size in MiB: %s\n", text);
    std::exit(2);
  }
  return value * kMiB;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "random") {
    // The size is checked while the arguments are evaluated, before the file is opened, so a bad
    // one leaves an existing file untouched. args drops the program name, so argv[3] is args[2].
    write_chunked(args[1], mib_argument(argv[3]), random_maker(0x72616e64ULL));
  } else if (args.size() == 3 && args[0] == "text") {
    write_chunked(args[1], mib_argument(argv[3]), text_maker(0x74657874ULL));
  } else if (args.size() == 2 && args[0] == "tree") {
    make_tree(args[1]);
  } else if (args.size() == 3 && args[0] == "small") {
    make_small_files(args[1], std::strtoul(argv[3], nullptr, 10));
  } else {
    std::fprintf(stderr,
                 "usage: bench_make_data random FILE MIB | text FILE MIB | tree FOLDER |"
                 " small FOLDER COUNT\n");
    return 2;
  }
  return 0;
}
