#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brevin/release_manifest.h"
#include "filesystem/path.h"

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::brevin {

class service_hosts;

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
  // Whether the service answered with the manifest or its signature,
  // whatever became of them then.
  bool downloaded = false;
  // When accepted: the hosts every later file of the release is fetched
  // from, the one the manifest came from first. Null: the URLs as written.
  std::shared_ptr<service_hosts> hosts;
};

// Fetches the release manifest that `urls` name on one host each (most
// often one URL), all within the manifest deadline.
//
// With keys: the signature document of every URL at once; the valid one
// with the highest sequence wins (the first in the list on a tie) of those
// that came within a quarter of the deadline after the first valid one (a
// host that holds its connection must not leave the rest no time), and must
// be for the path its URL ends with and newer than or the same as the one
// accepted for that path. Then the manifest's exact bytes are fetched by
// their digest, "releases/<sha256>.json" below the host's base (or, from a
// service without that folder, the manifest's own URL), from that host and
// failing that from the others, the signed mirrors and the publisher's base
// in turn; the manifest is parsed only once they match the signature, and
// refused when a release lacks either digest of its component manifest. An
// accepted release is recorded in the state file.
//
// Without keys: the manifest from the first URL that answers, in order.
//
// Every problem is one log line; a host's failure is logged once. Runs on
// the calling thread.
fetched_release_manifest fetch_release_manifest(const std::vector<std::string>& urls,
                                                const release_trust& trust,
                                                filesystem::LogFile& log);
fetched_release_manifest fetch_release_manifest(const std::string& url, const release_trust& trust,
                                                filesystem::LogFile& log);

// `url` + ".sig", before any query or fragment.
std::string signature_url(const std::string& url);

}  // namespace velkor::brevin
