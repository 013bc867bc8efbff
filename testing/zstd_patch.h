#pragma once

#include <zstd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace velkor::testing {

// A zstd frame of `file` made with `base` as its prefix, as the publisher's
// patches are: checksum and content size on unless `tune` (called before
// the prefix is set) says otherwise. Empty when zstd refuses the parameters.
std::string MakeZstdPatch(const std::string& base, const std::string& file,
                          const std::function<void(ZSTD_CCtx*)>& tune = nullptr);

// `size` bytes no encoder can shrink, the same for the same `seed`.
std::string IncompressibleBytes(std::size_t size, unsigned seed);

}  // namespace velkor::testing
