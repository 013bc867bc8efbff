#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brevin/release_manifest.h"
#include "filesystem/path.h"
#include "settings/update_entry.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem
namespace velkor::settings {
class Settings;
}  // namespace velkor::settings

namespace velkor::bootstrap {

// Which of the three launcher components (the bootstrap, the launcher core or
// legacy Java launcher, the Java runtime) must be brought to a new release
// before the launcher can run. The constructor does all the work: it reads
// the profile file of the work folder, downloads the release manifest of the
// user's channel, reads the ".version" files and decides per component. It
// never fails: every problem is logged and leaves the affected entries empty
// and their flags false. Built once per run on the main thread and not
// changed afterwards; `settings` and `log` must outlive it.
//
// An entry holds a value exactly when the manifest was fetched, valid, named
// the component and had a release for it; a flag is true only when its entry
// holds a value. The bootstrap is decided only when its bundle folder is its
// own (velkor::platform::canUpdateBootstrap).
class LauncherConfiguration {
 public:
  LauncherConfiguration(const velkor::settings::Settings& settings,
                        velkor::filesystem::LogFile& log);
  LauncherConfiguration(const LauncherConfiguration&) = delete;
  LauncherConfiguration& operator=(const LauncherConfiguration&) = delete;

  bool shouldUpdateBootstrap() const;
  // The flavour the platform uses: the legacy Java launcher or the core.
  bool shouldUpdateLauncher() const;
  bool shouldUpdateJavaRuntime() const;
  // Bootstrap, runtime or the launcher flavour in use.
  bool needsUpdate() const;
  bool canRunWithoutConfig() const;

  // Deletes the ".version" files of the launcher and runtime folders so that
  // the next start decides as if nothing were installed; each failure
  // (a missing file included) is one log line.
  void invalidateVersions() const;

  // Reads the launcher profile file at `profile`. Writes `clientBucket` when
  // it holds a non-empty "clientToken", `strategy` whenever it parsed, and
  // `channel` when "settings"."channel" is a string; an output not written
  // keeps the caller's value, also when a problem stops the reading halfway.
  // Never throws.
  static void readUpdatePreferences(const velkor::filesystem::path& profile,
                                    velkor::brevin::selection_strategy& strategy,
                                    std::int32_t& clientBucket, std::string& channel,
                                    velkor::filesystem::LogFile& log);

  // Why no release could be decided on, in one line: the release manifest's
  // download failed (its URL and the cause) or the manifest is not valid.
  // Empty when the manifest was read.
  std::string manifestProblem;
  // Whether the release manifest arrived (valid or not).
  bool manifestDownloaded = false;
  std::optional<UpdateEntry> bootstrapUpdate;
  bool bootstrapNeedsUpdate = false;
  std::optional<UpdateEntry> launcherCoreUpdate;
  bool launcherCoreNeedsUpdate = false;
  std::optional<UpdateEntry> launcherJavaUpdate;
  bool launcherJavaNeedsUpdate = false;
  std::optional<UpdateEntry> javaRuntimeUpdate;
  bool javaRuntimeNeedsUpdate = false;
  // Why the release manifest was refused (a signature problem, rollback,
  // expiry), one line; empty when it was read or simply not reachable.
  std::string releaseRefusal;
  velkor::filesystem::LogFile& log;
  const velkor::settings::Settings& settings;
};

}  // namespace velkor::bootstrap
