/*
 * Maps a service file's URL from the base it was written with to the same file on another host,
 * and keeps count of which hosts have failed. A caller asks next_host for an index, on_host for
 * the URL there, and reports trouble through failed, which later next_host calls take into
 * account. bases_ and states_ run in parallel, one state per distinct base.
 */
#include "brevin/service_hosts.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "filesystem/log_file.h"
#include "net/url_redaction.h"

namespace velkor::brevin {
namespace {

// Where the URL's path starts, after "scheme://authority"; npos without one.
std::size_t path_start(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string::npos;
  return url.find('/', scheme + 3);
}

}  // namespace

service_hosts::service_hosts(const std::vector<std::string>& bases, std::string publisher_base)
    : publisher_base_(std::move(publisher_base)) {
  for (const std::string& base : bases) {
    if (!base.empty() && std::find(bases_.begin(), bases_.end(), base) == bases_.end())
      bases_.push_back(base);
  }
  states_.resize(bases_.size());
}

std::size_t service_hosts::find(const std::string& base) const {
  return static_cast<std::size_t>(std::find(bases_.begin(), bases_.end(), base) - bases_.begin());
}

bool service_hosts::split(const std::string& url, std::string& base, std::string& rest) const {
  // A query or fragment belongs to the one host that wrote it.
  if (url.find_first_of("?#") != std::string::npos) return false;
  if (!publisher_base_.empty() && url.size() > publisher_base_.size() + 1 &&
      url.compare(0, publisher_base_.size(), publisher_base_) == 0 &&
      url[publisher_base_.size()] == '/') {
    base = publisher_base_;
  } else {
    base = base_of_service_file(url);
    if (base.empty()) return false;
  }
  rest = url.substr(base.size());
  return true;
}

std::string service_hosts::on_host(const std::string& url, std::size_t host) const {
  std::string base, rest;
  if (host >= bases_.size() || !split(url, base, rest)) return std::string();
  return bases_[host] + rest;
}

std::size_t service_hosts::next_host(std::size_t from) const {
  while (from < bases_.size() && states_[from].out) ++from;
  return from;
}

void service_hosts::failed(std::size_t host, const std::string& cause, bool unreachable,
                           filesystem::LogFile& log) {
  if (host >= bases_.size()) return;
  host_state& state = states_[host];
  // The old count is tested, so only the first failure is logged; the check below sees the new
  // one.
  if (state.failures++ == 0) {
    log << "The download service at " << net::redact_url(bases_[host]) << " failed: " << cause
        << std::endl;
  }
  // With one host there is nowhere else to go: each file still tries it.
  if (bases_.size() > 1 && (unreachable || state.failures >= 2)) state.out = true;
}

std::string base_of_service_file(const std::string& url) {
  const std::size_t start = path_start(url);
  const std::size_t name = url.rfind('/');
  if (start == std::string::npos || name == std::string::npos || name <= start ||
      name + 1 == url.size())
    return std::string();
  const std::size_t folder = url.rfind('/', name - 1);
  if (folder == std::string::npos || folder < start) return std::string();
  const std::string folder_name = url.substr(folder + 1, name - folder - 1);
  if (folder_name != "objects" && folder_name != "manifests" && folder_name != "releases")
    return std::string();
  return url.substr(0, folder);
}

std::string base_of_release_manifest(const std::string& url) {
  const std::size_t start = path_start(url);
  if (start == std::string::npos) return std::string();
  const std::string path = url.substr(0, url.find_first_of("?#"));
  const std::size_t v1 = path.rfind("/v1/");
  if (v1 == std::string::npos || v1 < start) return std::string();
  return path.substr(0, v1);
}

}  // namespace velkor::brevin
