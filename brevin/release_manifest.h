#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "brevin/manifest.h"
#include "filesystem/path.h"

namespace velkor::filesystem {
class base_filesystem;
}

namespace velkor::brevin {

// How a client picks a release from a component's list. Any value other
// than 0 and 1 behaves as controlled_experiment.
enum class selection_strategy : std::int32_t {
  stable_versions = 0,        // the last release
  snapshots = 1,              // the first release
  controlled_experiment = 2,  // the first whose rollout admits the client
};

// Real release manifests are a few kilobytes; a larger document is refused
// before it costs memory.
inline constexpr std::uint64_t kMaximumReleaseManifestSize = 1 << 20;
// ".version" holds the version name, read back at most this long, so a
// longer one could never be found current.
inline constexpr std::size_t kMaximumVersionNameSize = 128;

struct release {
  std::string version;
  std::uint32_t group = 0;
  std::uint32_t progress = 0;  // percent of client buckets admitted
  // The release's component manifest: always a raw download. Its `sha256`
  // is empty when the release gives none.
  source_entry manifestSource;
  // "required" in the "manifest" object: a player whose update to this
  // release fails may not play the version installed before.
  bool required = false;
};

struct component {
  // In document order: the first is the newest snapshot, the last the stable
  // release.
  std::vector<release> releases;
};

// The per-channel list of releases of every component. One that is not
// `valid` must not be consulted; it may hold the components read before the
// problem was found. Nothing is printed or thrown.
struct release_manifest {
  bool valid = true;
  std::map<std::string, component> componentsByName;

  // An empty text gives a valid manifest without components. A text above
  // kMaximumReleaseManifestSize, a comment anywhere or a version name above
  // kMaximumVersionNameSize bytes make it not valid.
  static release_manifest fromBrevinManifestContents(const std::string& text);
  // I/O failures give a manifest that is not valid, with the failure in
  // `ec`; `ec` is cleared otherwise.
  static release_manifest fromBrevinManifestFile(filesystem::base_filesystem& fs,
                                                 const filesystem::path& file, std::error_code& ec);
};

// The release `strategy` picks for a client in `client_bucket`, or null when
// the component has none. Points into `c`.
const release* selectSuitableRelease(const component& c, selection_strategy strategy,
                                     std::uint32_t client_bucket);

// The release manifest URL of `channel`: `base_url` with its next-to-last
// path segment replaced by the SHA-1 of product + "_" + file stem + "_" +
// channel. Empty when `base_url` lacks that shape.
std::string getManifestUrlForChannel(const std::string& product, const std::string& base_url,
                                     const std::string& channel);

}  // namespace velkor::brevin
