// bench_inspect FOLDER: inspects FOLDER with manifest::fromInspectedFolder
// and prints what it found, with one digest over every file record so that
// two runs can be compared.

#include <cstdio>
#include <string>
#include <system_error>

#include "brevin/manifest.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "net/sha1.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_inspect FOLDER\n");
    return 2;
  }
  velkor::filesystem::posix_filesystem fs;
  std::error_code ec;
  const velkor::brevin::manifest record = velkor::brevin::manifest::fromInspectedFolder(
      fs, velkor::filesystem::path::fromUnixyPath(argv[1]), ec);
  if (!record.valid) {
    std::fprintf(stderr, "bench_inspect: the inspection failed: %s\n", ec.message().c_str());
    return 1;
  }
  velkor::net::SHA1 all;
  for (const auto& [file, entry] : record.files) {
    all.update(file.toUnixyPath() + " " + entry.sha1 + (entry.executable ? " x\n" : "\n"));
  }
  std::printf("%zu files, %zu links, %zu folders, records %s\n", record.files.size(),
              record.links.size(), record.directories.size(), all.final().c_str());
  return 0;
}
