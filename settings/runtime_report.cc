/*
 * Logs ten fixed lines about the environment, then up to three about the proxy. The folders are
 * read from the settings as they stand, so the report belongs after Settings::createFolders(),
 * which may still replace the work folder and the default temporary folder.
 */
#include "settings/runtime_report.h"

#include <ostream>

#include "filesystem/log_file.h"
#include "platform/platform.h"
#include "platform/proxy_information.h"
#include "settings/build_config.h"
#include "settings/settings.h"

namespace velkor::settings {

void printRuntimeInfo(velkor::filesystem::LogFile& log, const Settings& settings) {
  namespace platform = velkor::platform;
  // Paths bare, in their Unixy text: a blank in them is not quoted here.
  log << "Native Launcher Version: " << BuildConfig.version << std::endl;
  log << "Operating System: " << platform::getOSFriendlyName() << std::endl;
  log << "Application Data directory: " << platform::getAppDataFolder().toUnixyPath() << std::endl;
  log << "Executable Path: " << settings.executablePath.toUnixyPath() << std::endl;
  log << "App Directory dir: " << settings.appDir.toUnixyPath() << std::endl;
  log << "Game data directory: " << settings.gameDataDir.toUnixyPath() << std::endl;
  log << "Launcher dir: " << settings.launcherDir.toUnixyPath() << std::endl;
  log << "Java dir: " << settings.javaDir.toUnixyPath() << std::endl;
  log << "TmpDir dir: " << settings.tmpDir.toUnixyPath() << std::endl;
  // Appears as 1 or 0, not as a word; RuntimeReportTest compares the whole text.
  log << "x64: " << settings.x64 << std::endl;

  // The lines below tell only that a proxy setting is present; its address or list is not logged.
  const platform::ProxyInformation& proxy = platform::ProxyInformation::instance;
  if (!proxy.autoConfigUrl.empty()) log << "Auto configured proxy is used" << std::endl;
  if (!proxy.manualProxy.empty()) log << "Specified proxy is used" << std::endl;
  if (!proxy.bypassList.empty()) log << "A Proxy bypass list is used " << std::endl;
}

}  // namespace velkor::settings
