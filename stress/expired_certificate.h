#pragma once

#include <string>

#include "testing/test_certificates.h"

namespace velkor::stress {

// A certificate authority of the driver's own, made at run time, and a
// certificate for 127.0.0.1 it issued that expired an hour ago. Files in
// `folder`; the authority's certificate is `ca_file`.
struct ExpiredCertificate {
  std::string ca_file;
  velkor::testing::ServerCertificate server;
};
ExpiredCertificate MakeExpiredCertificate(const std::string& folder);

}  // namespace velkor::stress
