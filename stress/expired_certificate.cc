/*
 * Builds a small certificate chain at run time: a self-signed authority, and a loopback server
 * certificate signed by it whose validity has already ended. One routine makes both in memory;
 * they are then written as PEM files into the caller's folder, which must already exist, and the
 * paths are returned. The authority's private key is never written, so it is gone once the call
 * returns. A failed key, extension, signature or write throws std::runtime_error.
 */
#include "stress/expired_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace velkor::stress {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension still has to be freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Valid from `from` to `to` seconds from now.
Certificate Make(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
                 long from, long to, bool authority) {
  Certificate certificate(X509_new(), &X509_free);
  X509* cert = certificate.get();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Without an issuer the certificate is its own signer, so its subject must be set before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (authority) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field set above.
  Check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return certificate;
}

void WritePem(const std::string& file, X509* certificate, EVP_PKEY* key) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  Check(out != nullptr, "cannot write the PEM file");
  // A non-null key selects the private key, written unencrypted; otherwise the certificate is
  // written.
  const bool ok = key != nullptr
                      ? PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                      : PEM_write_X509(out, certificate) == 1;
  // Closed before the check, so that a throw does not leak the file.
  std::fclose(out);
  Check(ok, "PEM");
}

}  // namespace

ExpiredCertificate MakeExpiredCertificate(const std::string& folder) {
  Key ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(ca_key != nullptr && server_key != nullptr, "key");
  // Valid from a day ago to a day ahead, so only the server certificate is out of date.
  Certificate ca =
      Make("velkor stress authority", ca_key.get(), nullptr, nullptr, 1, -86400, 86400, true);
  // Valid for a day until an hour ago.
  Certificate server =
      Make("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2, -25 * 3600, -3600, false);
  ExpiredCertificate result;
  result.ca_file = folder + "/stress-ca.pem";
  result.server.cert_file = folder + "/expired.pem";
  result.server.key_file = folder + "/expired.key";
  WritePem(result.ca_file, ca.get(), nullptr);
  WritePem(result.server.cert_file, server.get(), nullptr);
  WritePem(result.server.key_file, nullptr, server_key.get());
  return result;
}

}  // namespace velkor::stress
