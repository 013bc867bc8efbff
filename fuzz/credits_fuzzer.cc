// Launcher cores hand their own credits documents to the merge: whatever
// they send, the merge must not crash, must keep what was listed and must
// never list one (name, version) pair twice.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "credits/credits.h"
#include "fuzz/fuzz_check.h"

namespace {

using velkor::credits::Credits;
using velkor::credits::internalMergeCredits;
using velkor::credits::LicenseInfo;

std::set<std::pair<std::string, std::string>> Pairs(const Credits& list) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const LicenseInfo& entry : list.libraries.get()) {
    FUZZ_CHECK(pairs.emplace(entry.name.get(), entry.version.get()).second);
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velkor::credits::registerLicenseTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The merge takes a zero-terminated text; an input with a zero byte is
  // cut there, as it would be for a caller.
  const std::string text(reinterpret_cast<const char*>(data), size);
  Credits list;
  internalMergeCredits(list,
                       R"({"libraries":[{"name":"zlib","version":"1.2.13","license":"Zlib"}]})");
  FUZZ_CHECK(list.libraries.get().size() == 1);

  internalMergeCredits(list, text.c_str());
  const auto once = Pairs(list);
  FUZZ_CHECK(once.count({"zlib", "1.2.13"}) == 1);
  FUZZ_CHECK(list.libraries.get().front().name.get() == "zlib");

  const std::size_t count = list.libraries.get().size();
  internalMergeCredits(list, text.c_str());
  FUZZ_CHECK(list.libraries.get().size() == count);
  FUZZ_CHECK(Pairs(list) == once);
  return 0;
}
