#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

// A server certificate and its private key, as PEM files.
struct ServerCertificate {
  std::string cert_file;
  std::string key_file;
};

// A certificate authority made at run time (EC P-256, so it is quick). Its
// files live in a temporary folder removed with the object.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's certificate as a PEM file, for CURL_CA_BUNDLE or
  // SSL_CERT_FILE.
  const std::string& ca_file() const;
  // A certificate for `hosts` (IP addresses or DNS names) signed by this
  // authority. Thread-safe; the files stay until the authority is destroyed.
  ServerCertificate Issue(const std::vector<std::string>& hosts) const;
  // The same, but valid for a day until an hour ago.
  ServerCertificate IssueExpired(const std::vector<std::string>& hosts) const;

 private:
  ServerCertificate IssueFor(const std::vector<std::string>& hosts, bool expired) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The authority the test processes trust, made once on first use.
const TestCertificateAuthority& TrustedCertificateAuthority();
// Its certificate for 127.0.0.1 and "localhost", issued once.
const ServerCertificate& LoopbackCertificate();
// Another authority that nothing trusts, made once on first use, for tests
// that expect a certificate to be refused.
const TestCertificateAuthority& UntrustedCertificateAuthority();

// Points CURL_CA_BUNDLE at TrustedCertificateAuthority() and keeps loopback
// requests away from any proxy of the environment. Once per process; later
// calls do nothing. Call before requests run on other threads.
void TrustTestCertificateAuthority();

}  // namespace velkor::testing
