/*
 * Starts the launcher core either inside this process, as a loaded library, or as a separate Java
 * process. The library path resolves the work, runtime and launcher folders in that order and
 * gives up at the first that fails, so a failed start leaves the reason for that one problem in
 * the log. It then loads the core, passes it the version and credits, and blocks in its run call.
 * The Java path resolves nothing: it builds one argument list, whose order matters, and hands it
 * to the runtime's executable.
 */
#include "plugin/start_launcher.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "credits/credits.h"
#include "filesystem/file.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "platform/platform.h"
#include "platform/proxy_information.h"
#include "plugin/launcher_plugin.h"
#include "settings/build_config.h"

namespace velkor {
namespace {

// The absolute form of `p` with every link resolved; nothing when `p` does
// not exist.
std::optional<filesystem::path> absolutePath(const filesystem::path& p) {
  filesystem::posix_filesystem fs;
  std::error_code ec;
  filesystem::path absolute = fs.absolute_path(p, ec);
  // The reason in `ec` is dropped here; callers see only that there is no path and log a message
  // of their own.
  if (ec) return std::nullopt;
  return absolute;
}

// The core library's file name in the launcher folder, or nothing on a
// platform without one.
const char* libraryFileName() {
  if (platform::isWindows()) return "launcher.dll";
  if (platform::isOSX()) return "launcher.bundle";
  if (platform::isLinux()) return "launcher.so";
  return nullptr;
}

}  // namespace

bool StartLibrary(filesystem::LogFile& log, const settings::Settings& settings) {
  const std::optional<filesystem::path> work_dir = absolutePath(settings.gameDataDir);
  if (!work_dir) {
    log << "ERROR: could not determine absolute path for GameDataDirectory!" << std::endl;
    return false;
  }
  // The runtime folder is made absolute, not the executable: a link at
  // bin/java is the runtime's own business, and a missing one is for the core
  // to report.
  const std::optional<filesystem::path> runtime_dir = absolutePath(settings.javaDir);
  const std::optional<filesystem::path> java =
      runtime_dir
          ? std::optional<filesystem::path>(*runtime_dir / platform::getJavaExecutablePath())
          : std::nullopt;
  if (!java) {
    log << "ERROR: could not determine absolute path for the JRE executable!" << std::endl;
    return false;
  }
  const std::optional<filesystem::path> launcher_dir = absolutePath(settings.launcherDir);
  if (!launcher_dir) {
    log << "ERROR: could not determine absolute path for the core launcher component!" << std::endl;
    return false;
  }
  // Checked before the name is used, because building a std::string from a null pointer is
  // undefined.
  const char* file_name = libraryFileName();
  if (file_name == nullptr) {
    log << "StartLibrary: No suitable branch for this OS" << std::endl;
    return false;
  }
  const filesystem::path library = *launcher_dir / std::string(file_name);
  // Logged before loading, so the log names both paths even when the load then fails.
  log << "Starting " << library.toUnixyPath() << " with " << java->toUnixyPath() << std::endl;

  const LauncherPlugin plugin(library);
  if (plugin.status() != LoadStatus::Loaded) {
    log << "Couldn't load launcher core from " << library.toUnixyPath() << ": " << plugin.status()
        << std::endl;
    return false;
  }
  log << "Running launcher!" << std::endl;
  // Version and credits must be handed over before RunLauncher, which returns only when the core
  // has ended.
  plugin.SetBootstrapVersionInfo(settings::BuildConfig.version, settings::BuildConfig.buildId,
                                 settings::BuildConfig.buildTime);
  plugin.SetBootstrapLicenseInfo(credits::getSerializedCredits());
  // The lock folder goes to the core as it was given, not made absolute.
  const std::string lock_dir = settings.lockDir ? settings.lockDir->toUnixyPath() : std::string();
  // The 0 and nullptr are an empty argument list. A missing lock folder is passed as empty text,
  // not as null.
  const int result =
      plugin.RunLauncher(work_dir->toUnixyPath(), java->toUnixyPath(), lock_dir, 0, nullptr);
  log << "Launcher ended with " << result << std::endl;
  return true;
}

bool StartJar(const settings::Settings& settings, filesystem::LogFile& log) {
  // Java treats what follows the main class as the program's own arguments, so everything appended
  // below must stay behind it.
  std::vector<std::string> arguments = {
      "-cp",
      (settings.launcherDir / filesystem::path::fromUnixyPath(settings.jarName)).toUnixyPath(),
      settings.mainClass};
  if (platform::getOSFriendlyName().find("Windows 10") != std::string::npos) {
    arguments.push_back("--winTen");
  }
  const filesystem::File java(filesystem::File(settings.javaDir),
                              platform::getJavaExecutablePath());
  const platform::ProxyInformation& proxy = platform::ProxyInformation::instance;
  // Both halves are required: a host without a port, or a port without a host, adds none of the
  // four arguments.
  if (!proxy.port.empty() && !proxy.host.empty()) {
    arguments.insert(arguments.end(), {"--proxyHost", proxy.host, "--proxyPort", proxy.port});
  }
  for (const std::string& argument : settings.getJavaArguments()) arguments.push_back(argument);
  return java.launchApplication(std::move(arguments), settings.gameDataDir.toUnixyPath(), true,
                                log);
}

}  // namespace velkor
