#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::publish {

// Writes a new Ed25519 private key (PEM) to `out_file`, which must not exist
// yet, readable by its owner only, in folders created for it (mode 0700)
// where they are missing, and prints the line that puts its public
// key into a build (VELKOR_RELEASE_KEYS). Returns the exit status.
int generate_release_key(const std::string& out_file);

// Whether every PEM key file of `key_files` can sign: outside `service_dir`
// (which is served to anyone), readable and writable by its owner only, an
// Ed25519 private key. Their PEM texts go to `pems` when given. False after
// a message on standard error.
bool check_signing_keys(const std::vector<std::string>& key_files, const std::string& service_dir,
                        std::vector<std::string>* pems = nullptr);

// Whether every key of `key_files` signed the signature document that
// `manifest_file` has now (true without one): a key the players' bootstraps
// do not know makes them refuse the release. False after a message on
// standard error.
bool check_signing_continues(const std::string& manifest_file,
                             const std::vector<std::string>& key_files);

// Where a signed release manifest belongs: its path below the service's
// base, the base, and the mirrors' bases, as the signed description names
// them.
struct release_location {
  std::string path;  // "v1/products/launcher/<id>/linux.json"
  std::string base;
  std::vector<std::string> mirrors;
};

// Writes `manifest_file` + ".sig", the signature document of the manifest's
// current bytes at `location`, signed with every PEM key file of
// `key_files`; its sequence is one more than that of the document it
// replaces (1 without one), its expiry `expires_in_days` days from now.
// `service_dir` is where the keys must not be: a key there would be served
// to anyone. False after a message on standard error.
bool sign_release_manifest(const std::string& manifest_file, const release_location& location,
                           const std::vector<std::string>& key_files, std::uint32_t expires_in_days,
                           const std::string& service_dir);

// Whether `manifest_file` has a signature document that covers exactly its
// current bytes at `location` (whatever its expiry). A rerun of an
// unchanged release keeps it.
bool signature_covers(const std::string& manifest_file, const release_location& location);

// Stores the exact bytes `text` as `service_dir`/releases/<sha256>.json,
// unless that file is there already: an immutable name, so that a cache can
// only pair a signature document with the manifest it was made for.
bool store_release_by_digest(const std::string& service_dir, const std::string& text);

}  // namespace velkor::publish
