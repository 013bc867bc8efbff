/*
 * Makes EC P-256 certificate authorities and the server certificates they sign, and hands them out
 * as paths of PEM files. Constructing an authority creates its folder, key and self-signed
 * certificate; the last two stay in memory because later certificates are signed with them.
 * Issuing makes a new key, signs a certificate for the given hosts and writes both under a
 * numbered name in that folder. The process-wide authorities and the loopback certificate are
 * function statics, created on first call.
 */
#include "testing/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velkor::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "EC key generation failed");
  return key;
}

// The context tells OpenSSL which certificates to read keys and identifiers from, so these must be
// set before an extension that derives from them. X509_add_ext stores a copy, so the extension is
// freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "bad extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// `issuer` and `issuer_key` null: self-signed.
Certificate NewCertificate(const std::string& common_name, EVP_PKEY* key, X509* issuer,
                           EVP_PKEY* issuer_key, bool authority, const std::string& alt_names,
                           bool expired = false) {
  Certificate certificate(X509_new(), &X509_free);
  Check(certificate != nullptr, "X509_new failed");
  X509* cert = certificate.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);

  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes failed");
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);

  // A little in the past, so clocks that differ by a moment still agree; an
  // expired one was valid for a day until an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -25L * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600 : 30L * 24 * 3600);
  X509_set_pubkey(cert, key);

  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velkor tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own issuer, so its subject has to be complete before it is
  // copied to the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));

  if (authority) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, alt_names.c_str());
  }
  // The order matters: the subject identifier is a hash of the public key set above, and the
  // authority identifier comes from the signer's, which for a self-signed certificate is the one
  // just added.
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");

  // Signed last, since the signature covers the fields and extensions above. X509_sign returns the
  // signature's length, or 0 on failure.
  Check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "signing failed");
  return certificate;
}

void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "cannot write a PEM file");
  bool ok = certificate != nullptr
                ? PEM_write_X509(file, certificate) == 1
                : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the expression so that the file is closed even after a failed write, and
  // its result counts because buffered bytes may fail only when flushed.
  ok = std::fclose(file) == 0 && ok;
  Check(ok, "cannot write a PEM file");
}

bool IsIpAddress(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  ASN1_OCTET_STRING_free(address);
  return address != nullptr;
}

}  // namespace

struct TestCertificateAuthority::Impl {
  Impl() : key(nullptr, &EVP_PKEY_free), certificate(nullptr, &X509_free) {}
  ~Impl() {
    // A forked child that exits normally must not take the parent's files.
    std::error_code ignored;
    if (getpid() == creator) std::filesystem::remove_all(folder, ignored);
  }

  pid_t creator = getpid();
  std::string folder;
  std::string ca_file;
  Key key;
  Certificate certificate;
  std::mutex mutex;
  // Number of the last certificate issued, guarded by `mutex`. Const methods can raise it because
  // impl_ points to a non-const Impl.
  int issued = 0;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name)
    : impl_(std::make_unique<Impl>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velkor-ca-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  Check(mkdtemp(buffer.data()) != nullptr, "mkdtemp failed");
  // From here on ~Impl removes the folder, also when a later step of this constructor throws.
  impl_->folder = buffer.data();
  impl_->key = NewKey();
  impl_->certificate = NewCertificate(name, impl_->key.get(), nullptr, nullptr, true, "");
  impl_->ca_file = impl_->folder + "/ca.pem";
  WritePem(impl_->ca_file, impl_->certificate.get(), nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::ca_file() const { return impl_->ca_file; }

ServerCertificate TestCertificateAuthority::Issue(const std::vector<std::string>& hosts) const {
  return IssueFor(hosts, false);
}

ServerCertificate TestCertificateAuthority::IssueExpired(
    const std::vector<std::string>& hosts) const {
  return IssueFor(hosts, true);
}

ServerCertificate TestCertificateAuthority::IssueFor(const std::vector<std::string>& hosts,
                                                     bool expired) const {
  Check(!hosts.empty(), "a certificate needs a host");
  std::string alt_names;
  for (const std::string& host : hosts) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (IsIpAddress(host) ? "IP:" : "DNS:") + host;
  }
  Key key = NewKey();
  Certificate certificate = NewCertificate(hosts.front(), key.get(), impl_->certificate.get(),
                                           impl_->key.get(), false, alt_names, expired);
  int number;
  {
    // The lock covers just the counter, so concurrent calls can make keys and write files in
    // parallel; the distinct number keeps their paths apart.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    number = ++impl_->issued;
  }
  ServerCertificate files;
  files.cert_file = impl_->folder + "/server-" + std::to_string(number) + ".pem";
  files.key_file = impl_->folder + "/server-" + std::to_string(number) + ".key";
  WritePem(files.cert_file, certificate.get(), nullptr);
  WritePem(files.key_file, nullptr, key.get());
  return files;
}

const TestCertificateAuthority& TrustedCertificateAuthority() {
  static const TestCertificateAuthority authority("Velkor Test Root");
  return authority;
}

const ServerCertificate& LoopbackCertificate() {
  // Asking for the authority completes its static first, so it is destroyed after this one.
  static const ServerCertificate certificate =
      TrustedCertificateAuthority().Issue({"127.0.0.1", "localhost"});
  return certificate;
}

const TestCertificateAuthority& UntrustedCertificateAuthority() {
  static const TestCertificateAuthority authority("Velkor Untrusted Root");
  return authority;
}

void TrustTestCertificateAuthority() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The last argument 1 overwrites a value already in the environment. Both spellings of
    // no_proxy are set because programs differ in which they read.
    setenv("CURL_CA_BUNDLE", TrustedCertificateAuthority().ca_file().c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  });
}

}  // namespace velkor::testing
