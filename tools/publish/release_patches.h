#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brevin/manifest.h"
#include "tools/publish/progress.h"
#include "tools/publish/publisher.h"

namespace velkor::publish {

// One regular file of the release being published, as its patches need it.
struct release_file {
  std::string name;  // its path in the component
  std::string sha1;
  std::string source;  // where its bytes are read from
  uint64_t size = 0;
  uint64_t whole_download = 0;  // the smallest of its downloads
};

// One patch in the service tree, as a file entry lists it.
struct patch_object {
  std::string base_sha1;
  std::string base_sha256;  // empty when the earlier manifest gave none
  uint64_t base_size = 0;
  std::string sha1;
  std::string sha256;
  uint64_t size = 0;
};

// The patches of a release against the component's earlier releases in the
// channel: for every file of at least 64 KiB whose content changed at its
// path, a zstd patch of it against the earlier content (rebuilt from
// objects/), kept under objects/<its SHA-1> when it is smaller than half of
// the file's whole download. What a patch came to is noted beside the
// objects ("<file sha1>.patch-<base sha1>"), so a rerun makes none again.
// Problems are returned as a message.
class release_patches {
 public:
  release_patches(const publish_options& options, std::string objects_dir);

  // Reads the component manifests of the `count` releases closest to where
  // the new one goes in the channel's `release_manifest_file`: the last
  // ones, or the first where the new one goes first. A release of the same
  // version (the one replaced), and one whose manifest is not in this tree,
  // is left out; one whose manifest is there but unreadable fails.
  bool read_earlier(const std::string& release_manifest_file, unsigned count, std::string& error);

  // Makes or finds the patches of `files` on up to `threads` threads, as
  // many as fit in a quarter of the memory.
  bool make(const std::vector<release_file>& files, int level, unsigned threads,
            progress_meter& progress, std::string& error);

  // A content's patches, by its SHA-1, in the order of their bases' SHA-1.
  const std::vector<patch_object>* of(const std::string& sha1) const;

  // One line: what a player on each earlier release fetches with and
  // without patches.
  std::string summary(const std::vector<release_file>& files) const;

 private:
  struct earlier_release {
    std::string version;
    std::map<std::string, brevin::file_entry> files;  // by Unixy path
  };
  struct job {
    const release_file* file;
    const brevin::file_entry* base;
  };

  bool make_one(const job& work, int level, std::string& error);
  std::vector<job> jobs(const std::vector<release_file>& files) const;

  const publish_options& options_;
  const std::string objects_dir_;
  std::vector<earlier_release> earlier_;
  std::mutex mutex_;                                          // patches_, while patches are made
  std::map<std::string, std::vector<patch_object>> patches_;  // by the file's SHA-1
};

// The member of a file entry's "patches" that lists `patch`, served below
// `base_url`.
Json::Value patch_json(const patch_object& patch, const std::string& base_url);

}  // namespace velkor::publish
