/*
 * Decides at start-up which launcher components need another release and keeps the result for
 * later queries. The constructor drives it all: it takes channel, strategy and client bucket from
 * the profile file, fetches the manifest of that channel, and passes each component with its
 * installed version to determineUpdateFor. That helper fills one optional entry and one flag,
 * which the query methods only read. The order matters, because the channel shapes the URL and the
 * bucket shapes the choice of release. Helpers that fail to read a file log it and leave the
 * caller's value alone, so defaults set beforehand stay in force.
 */
#include "bootstrap/launcher_configuration.h"

#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <vector>

#include "brevin/accepted_releases.h"
#include "brevin/release_fetch.h"
#include "brevin/release_manifest.h"
#include "filesystem/log_file.h"
#include "filesystem/posix_filesystem.h"
#include "json/json_scan.h"
#include "json/strict_reader.h"
#include "net/url_redaction.h"
#include "platform/platform.h"
#include "settings/build_config.h"
#include "settings/settings.h"

namespace velkor::bootstrap {

using velkor::brevin::release_manifest;
using velkor::brevin::selection_strategy;
using velkor::filesystem::file_handle;
using velkor::filesystem::file_type;
using velkor::filesystem::path;
using velkor::filesystem::posix_filesystem;

namespace {

// The size that file_size gives, without setting an error code, for something that is not a
// regular file. It has to be caught before it is used as a read length.
constexpr std::uint64_t kNotARegularFile = ~std::uint64_t{0};
// The ".version" file holds a bare version name; anything beyond is cut.
constexpr std::size_t kMaxVersionLength = 128;

// The XOR of the token's character pairs, each read as a hexadecimal number
// of at most two digits. A pair that does not start with a hexadecimal digit
// contributes nothing: sscanf would otherwise skip blanks or take a sign and
// turn "-1" into 0xffff.
std::int32_t clientBucketOf(const std::string& token) {
  // Each pair adds at most 0xff, so the result stays within 0 to 255. For "0a0b" it is 0x0a ^ 0x0b
  // = 1.
  std::int32_t bucket = 0;
  // The division drops an odd last character: "abc" has the single pair "ab", which gives 171.
  for (std::size_t i = 0; i < token.size() / 2; ++i) {
    const char pair[3] = {token[2 * i], token[2 * i + 1], '\0'};
    // The cast is needed because isxdigit is undefined for a negative char, which a byte above
    // 0x7f can be.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0]))) continue;
    unsigned short value = 0;
    // A pair with one leading digit counts by that digit alone, so "a-" gives 10.
    if (std::sscanf(pair, "%2hx", &value) == 1) bucket ^= value;
  }
  return bucket;
}

// The profile file's bytes, or false after logging why they could not be read.
bool readProfileFile(const path& profile, std::string& text, velkor::filesystem::LogFile& log) {
  posix_filesystem fs;
  std::error_code ec;
  const std::uint64_t size = fs.file_size(profile, ec);
  // A non-regular file is turned into an ordinary error code here, so that the check below logs it
  // like a failed size query.
  if (!ec && size == kNotARegularFile) {
    // A folder or device of that name: reading "all" of it would not end.
    std::error_code status_ec;
    // A failing status call is not reported by itself; unless the type reads as a directory, the
    // error becomes invalid_argument.
    ec = fs.status(profile, status_ec).type == file_type::directory
             ? std::make_error_code(std::errc::is_a_directory)
             : std::make_error_code(std::errc::invalid_argument);
  }
  if (ec) {
    log << "Failed to determine configuration file size: " << ec.message() << std::endl;
    return false;
  }
  // Opening can fail even though the size was found, since asking for the size needs no read
  // permission on the file itself.
  file_handle file = fs.open_file(profile, "rb", ec);
  if (ec) {
    log << "Failed to open configuration file: " << ec.message() << std::endl;
    return false;
  }
  ec.clear();
  const bool read = fs.read_file(file, text, static_cast<std::size_t>(size), ec);
  // Closing gets an error code of its own, so that it cannot overwrite the read error that is
  // examined next.
  std::error_code close_ec;
  fs.close_file(file, close_ec);
  if (!read || ec) {
    log << "Failed to read configuration file: " << ec.message() << std::endl;
    return false;
  }
  return true;
}

// jsoncpp's parse errors span several indented lines; the log wants one.
std::string asOneLine(const std::string& text) {
  std::string line;
  bool pendingBreak = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      pendingBreak = true;
    } else if (pendingBreak && c == ' ') {
      continue;
    } else {
      if (pendingBreak && !line.empty()) line += ' ';
      pendingBreak = false;
      line += c;
    }
  }
  return line;
}

