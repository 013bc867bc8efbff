// bench_manifest_objects MANIFEST: for every distinct file content of a
// component manifest, the download the updater picks (the smallest source),
// one tab-separated line each: url, compression ("raw" or "lzma"), SHA-1 of
// the download, SHA-1 of the file. A shell baseline fetches these.

#include <cstdio>
#include <set>
#include <string>
#include <system_error>

#include "brevin/manifest.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_manifest_objects MANIFEST\n");
    return 2;
  }
  using namespace velkor::brevin;
  velkor::filesystem::posix_filesystem fs;
  std::error_code ec;
  const manifest record =
      manifest::fromBrevinManifestFile(fs, velkor::filesystem::path::fromUnixyPath(argv[1]), ec);
  if (!record.valid) {
    std::fprintf(stderr, "bench_manifest_objects: cannot read %s\n", argv[1]);
    return 1;
  }
  std::set<std::string> done;
  for (const auto& [file, entry] : record.files) {
    if (!done.insert(entry.sha1).second) continue;
    const auto sources = record.sources.find(entry.sha1);
    if (sources == record.sources.end() || sources->second.empty()) continue;  // empty files
    const source_entry& source = *sources->second.begin();
    std::printf("%s\t%s\t%s\t%s\n", source.url.str().c_str(),
                source.compression == compression_type_t::lzma ? "lzma" : "raw",
                source.sha1.str().c_str(), entry.sha1.str().c_str());
  }
  return 0;
}
