#pragma once

#include <string>

namespace velkor::publish {

// Whether `url` may be written into a signed description as a base the
// bootstrap fetches from (`what` names it in the problem: "--base-url",
// "--mirror"): https, a host, and no user name, space, query or fragment,
// both as libcurl parses it and by the bootstrap's own rule. False with the
// reason in `problem`.
bool check_service_url(const std::string& url, const std::string& what, std::string& problem);

}  // namespace velkor::publish