// Works in two stages: first the manifest is searched and `entry` filled, then the behaviour
// decides on `needsUpdate`. An entry can therefore exist while the flag is false, for instance
// when updates are skipped. `entry` must arrive empty, because it is not cleared when no release
// is found.
void determineUpdateFor(velkor::filesystem::LogFile& log, const release_manifest& manifest,
                        selection_strategy strategy, UpdateBehaviour behaviour,
                        std::int32_t clientBucket, const std::string& name,
                        const std::string& currentVersion, bool& needsUpdate,
                        std::optional<UpdateEntry>& entry) {
  bool versionsDiffer = false;
  const auto found = manifest.componentsByName.find(name);
  if (found == manifest.componentsByName.end()) {
    log << "Remote manifest has no " << name << " component." << std::endl;
  } else {
    log << "Deciding on update with strategy " << static_cast<std::int32_t>(strategy)
        << " and clientID " << clientBucket << std::endl;
    // The cast to unsigned loses nothing, as the bucket is either the initial 0 or a value of at
    // most 255 from clientBucketOf.
    const velkor::brevin::release* chosen = velkor::brevin::selectSuitableRelease(
        found->second, strategy, static_cast<std::uint32_t>(clientBucket));
    if (chosen == nullptr) {
      log << "There is no " << name << " release to change to." << std::endl;
    } else {
      // The entry is filled even if the version turns out to be current, because a repair needs
      // the release's URL and hashes as well.
      entry = UpdateEntry{chosen->version, chosen->manifestSource.url, chosen->manifestSource.sha1,
                          chosen->manifestSource.sha256};
      entry->required = chosen->required;
      // Only equality counts, not which version is newer, so a manifest that names an older
      // release leads to a change back to it.
      versionsDiffer = chosen->version != currentVersion;
      if (versionsDiffer) {
        log << "We should change " << name << " from " << currentVersion << " to "
            << chosen->version << std::endl;
      } else {
        log << "Version of " << name << " is current, no action is necessary." << std::endl;
      }
    }
  }

  const auto level = static_cast<std::int32_t>(behaviour);
  // This test comes before the behaviour: without an entry there is nothing to download, so not
  // even a repair may set the flag.
  if (!entry) {
    needsUpdate = false;
    // Follows the more specific line logged above, so a component absent from the manifest leaves
    // two lines in the log.
    log << "We cannot update " << name << " because the manifest is not known." << std::endl;
  } else if (level >= static_cast<std::int32_t>(UpdateBehaviour::Repair)) {
    needsUpdate = true;
    log << name << " update forced" << std::endl;
  } else if (level == static_cast<std::int32_t>(UpdateBehaviour::Normal)) {
    needsUpdate = versionsDiffer;
    if (versionsDiffer) {
      log << name << " update is needed." << std::endl;
    } else {
      log << "Bootstrap is current" << std::endl;
    }
  } else {
    // Reached for the behaviours that rank below Repair and are not Normal. The entry stays
    // filled, only the flag is held back.
    needsUpdate = false;
    log << name << " update ignored because of command line options or previous update failure."
        << std::endl;
  }
}

// `version` is assigned only after a complete success, so the caller's "unknown" survives a
// missing or unreadable file.
void readComponentVersionFile(const path& file, std::string& version,
                              velkor::filesystem::LogFile& log) {
  posix_filesystem fs;
  std::error_code ec;
  file_handle handle = fs.open_file(file, "rb", ec);
  if (ec) {
    log << "Error opening: " << file.toUnixyPath() << ", Error message: " << ec.message()
        << std::endl;
    return;
  }
  std::string text;
  ec.clear();
  const bool read = fs.read_file(handle, text, kMaxVersionLength, ec);
  std::error_code close_ec;
  fs.close_file(handle, close_ec);
  if (!read || ec) {
    log << "Error reading component version from: " << file.toUnixyPath()
        << ", Error message: " << ec.message() << std::endl;
    return;
  }
  // The bytes are taken as they stand, without trimming: a file holding "7" and a line end does
  // not equal release "7" and causes an update.
  version = text;
}

void invalidateVersionFile(const path& folder, const std::string& word,
                           velkor::filesystem::LogFile& log) {
  posix_filesystem fs;
  std::error_code ec;
  // This already fails for a folder that does not exist, which is why a missing folder is logged
  // differently from a missing ".version" file.
  const path absolute = fs.absolute_path(folder, ec);
  if (ec) {
    log << "Couldn't find absolute path to " << word << " component: " << ec.message() << std::endl;
    return;
  }
  // remove_impl rather than remove: a file that is already gone is reported.
  if (!fs.remove_impl(absolute / ".version", ec)) {
    log << "Couldn't remove " << word << " component .version: " << ec.message() << std::endl;
  }
}

