#pragma once

#include <functional>
#include <optional>
#include <string>

#include "filesystem/path.h"
#include "plugin/load_status.h"
#include "plugin/plugin_library.h"

namespace velkor {

// A launcher core library loaded into this process, bound through the four
// functions of plugin/launcher_core_abi.h. The constructor decides status()
// once and never fails; only a Loaded plugin keeps its library open, until it
// is destroyed. The four calls may be made only when status() is Loaded
// (otherwise they run harmless defaults: RunLauncher returns 1,
// GetABIVersion -1, the others do nothing). Neither copyable nor movable: the
// bound callbacks belong to the library it holds. Main thread only.
class LauncherPlugin {
 public:
  explicit LauncherPlugin(const filesystem::path& library);

  LauncherPlugin(const LauncherPlugin&) = delete;
  LauncherPlugin& operator=(const LauncherPlugin&) = delete;

  LoadStatus status() const { return status_; }

  // The loader's reason when the library could not be opened; empty otherwise.
  const std::string& loadError() const { return load_error_; }

  int GetABIVersion() const;
  // Blocks until the launcher core has finished; returns its exit code
  // unchanged. `argv` may be null when `argc` is 0.
  int RunLauncher(const std::string& workDir, const std::string& javaPath,
                  const std::string& lockDir, int argc, char** argv) const;
  void SetBootstrapVersionInfo(const std::string& version, const std::string& buildId,
                               const std::string& buildTime) const;
  // Does nothing when the library has no "SetBootstrapLicenseInfo".
  void SetBootstrapLicenseInfo(const std::string& credits) const;

 private:
  void setDefaults();
  void load(const filesystem::path& library);
  void fail(LoadStatus status);

  // Declared before the library so that the library is released first.
  std::function<int(const char*, const char*, const char*, int, char**)> run_launcher_;
  std::function<void(const char*, const char*, const char*)> version_info_;
  std::function<void(const char*)> license_info_;
  std::function<int()> abi_version_;
  LoadStatus status_ = LoadStatus::NotLoaded;
  std::string load_error_;
  std::optional<PluginLibrary> library_;
};

}  // namespace velkor
