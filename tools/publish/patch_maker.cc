#include "tools/publish/patch_maker.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer, the size estimates
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "failure/error_text.h"
#include "filesystem/unique_fd.h"
#include "net/sha1.h"
#include "net/sha256.h"

namespace velkor::publish {
namespace {

// Beyond this a file's patch also looks for long matches far back, as an
// insertion in a large file needs.
constexpr uint64_t kLongMatchesFrom = 16 << 20;

// The window that lets matches reach from the end of the file back to the
// start of the base.
int window_log(uint64_t base_size, uint64_t file_size) {
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < ZSTD_WINDOWLOG_MAX_64 && (uint64_t{1} << log) < base_size + file_size) ++log;
  return log;
}

// A whole file mapped read-only (nothing for an empty one).
class mapped_file {
 public:
  explicit mapped_file(const std::string& name) {
    const filesystem::unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = "cannot read " + name + ": " + velkor::error_text(!fd.valid() ? errno : EINVAL);
    } else if (st.st_size > 0) {
      void* at =
          ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (at == MAP_FAILED) {
        error_ = "cannot map " + name + ": " + velkor::error_text(errno);
      } else {
        data_ = static_cast<const char*>(at);
        size_ = static_cast<size_t>(st.st_size);
        ::madvise(at, size_, MADV_SEQUENTIAL);
      }
    }
  }
  ~mapped_file() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  const std::string& error() const { return error_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  std::string error_;
};

using context_ptr = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

bool configure(ZSTD_CCtx* context, uint64_t base_size, uint64_t file_size, int level) {
  const auto set = [&](ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
  };
  return set(ZSTD_c_compressionLevel, level) && set(ZSTD_c_checksumFlag, 1) &&
         set(ZSTD_c_contentSizeFlag, 1) &&
         set(ZSTD_c_windowLog, window_log(base_size, file_size)) &&
         set(ZSTD_c_enableLongDistanceMatching, file_size >= kLongMatchesFrom ? 1 : 0) &&
         // The whole file is mapped: the encoder reads it there instead of
         // copying it into a window of its own.
         set(ZSTD_c_stableInBuffer, 1) &&
         !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, file_size));
}

}  // namespace

int zstd_level_for(uint32_t lzma_preset) {
  return static_cast<int>(std::min<uint32_t>(19, 3 + 2 * lzma_preset));
}

uint64_t patch_memory(uint64_t base_size, uint64_t file_size, int level) {
  // libzstd 1.5.4 divides by zero estimating parameters with long-distance
  // matching on, so its tables are added here: 8 bytes an entry, one entry
  // for every 128 bytes of the window (its defaults).
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, file_size, base_size);
  parameters.windowLog = static_cast<unsigned>(window_log(base_size, file_size));
  const size_t estimate = ZSTD_estimateCCtxSize_usingCParams(parameters);
  if (ZSTD_isError(estimate)) return 0;
  const uint64_t long_matches =
      file_size >= kLongMatchesFrom ? (uint64_t{1} << (parameters.windowLog - 7)) * 8 : 0;
  return estimate + long_matches;
}

made_patch write_zstd_patch(const std::string& base, const std::string& file,
                            const std::string& destination, int level) {
  made_patch result;
  const mapped_file old_content(base), new_content(file);
  if (!old_content.error().empty() || !new_content.error().empty()) {
    result.error = old_content.error().empty() ? new_content.error() : old_content.error();
    return result;
  }
  context_ptr context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context || !configure(context.get(), old_content.size(), new_content.size(), level) ||
      ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), old_content.data(), old_content.size()))) {
    result.error = "cannot set up the zstd encoder for " + file;
    return result;
  }
  std::FILE* out = std::fopen(destination.c_str(), "wb");
  if (out == nullptr) {
    result.error = "cannot write " + destination + ": " + velkor::error_text(errno);
    return result;
  }
  net::SHA1 sha1;
  net::SHA256 sha256;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{new_content.data(), new_content.size(), 0};
  size_t left = 1;
  while (left != 0) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      result.error = std::string("zstd failed on ") + file + ": " + ZSTD_getErrorName(left);
      break;
    }
    sha1.update(buffer.data(), output.pos);
    sha256.update(buffer.data(), output.pos);
    result.size += output.pos;
    if (std::fwrite(buffer.data(), 1, output.pos, out) != output.pos) {
      result.error = "cannot write " + destination + ": " + velkor::error_text(errno);
      break;
    }
  }
  if (std::fclose(out) != 0 && result.error.empty())
    result.error = "cannot write " + destination + ": " + velkor::error_text(errno);
  if (!result.error.empty()) return result;
  result.sha1 = sha1.final();
  result.sha256 = sha256.final();
  result.ok = true;
  return result;
}

}  // namespace velkor::publish
