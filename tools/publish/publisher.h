#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::publish {

// What one run of the publisher is asked to do.
struct publish_options {
  std::string service_dir;  // root of the static tree the download service serves
  std::string base_url;     // the URL at which service_dir is served, without a trailing "/"
  // Base URLs of other hosts that serve the same tree, in the order
  // bootstraps try them; signed into the release manifest's description.
  std::vector<std::string> mirrors;
  std::string component;  // "launcher-core", "jre-x64", "launcher-bootstrap", ...
  std::string version;
  std::string from_folder;  // the component's content
  std::string channel = "release";
  bool position_first = false;  // front of the list (snapshots) instead of its end (stable)
  uint32_t progress = 100;
  uint32_t group = 0;
  std::string product_id;  // empty: the build's own product identifier
  bool allow_external_links = false;
  bool allow_unknown_component = false;  // one the bootstrap does not know
  bool replace = false;                  // a version published already, with other content
  bool allow_debug_symbols = false;      // in the ELF files of a launcher-bootstrap release
  // Players whose update to this release fails may not play the version
  // they had: "required": true in the release's "manifest" object.
  bool required = false;
  uint32_t lzma_preset = 6;
  unsigned jobs = 0;  // threads that digest and compress; 0: every core
  // PEM private keys that sign every release manifest written; none: the
  // manifest is written unsigned.
  std::vector<std::string> signing_keys;
  bool new_key = false;         // a key that did not sign the manifest's signature
  bool allow_unsigned = false;  // over a signature, without signing keys
  uint32_t expires_in_days = 30;
  // Earlier releases of the component in the channel that changed files get
  // patches against; 0: none.
  uint32_t patches_from = 2;
};

// Publishes one release of one component into the service tree:
//   objects/<sha1> and objects/<sha1>.lzma   every distinct file content, once
//   objects/<sha1> of a patch                a changed file's patch against an
//                                            earlier release (see release_patches.h)
//   manifests/<sha1>.json                    the component manifest
//   releases/<sha256>.json                   the release manifest's exact bytes
//   <release manifest path of the channel>   updated with the new release
// Every file is written beside its place and renamed, so a server never
// serves half a file; what exists already is not written again. Returns the
// process exit status; problems are reported on standard error.
//   <release manifest path>.sig              with signing keys: its signature
int publish_release(const publish_options& options);

// Writes a new signature document for the channel's current release manifest
// (next sequence, new expiry, the path, base and mirrors of `options`), and
// its bytes by their digest when they are not there yet; changes nothing
// else.
int resign_release(const publish_options& options);

// The service-relative path of a channel's release manifest.
std::string release_manifest_path(const std::string& base_url, const std::string& product_id,
                                  const std::string& channel);

// The product identifier of the build's release-manifest URL.
std::string built_in_product_id();

}  // namespace velkor::publish