// The folder in its absolute form, or as it stands when that cannot be had,
// so that its ".version" is still looked for there rather than in the
// current folder.
path absoluteOrAsIs(const path& folder) {
  posix_filesystem fs;
  std::error_code ec;
  path absolute = fs.absolute_path(folder, ec);
  return ec ? folder : absolute;
}

// The release manifest URL: the build's, which TOLVARINE_MANIFEST_URL
// replaces; read now so that the process's environment at this moment counts.
std::string baseManifestUrl() {
  if (auto url = velkor::platform::getManifestUrlOverride()) return *url;
  return velkor::settings::BuildConfig.manifestUrl;
}

}  // namespace

LauncherConfiguration::LauncherConfiguration(const velkor::settings::Settings& settings,
                                             velkor::filesystem::LogFile& log)
    : log(log), settings(settings) {
  // These three values apply when the profile is missing or unusable, because
  // readUpdatePreferences then leaves them as they are.
  std::string channel = "release";
  selection_strategy strategy = selection_strategy::stable_versions;
  std::int32_t clientBucket = 0;

  const path profile = settings.gameDataDir / "launcher_profiles.json";
  log << "Using configuration at path: " << profile.toUnixyPath() << std::endl;
  readUpdatePreferences(profile, strategy, clientBucket, channel, log);

  // The same manifest on several hosts: each URL of the list names one.
  std::vector<std::string> urls = velkor::settings::manifestUrlList(baseManifestUrl());
  std::string shown;
  // The loop takes each URL by reference, since the rewritten list is what the download uses
  // further down. For the release channel the URLs stay as configured.
  for (std::string& url : urls) {
    if (channel != "release")
      url = velkor::brevin::getManifestUrlForChannel("launcher", url, channel);
    // Only the redacted form is collected for printing; the URL in the list keeps its full text
    // for the request.
    shown += (shown.empty() ? "" : ",") + velkor::net::redact_url(url);
  }
  std::cout << shown << "\n" << std::flush;

  // The checks on the manifest get the build's keys, a file in the work folder and the current
  // wall clock time. Without a work folder state_file keeps its default.
  velkor::brevin::release_trust trust;
  trust.keys = velkor::settings::BuildConfig.releaseKeys;
  if (!(settings.gameDataDir == path()))
    trust.state_file = settings.gameDataDir / velkor::brevin::accepted_releases::kFileName;
  trust.now = static_cast<std::int64_t>(std::time(nullptr));
  velkor::brevin::fetched_release_manifest fetched =
      velkor::brevin::fetch_release_manifest(urls, trust, log);
  // These three are copied before the early return, so that a failed run can still tell its caller
  // why nothing was decided.
  releaseRefusal = fetched.refusal;
  manifestProblem = fetched.problem;
  manifestDownloaded = fetched.downloaded;
  // Leaving here keeps the members' initial state: empty entries and false flags.
  if (!fetched.accepted) return;
  // Refers into the local `fetched`, so it must not be kept beyond the constructor.
  const release_manifest& manifest = fetched.manifest;

  const UpdateBehaviour behaviour = settings.updateBehaviour;
  // The bootstrap update replaces the folder above appDir (the bundle) with
  // the release's content; only a bundle of its own may be replaced.
  if (velkor::platform::canUpdateBootstrap(settings.appDir.parent_path())) {
    // The running build's own version is the installed one here, so no ".version" file is read for
    // the bootstrap.
    determineUpdateFor(log, manifest, strategy, behaviour, clientBucket, "launcher-bootstrap",
                       velkor::settings::BuildConfig.version, bootstrapNeedsUpdate,
                       bootstrapUpdate);
  } else {
    log << "launcher-bootstrap update ignored because the bootstrap is not installed in a "
           "bundle of its own."
        << std::endl;
  }

  // "unknown" is compared like any other version, so a missing file normally means an update, yet
  // a release that is itself named "unknown" would pass as current.
  std::string launcherVersion = "unknown";
  readComponentVersionFile(absoluteOrAsIs(settings.launcherDir) / ".version", launcherVersion, log);
  // One flavour is decided per run. The other keeps an empty entry and a false flag, and both
  // flavours share the version file in launcherDir.
  if (velkor::platform::shouldUseJar()) {
    determineUpdateFor(log, manifest, strategy, behaviour, clientBucket, "launcher-java",
                       launcherVersion, launcherJavaNeedsUpdate, launcherJavaUpdate);
  } else {
    determineUpdateFor(log, manifest, strategy, behaviour, clientBucket, "launcher-core",
                       launcherVersion, launcherCoreNeedsUpdate, launcherCoreUpdate);
  }

  std::string runtimeVersion = "unknown";
  readComponentVersionFile(absoluteOrAsIs(settings.javaDir) / ".version", runtimeVersion, log);
  // The runtime's component name comes from the settings, and it must match the manifest's member
  // name exactly to be found.
  determineUpdateFor(log, manifest, strategy, behaviour, clientBucket, settings.jreName,
                     runtimeVersion, javaRuntimeNeedsUpdate, javaRuntimeUpdate);

  // Every update of this run asks the hosts in the same order and skips
  // the ones that failed.
  for (std::optional<UpdateEntry>* entry :
       {&bootstrapUpdate, &launcherCoreUpdate, &launcherJavaUpdate, &javaRuntimeUpdate}) {
    // Entries that were never filled are passed over, as there is nothing to attach the hosts to.
    if (entry->has_value()) (*entry)->hosts = fetched.hosts;
  }
}

