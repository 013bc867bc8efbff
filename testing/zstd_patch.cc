/*
 * Builds test input for zstd patching: frames compressed against a prefix, and repeatable
 * pseudo-random bytes.
 */
#include "testing/zstd_patch.h"

#include <random>

namespace velkor::testing {

std::string MakeZstdPatch(const std::string& base, const std::string& file,
                          const std::function<void(ZSTD_CCtx*)>& tune) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (tune) tune(context);
  // The prefix is referenced, not copied, and applies to the next frame only, so `base` must stay
  // unchanged until the compression below is done.
  ZSTD_CCtx_refPrefix(context, base.data(), base.size());
  std::string out(ZSTD_compressBound(file.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context, out.data(), out.size(), file.data(), file.size());
  ZSTD_freeCCtx(context);
  // An error code is not a length, so it becomes an empty string.
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

std::string IncompressibleBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace velkor::testing
