#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velkor::settings {

// The build's fixed values. Set in the build configuration (CMake cache
// settings VELKOR_VERSION, VELKOR_BUILD_ID, VELKOR_MAIN_CLASS,
// VELKOR_MANIFEST_URL, VELKOR_BUILD_TIME, VELKOR_RELEASE_KEYS).
struct Config {
  // The bootstrap's own version, "423".
  std::string version;
  // UTC, ISO 8601 ("2019-02-21T07:04:10Z"); SOURCE_DATE_EPOCH when the build
  // had one.
  std::string buildTime;
  std::string buildId;
  // Java main class of the legacy launcher archive.
  std::string mainClass;
  // The release manifest: the built-in URL, or TOLVARINE_MANIFEST_URL when
  // the process was started with it, so a mirror or a test service can stand
  // in without a rebuild. Either may list the URLs of the same manifest on
  // several hosts, separated by commas (see manifestUrlList).
  std::string manifestUrl;
  // Ed25519 public keys (64 lowercase hexadecimal digits each) of which one
  // must sign the release manifest; empty when releases are not checked.
  // Nothing at run time can change them: they are the root of trust.
  std::vector<std::string> releaseKeys;
};

// The most URLs a list names; the ones after are not read.
inline constexpr std::size_t kMaximumManifestUrls = 8;

// The URLs of a comma-separated list, in order, each without the spaces
// around it; empty ones and repeats are left out, and the list ends after
// kMaximumManifestUrls.
std::vector<std::string> manifestUrlList(const std::string& text);

// Built before main; read-only afterwards, from any thread.
extern const Config BuildConfig;

// The built-in values, without the environment's override.
Config builtInConfig();

}  // namespace velkor::settings
