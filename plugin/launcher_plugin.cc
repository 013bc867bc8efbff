/*
 * Binds the C functions exported by a launcher core to callbacks and forwards the class's calls to
 * them. The constructor installs defaults, then load() opens the library and replaces them as each
 * symbol is found and checked. A failed check goes through fail(), which restores the defaults
 * before the library is released, so the forwarding methods need no status test.
 */
#include "plugin/launcher_plugin.h"

#include "plugin/launcher_core_abi.h"

namespace velkor {
namespace {

// Forwards the five arguments of RunLauncher unchanged to the library.
struct RunLauncherAdaptor {
  RunLauncherFunction function;
  int operator()(const char* workDir, const char* javaPath, const char* lockDir, int argc,
                 char** argv) const {
    return function(workDir, javaPath, lockDir, argc, argv);
  }
};

// Gives null when the library lacks the name. The cast checks nothing, so `Function` must be the
// launcher_core_abi.h type that belongs to `name`.
template <typename Function>
Function symbolAs(const PluginLibrary& library, const char* name) {
  return reinterpret_cast<Function>(library.getSymbol(name));
}

}  // namespace

LauncherPlugin::LauncherPlugin(const filesystem::path& library) {
  // Must come before load(), which can return early: calling an empty std::function would throw.
  setDefaults();
  load(library);
}

void LauncherPlugin::setDefaults() {
  run_launcher_ = [](const char*, const char*, const char*, int, char**) { return 1; };
  version_info_ = [](const char*, const char*, const char*) {};
  license_info_ = [](const char*) {};
  abi_version_ = [] { return -1; };
}

void LauncherPlugin::fail(LoadStatus status) {
  status_ = status;
  // Callbacks bound before the failure point into the library released
  // here; the defaults keep a stray call harmless.
  setDefaults();
  library_.reset();
}

void LauncherPlugin::load(const filesystem::path& path) {
  library_.emplace(path);
  const PluginLibrary& library = *library_;
  if (!library.loaded()) {
    // Taken before fail(), which destroys the object `library` refers to.
    load_error_ = library.error();
    fail(LoadStatus::LoadErrorNotPresent);
    return;
  }

  const auto abi_version = symbolAs<GetABIVersionFunction>(library, "GetABIVersion");
  if (abi_version == nullptr) {
    fail(LoadStatus::LoadErrorABIMismatch);
    return;
  }
  abi_version_ = abi_version;
  const auto run_launcher = symbolAs<RunLauncherFunction>(library, "RunLauncher");
  // The version is asked before any other function of the core is called. A core answering 2 is
  // refused even if it exports every function.
  if (abi_version_() != LAUNCHER_CORE_ABI_VERSION || run_launcher == nullptr) {
    fail(LoadStatus::LoadErrorABIMismatch);
    return;
  }
  run_launcher_ = RunLauncherAdaptor{run_launcher};

  const auto version_info =
      symbolAs<SetBootstrapVersionInfoFunction>(library, "SetBootstrapVersionInfo");
  if (version_info == nullptr) {
    fail(LoadStatus::LoadErrorABIMismatch);
    return;
  }
  version_info_ = version_info;

  // Optional: a core without it simply gets no credits.
  if (const auto license_info =
          symbolAs<SetBootstrapLicenseInfoFunction>(library, "SetBootstrapLicenseInfo")) {
    license_info_ = license_info;
  }
  // Set last, so Loaded implies that all three required functions are bound.
  status_ = LoadStatus::Loaded;
}

int LauncherPlugin::GetABIVersion() const { return abi_version_(); }

int LauncherPlugin::RunLauncher(const std::string& workDir, const std::string& javaPath,
                                const std::string& lockDir, int argc, char** argv) const {
  return run_launcher_(workDir.c_str(), javaPath.c_str(), lockDir.c_str(), argc, argv);
}

void LauncherPlugin::SetBootstrapVersionInfo(const std::string& version, const std::string& buildId,
                                             const std::string& buildTime) const {
  version_info_(version.c_str(), buildId.c_str(), buildTime.c_str());
}

void LauncherPlugin::SetBootstrapLicenseInfo(const std::string& credits) const {
  license_info_(credits.c_str());
}

}  // namespace velkor
