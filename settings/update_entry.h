#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velkor::brevin {
class service_hosts;
}

// The target of one component update.
struct UpdateEntry {
  // Written to the component's ".version" file once the update succeeded.
  std::string version;
  // The release's component manifest.
  std::string manifestUrl;
  // SHA-1 text of that manifest; empty means it is not checked.
  std::string manifestSha1;
  // SHA-256 text of that manifest; empty means it is not checked.
  std::string manifestSha256;
  // The release may not be skipped: when its update fails, the installed
  // version is not started instead. Not part of the release's identity.
  bool required = false;
  // Where the release was found and which hosts failed so far, shared by
  // the updates of one run; null: every URL is fetched as written. How the
  // release is reached, not what it is: equality leaves it out.
  std::shared_ptr<velkor::brevin::service_hosts> hosts = nullptr;

  bool operator==(const UpdateEntry& other) const {
    return version == other.version && manifestUrl == other.manifestUrl &&
           manifestSha1 == other.manifestSha1 && manifestSha256 == other.manifestSha256;
  }
  bool operator!=(const UpdateEntry& other) const { return !(*this == other); }
};

// The update behaviour chosen on the command line. Values above 2 act as
// Repair.
enum class UpdateBehaviour : std::int32_t {
  SkipUpdate = 0,  // "--skipUpdate": never update
  Normal = 1,      // update when the release's version differs
  Repair = 2,      // "--repair": update whenever a release was chosen
};
