#pragma once

#include <string>

namespace velkor::net {

// The URL with any user name and password of its authority replaced by
// "***" ("https://***@host/x"), for logs, standard output and message boxes.
// A URL without credentials comes back unchanged; so does a text that is not
// a URL with a scheme.
std::string redact_url(const std::string& url);

}  // namespace velkor::net