bool LauncherConfiguration::shouldUpdateBootstrap() const { return bootstrapNeedsUpdate; }

bool LauncherConfiguration::shouldUpdateLauncher() const {
  // Asks the same platform question as the constructor, so the flag returned is the one that was
  // decided there.
  return velkor::platform::shouldUseJar() ? launcherJavaNeedsUpdate : launcherCoreNeedsUpdate;
}

bool LauncherConfiguration::shouldUpdateJavaRuntime() const { return javaRuntimeNeedsUpdate; }

bool LauncherConfiguration::needsUpdate() const {
  // Goes through shouldUpdateLauncher rather than reading both launcher flags, so that the unused
  // flavour cannot trigger an update.
  return bootstrapNeedsUpdate || javaRuntimeNeedsUpdate || shouldUpdateLauncher();
}

bool LauncherConfiguration::canRunWithoutConfig() const { return true; }

// Changes files only; the flags and entries of this object keep what the constructor decided. A
// failure in the first folder does not keep the second from being handled.
void LauncherConfiguration::invalidateVersions() const {
  invalidateVersionFile(settings.launcherDir, "launcher", log);
  invalidateVersionFile(settings.javaDir, "jre", log);
}

// Token, strategy and channel are read in this order because the default strategy depends on the
// token. Each output is written as soon as it is known, so a type error at "updateStrategy" leaves
// the bucket set but strategy and channel untouched.
void LauncherConfiguration::readUpdatePreferences(const path& profile, selection_strategy& strategy,
                                                  std::int32_t& clientBucket, std::string& channel,
                                                  velkor::filesystem::LogFile& log) {
  std::string text;
  if (!readProfileFile(profile, text, log)) return;

  // Two kinds of failure are told apart: a syntax error makes parse return false, whereas too deep
  // nesting or a value of an unsuitable type makes jsoncpp throw.
  try {
    const std::unique_ptr<Json::CharReader> reader = velkor::json::strict_reader();
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      log << "Failed to parse configuration file: " << asOneLine(errors) << std::endl;
      return;
    }
    // Strict mode still lets a comment through after a value in an object.
    if (velkor::json::holds_json_comment(text)) {
      log << "Failed to parse configuration file: the file holds a comment" << std::endl;
      return;
    }
    // Read through a const reference, so that looking a member up never adds it.
    const Json::Value& root = parsed;

    // An absent member reads as null through the const reference and converts to an empty string.
    // A top level that is an array throws instead.
    const std::string token = root["clientToken"].asString();
    const bool haveToken = !token.empty();
    if (haveToken) {
      clientBucket = clientBucketOf(token);
    } else {
      log << "Failed to get clientToken from configuration, launcher updater will fall back to "
             "using stable versions instead of controlled experiment versions."
          << std::endl;
    }

    const std::string strategyName = root["updateStrategy"].asString();
    if (strategyName == "stable_versions") {
      strategy = selection_strategy::stable_versions;
    } else if (strategyName == "snapshots") {
      strategy = selection_strategy::snapshots;
    } else {
      // Any other name ends here, including "controlled_experiment", a misspelt one or none at
      // all. The experiment needs a bucket, so without a token the stable versions are used.
      strategy = haveToken ? selection_strategy::controlled_experiment
                           : selection_strategy::stable_versions;
    }

    const Json::Value& profileSettings = root["settings"];
    // isObject has to come first, because looking up a member in a plain string would throw.
    // isString makes a channel such as 5 be ignored rather than converted to "5".
    if (profileSettings.isObject() && profileSettings["channel"].isString()) {
      channel = profileSettings["channel"].asString();
    }
  } catch (const Json::RuntimeError& error) {
    log << "Failed to parse configuration file (RuntimeError): " << error.what() << std::endl;
  } catch (const Json::LogicError& error) {
    log << "Failed to parse configuration file (LogicError): " << error.what() << std::endl;
  }
}

}  // namespace velkor::bootstrap
