#pragma once

#include <json/json.h>

#include <map>
#include <string>

namespace velkor::publish {

// What a release puts into a component folder, path by path: each folder,
// link target, and file content with its executable bit; not where the
// content is downloaded from, which a rerun may write otherwise.
using release_content = std::map<std::string, std::string>;

void add_folder(release_content& content, const std::string& name);
void add_link(release_content& content, const std::string& name, const std::string& target);
void add_file(release_content& content, const std::string& name, const std::string& sha1,
              bool executable);

// Whether the release `earlier` of a release manifest, whose component
// manifest lies in `service_dir`/manifests, puts exactly `content` into the
// folder. False too when its component manifest is missing or unreadable.
bool published_with(const std::string& service_dir, const Json::Value& earlier,
                    const release_content& content);

}  // namespace velkor::publish
