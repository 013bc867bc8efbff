/*
 * Reduces a release to a map from path to a short text, so that two releases put the same things
 * into a folder exactly when their maps are equal. published_with rebuilds the map of an earlier
 * release from its component manifest with the same add functions, which gives both sides one
 * spelling of paths and values.
 */
#include "tools/publish/release_content.h"

#include <system_error>

#include "brevin/manifest.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"

namespace velkor::publish {
namespace {

using filesystem::path;

// Paths as a component manifest's reader gives them back, so that "./a"
// and "a" are one place.
std::string normal(const std::string& name) { return path::fromUnixyPath(name).toUnixyPath(); }

bool is_sha1(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

void add_folder(release_content& content, const std::string& name) {
  content[normal(name)] = "folder";
}

void add_link(release_content& content, const std::string& name, const std::string& target) {
  content[normal(name)] = "link " + normal(target);
}

void add_file(release_content& content, const std::string& name, const std::string& sha1,
              bool executable) {
  // The executable bit is part of the text, so a release that changes only that bit counts as
  // different content.
  content[normal(name)] = "file " + sha1 + (executable ? " executable" : "");
}

bool published_with(const std::string& service_dir, const Json::Value& earlier,
                    const release_content& content) {
  // A missing member reads as null, which then fails the isString test.
  const Json::Value& sha1 = earlier["manifest"]["sha1"];
  // The digest names a file of the service tree: nothing else may.
  if (!sha1.isString() || !is_sha1(sha1.asString())) return false;
  filesystem::posix_filesystem fs;
  std::error_code ec;
  const brevin::manifest manifest = brevin::manifest::fromBrevinManifestFile(
      fs, path::fromUnixyPath(service_dir + "/manifests/" + sha1.asString() + ".json"), ec);
  // Unreadable and invalid manifests both answer false, without a message.
  if (ec || !manifest.valid) return false;
  release_content published;
  for (const path& folder : manifest.directories) add_folder(published, folder.toUnixyPath());
  for (const auto& [name, link] : manifest.links)
    add_link(published, name.toUnixyPath(), link.target.toUnixyPath());
  for (const auto& [name, file] : manifest.files)
    add_file(published, name.toUnixyPath(), file.sha1.str(), file.executable);
  return published == content;
}

}  // namespace velkor::publish
