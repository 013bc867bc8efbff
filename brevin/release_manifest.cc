/*
 * Turns the JSON text of a release manifest into components and their releases, picks one release
 * for a client and derives a channel's manifest URL. The text passes a size check and the strict
 * parser, then read_components hands each list element to read_release; the first failure ends the
 * walk and clears `valid`. A component that was read is then given to selectSuitableRelease, whose
 * result points into it and must not outlive it.
 */
#include "brevin/release_manifest.h"

#include <json/json.h>

#include <utility>

#include "filesystem/base_filesystem.h"
#include "json/json_members.h"
#include "json/strict_reader.h"
#include "net/sha1.h"
#include "net/sha256.h"

namespace velkor::brevin {

namespace {

using json::is_object_or_null;
using json::read_string;
using json::read_uint32;
using json::read_uint64;

// False for a release without a manifest URL or with a member of the wrong
// JSON type.
bool read_release(const Json::Value& element, release& out) {
  // Looking up a member in a value that is neither object nor null is an error in jsoncpp, so the
  // types are checked first. A null passes here and is refused at the empty URL below.
  if (!is_object_or_null(element)) return false;
  const Json::Value& version = element["version"];
  const Json::Value& availability = element["availability"];
  const Json::Value& manifest = element["manifest"];
  if (!is_object_or_null(version) || !is_object_or_null(availability) ||
      !is_object_or_null(manifest)) {
    return false;
  }
  source_entry& source = out.manifestSource;
  std::string url;
  if (!read_string(version, "name", "", out.version) ||
      !read_uint32(availability, "progress", 0, out.progress) ||
      !read_uint32(availability, "group", 0, out.group) ||
      !read_uint64(manifest, "size", 0, source.size) || !read_string(manifest, "url", "", url) ||
      url.empty() || !json::read_bool(manifest, "required", false, out.required) ||
      out.version.size() > kMaximumVersionNameSize) {
    return false;
  }
  std::string sha1, sha256;
  if (!read_string(manifest, "sha1", hash_of_empty_string, sha1)) return false;
  // An absent digest is accepted and leaves the field empty, but one that is present must be well
  // formed.
  if (!read_string(manifest, "sha256", "", sha256) ||
      (manifest.isMember("sha256") && !net::is_sha256_digest(sha256))) {
    return false;
  }
  source.url = url;
  source.sha1 = sha1;
  source.sha256 = sha256;
  source.kind = source_entry::download;
  source.compression = compression_type_t::raw;
  return true;
}

// Stops at the first problem, keeping the components read before it.
bool read_components(const Json::Value& root, release_manifest& result) {
  for (auto it = root.begin(); it != root.end(); ++it) {
    const Json::Value& releases = *it;
    if (!releases.isArray()) return false;
    component c;
    for (const Json::Value& element : releases) {
      release r;
      if (!read_release(element, r)) return false;
      c.releases.push_back(std::move(r));
    }
    // Stored only once its whole list has been read, so a component is either complete or absent.
    result.componentsByName[it.name()] = std::move(c);
  }
  return true;
}

}  // namespace

release_manifest release_manifest::fromBrevinManifestContents(const std::string& text) {
  release_manifest result;
  if (text.empty()) return result;
  if (text.size() > kMaximumReleaseManifestSize) {
    result.valid = false;
    return result;
  }

  Json::Value root;
  std::string errors;
  try {
    // An array root would give components named by indices: refused.
    result.valid =
        json::parse_strict(text, root, errors) && root.isObject() && read_components(root, result);
  } catch (const Json::Exception&) {
    // A type the readers missed.
    result.valid = false;
  }
  return result;
}

release_manifest release_manifest::fromBrevinManifestFile(filesystem::base_filesystem& fs,
                                                          const filesystem::path& file,
                                                          std::error_code& ec) {
  std::string contents;
  // An empty file that reads without error gives a valid manifest without components, unlike one
  // that cannot be read.
  if (!detail::read_whole_file(fs, file, contents, ec)) {
    release_manifest result;
    result.valid = false;
    return result;
  }
  return fromBrevinManifestContents(contents);
}

const release* selectSuitableRelease(const component& c, selection_strategy strategy,
                                     std::uint32_t client_bucket) {
  const std::vector<release>& releases = c.releases;
  if (releases.empty()) return nullptr;
  if (strategy == selection_strategy::snapshots) return &releases.front();
  if (strategy == selection_strategy::stable_versions) return &releases.back();
  for (const release& r : releases) {
    // The XOR with the group varies which clients a rollout reaches first. Bucket 37 and group 5
    // give 32: admitted at progress 33, not at 32. Progress 100 or more admits every bucket.
    if (r.progress != 0 && ((client_bucket ^ r.group) % 100u) < r.progress) return &r;
  }
  return &releases.back();
}

std::string getManifestUrlForChannel(const std::string& product, const std::string& base_url,
                                     const std::string& channel) {
  const std::size_t last_slash = base_url.rfind('/');
  const std::size_t last_dot = base_url.rfind('.');
  // A slash at index 0 is refused because last_slash - 1 below would wrap round. A dot before the
  // last slash belongs to the host or a folder, so the file has no extension to cut.
  if (last_slash == std::string::npos || last_slash == 0 || last_dot == std::string::npos ||
      last_dot < last_slash) {
    return std::string();
  }
  const std::size_t segment_slash = base_url.rfind('/', last_slash - 1);
  if (segment_slash == std::string::npos) return std::string();

  // For a base ending in launcher/x/linux.json the name is "linux", the prefix ends in
  // "launcher/", and the digest takes the place of "x". The extension becomes .json whatever it
  // was.
  const std::string name = base_url.substr(last_slash + 1, last_dot - last_slash - 1);
  const std::string prefix = base_url.substr(0, segment_slash + 1);
  const std::string digest = net::sha1(product + "_" + name + "_" + channel);
  return prefix + digest + "/" + name + ".json";
}

}  // namespace velkor::brevin
