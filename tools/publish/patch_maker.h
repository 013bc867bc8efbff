#pragma once

#include <cstdint>
#include <string>

namespace velkor::publish {

// The zstd level a patch is made at for an LZMA preset: the two go up
// together, so `--lzma-preset` sets how hard every encoder of a run works.
int zstd_level_for(uint32_t lzma_preset);

// The memory one patch of a `file_size`-byte file against a
// `base_size`-byte base takes to make at `level`, in bytes, beyond the two
// files, which are mapped.
uint64_t patch_memory(uint64_t base_size, uint64_t file_size, int level);

// Result of making one patch.
struct made_patch {
  bool ok = false;
  std::string sha1;    // of the patch's bytes
  std::string sha256;  // likewise
  uint64_t size = 0;
  std::string error;  // what failed, when !ok
};

// Writes into `destination` one zstd frame of `file` made with `base` as its
// prefix (checksum and content size in its header, a window over base and
// file together), which `zstd -d --patch-from=base` decodes. Both files are
// mapped read-only; memory stays at patch_memory(). On failure the
// destination may hold partial data; the caller writes to a temporary name.
made_patch write_zstd_patch(const std::string& base, const std::string& file,
                            const std::string& destination, int level);

}  // namespace velkor::publish
