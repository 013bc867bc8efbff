// The launcher profile file is the user's, and other programs write it: no
// content may crash its reader or leave an output half written.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bootstrap/launcher_configuration.h"
#include "filesystem/log_file.h"
#include "filesystem/path.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string profile_file;
std::unique_ptr<velkor::filesystem::LogFile> profile_log;

void WriteProfile(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(profile_file.c_str(), O_WRONLY | O_TRUNC);
  FUZZ_CHECK(fd >= 0);
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    FUZZ_CHECK(written > 0);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/profile_fuzzer.XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  FUZZ_CHECK(fd >= 0);
  ::close(fd);
  profile_file = pattern;
  std::atexit([] { ::unlink(profile_file.c_str()); });
  // An enabled log, so that the texts of every logged problem are built too.
  profile_log = std::make_unique<velkor::filesystem::LogFile>(
      velkor::filesystem::path::fromUnixyPath("/dev/null"), false, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteProfile(data, size);
  const std::int32_t kUntouchedBucket = -12345;
  auto strategy = static_cast<velkor::brevin::selection_strategy>(77);
  std::int32_t bucket = kUntouchedBucket;
  std::string channel = "untouched";
  velkor::bootstrap::LauncherConfiguration::readUpdatePreferences(
      velkor::filesystem::path::fromUnixyPath(profile_file), strategy, bucket, channel,
      *profile_log);
  const auto chosen = static_cast<std::int32_t>(strategy);
  FUZZ_CHECK(chosen == 77 || chosen == 0 || chosen == 1 || chosen == 2);
  // A bucket is the XOR of byte values.
  FUZZ_CHECK(bucket == kUntouchedBucket || (bucket >= 0 && bucket <= 0xff));
  return 0;
}
