#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brevin/release_manifest.h"
#include "filesystem/path.h"

class LogFile;

namespace velkor::brevin {

// What to trust the release manifest on.
struct release_trust {
  // Ed25519 public keys, 64 lowercase hex digits each; empty: the manifest
  // is read unsigned, as older builds do, and its signature is not fetched.
  std::vector<std::string> keys;
  // The accepted-sequence state (see accepted_releases); empty: none kept.
  filesystem::path state_file;
  std::int64_t now = 0;  // seconds since the epoch
};

// The outcome of one fetch. `manifest` may be consulted only when `accepted`.
struct fetched_release_manifest {
  bool accepted = false;
  release_manifest manifest;
  // Empty, or why the release was refused: a signature problem, rollback,
  // expiry or missing digests (one line); the service then counts as
  // unreachable.
  std::string refusal;
  // Empty when accepted, else why not in one line: the download's URL and
  // cause, an invalid document, or the refusal.
  std::string problem;
  // Whether the manifest itself arrived, whatever became of it then.
  bool downloaded = false;
};

// Downloads the release manifest at `url` and, with keys, its signature
// document at `url` + ".sig" first; checks the signature, the digest, the
// sequence and the expiry before parsing the manifest, and with keys
// refuses a manifest with a release that lacks either digest of its
// component manifest. Records an accepted signed release in the state file.
// Every problem is one log line. Runs on the calling thread.
fetched_release_manifest fetch_release_manifest(const std::string& url, const release_trust& trust,
                                                LogFile& log);

// `url` + ".sig", before any query or fragment.
std::string signature_url(const std::string& url);

}  // namespace velkor::brevin
