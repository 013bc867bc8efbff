#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velkor::filesystem {
class LogFile;
}  // namespace velkor::filesystem

namespace velkor::brevin {

// The hosts of one download service, in the order a run asks them, and
// which of them failed in this run. Every URL a manifest names below the
// publisher's base (or, when that is not known, below the folder of
// objects/, manifests/ or releases/ it sits in) can be fetched from any
// host: the host's base takes the place of that base. Nothing a host sends
// is trusted for it: every file is checked against its digests wherever it
// came from. A plain value; one thread at a time.
class service_hosts {
 public:
  // `bases` in the order they are asked, each an https base without a
  // trailing "/"; repeated ones are asked once. `publisher_base` is the base
  // the manifests' URLs were written with; empty when not known.
  service_hosts(const std::vector<std::string>& bases, std::string publisher_base);

  std::size_t size() const { return bases_.size(); }
  const std::string& base(std::size_t host) const { return bases_[host]; }
  // The index of `base`, or size().
  std::size_t find(const std::string& base) const;

  // `url` with its base replaced by that of `host`; empty when `url` lies
  // below no base this service knows, and is then fetched as written only.
  std::string on_host(const std::string& url, std::size_t host) const;

  // The first host from `from` on that may still be asked; size() when none.
  std::size_t next_host(std::size_t from) const;

  // Records that `host` failed one request for `cause`; the first failure
  // of each host is logged, once. A host that failed twice, or could not be
  // reached at all (`unreachable`: no answer, a time-out; the transfer layer
  // has retried it already), is not asked again in this run, unless it is
  // the service's only host.
  void failed(std::size_t host, const std::string& cause, bool unreachable,
              filesystem::LogFile& log);

  // The part of `url` after the base it lies below (starting with "/"), and
  // that base; false when it lies below none that can be told.
  bool split(const std::string& url, std::string& base, std::string& rest) const;

 private:
  struct host_state {
    int failures = 0;
    bool out = false;
  };
  std::vector<std::string> bases_;
  std::vector<host_state> states_;
  std::string publisher_base_;
};

// The base of a service whose files lie below `url` in one of its folders
// of immutable files (".../objects/<name>", ".../manifests/<name>",
// ".../releases/<name>"); empty when it lies in none.
std::string base_of_service_file(const std::string& url);

// The base of a service whose release manifest is at `url`, whose path below
// that base starts with "v1/"; empty when it has none.
std::string base_of_release_manifest(const std::string& url);

}  // namespace velkor::brevin
