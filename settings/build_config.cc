#include "settings/build_config.h"

#include <algorithm>

#include "platform/platform.h"
#include "settings/build_config_values.h"
#include "settings/release_keys.h"

namespace velkor::settings {

Config builtInConfig() {
  Config config;
  config.version = VELKOR_BUILD_VERSION;
  config.buildTime = VELKOR_BUILD_TIME;
  config.buildId = VELKOR_BUILD_ID;
  config.mainClass = VELKOR_BUILD_MAIN_CLASS;
  config.manifestUrl = VELKOR_BUILD_MANIFEST_URL;
  const std::string keys = kReleaseKeysText;
  // Splits at commas and skips empty pieces, so "a,,b" yields "a" and "b".
  for (std::size_t start = 0; start < keys.size();) {
    std::size_t end = keys.find(',', start);
    if (end == std::string::npos) end = keys.size();
    if (end > start) config.releaseKeys.push_back(keys.substr(start, end - start));
    start = end + 1;
  }
  return config;
}

std::vector<std::string> manifestUrlList(const std::string& text) {
  std::vector<std::string> urls;
  for (std::size_t start = 0; start <= text.size() && urls.size() < kMaximumManifestUrls;) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    const std::size_t first = piece.find_first_not_of(" \t");
    if (first != std::string::npos) {
      std::string url = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
      if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
    start = end + 1;
  }
  return urls;
}

namespace {

Config effectiveConfig() {
  Config config = builtInConfig();
  // Only the URL is replaced; releaseKeys keeps its built-in value.
  if (auto url = velkor::platform::getManifestUrlOverride()) {
    config.manifestUrl = *url;
  }
  return config;
}

}  // namespace

const Config BuildConfig = effectiveConfig();

}  // namespace velkor::settings
