// The release manifest comes from the network before anything is checked:
// no document may crash the parser, and a valid result must be safe to pick
// a release from.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brevin/release_manifest.h"
#include "fuzz/fuzz_check.h"

using velkor::brevin::release;
using velkor::brevin::release_manifest;
using velkor::brevin::selection_strategy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const release_manifest m = release_manifest::fromBrevinManifestContents(text);
  if (m.valid) {
    for (const auto& entry : m.componentsByName) {
      const auto& releases = entry.second.releases;
      for (const release& r : releases) FUZZ_CHECK(!r.manifestSource.url.empty());
      for (std::int32_t strategy : {0, 1, 2, 7}) {
        for (std::uint32_t bucket : {0u, 42u, 99u, 4242u, UINT32_MAX}) {
          const release* chosen = velkor::brevin::selectSuitableRelease(
              entry.second, static_cast<selection_strategy>(strategy), bucket);
          FUZZ_CHECK((chosen == nullptr) == releases.empty());
          if (chosen != nullptr) {
            FUZZ_CHECK(chosen >= releases.data() && chosen < releases.data() + releases.size());
          }
        }
      }
    }
  }

  // The channel comes from the user's profile file: any text, any base.
  const std::size_t split = text.find('\n');
  if (split != std::string::npos) {
    const std::string url = velkor::brevin::getManifestUrlForChannel(
        "launcher", text.substr(0, split), text.substr(split + 1));
    FUZZ_CHECK(url.empty() || url.size() >= 46);
  }
  return 0;
}
