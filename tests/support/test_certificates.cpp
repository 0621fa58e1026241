// Test authority and server certificates, made with the OpenSSL API.

#include "tests/support/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace cairnfield::testing {
namespace {

// The deleters let unique_ptr release OpenSSL objects also when a failed step throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error, then empties the queue, so that a later failure does
// not show a leftover of this one.
[[noreturn]] void failOpenSsl(const std::string& step) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("test certificates: " + step + ": " + text);
}

void check(int result, const char* step) {
  // Covers both failure styles, zero and negative. X509_sign returns the signature's size, so any
  // positive result counts as success.
  if (result <= 0) failOpenSsl(step);
}

KeyPtr generateKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) failOpenSsl("generate key");
  return key;
}

std::string readBio(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller's
  // BioPtr frees it.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificateToPem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate), "write certificate");
  return readBio(bio.get());
}

std::string keyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, and a server can load it without
  // a prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  return readBio(bio.get());
}

// Builds the extension from OpenSSL's configuration syntax. The context gives it both
// certificates: "hash" is computed from the subject's public key and "keyid" is copied from the
// issuer, so the key must be set and the issuer's own identifier added beforehand.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) failOpenSsl("extension " + value);
  // X509_add_ext stores a copy, so the extension is freed here in either case, and the result is
  // checked only afterwards, since check may throw.
  int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added, "add extension");
}

// A certificate with a random serial, the subject's common name and key, valid from an hour
// ago (clocks of test machines drift) for two days, or expired an hour ago after two days. The
// issuer name and extensions come after.
CertificatePtr newCertificate(const std::string& commonName, EVP_PKEY* key,
                              TestAuthority::Validity validity = TestAuthority::Validity::current) {
  CertificatePtr certificate(X509_new());
  if (!certificate) failOpenSsl("new certificate");
  check(X509_set_version(certificate.get(), X509_VERSION_3), "set version");

  unsigned char serialBytes[16];
  check(RAND_bytes(serialBytes, sizeof serialBytes), "random serial");
  serialBytes[0] &= 0x7f;  // a positive serial
  BIGNUM* serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  // A failed conversion is only noted here, so that the BIGNUM is freed before check can throw.
  int serialSet = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(serial);
  check(serialSet, "set serial");

  const bool expired = validity == TestAuthority::Validity::expired;
  // Offsets in seconds from now: an expired certificate runs from -176400 to -3600, a current one
  // from -3600 to 172800.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), expired ? -2 * 24 * 3600 - 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), expired ? -3600 : 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
        "set subject");
  // The certificate takes its own reference to the key, so the caller still owns and frees the one
  // it passed.
  check(X509_set_pubkey(certificate.get(), key), "set public key");
  return certificate;
}

}  // namespace

// Keeps the authority's private key with its certificate: issue signs with the first and takes the
// issuer name and key identifier from the second.
struct TestAuthorityKeys {
  KeyPtr key;
  CertificatePtr certificate;
};

TestAuthority::TestAuthority(const std::string& commonName) : keys_(std::make_unique<TestAuthorityKeys>()) {
  keys_->key = generateKey();
  keys_->certificate = newCertificate(commonName, keys_->key.get());
  X509* certificate = keys_->certificate.get();
  // Issuer and subject are the same name and the key signs its own certificate, which makes this a
  // self-signed root.
  check(X509_set_issuer_name(certificate, X509_get_subject_name(certificate)), "set issuer");
  addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Later certificates copy this identifier into their authority key identifier, so it must be
  // present before issue is called.
  addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  // Signing comes last, because the signature covers the names, dates, key and extensions; a
  // change after it would invalidate the certificate.
  check(X509_sign(certificate, keys_->key.get(), EVP_sha256()), "sign authority");
  certificatePem_ = certificateToPem(certificate);
}

// Defaulted here, where TestAuthorityKeys is complete, as deleting the keys needs the full type.
TestAuthority::TestAuthority(TestAuthority&&) noexcept = default;
TestAuthority& TestAuthority::operator=(TestAuthority&&) noexcept = default;
TestAuthority::~TestAuthority() = default;

const std::string& TestAuthority::certificatePem() const { return certificatePem_; }

CertifiedKey TestAuthority::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                                  Validity validity) const {
  KeyPtr key = generateKey();
  // The common name is the first DNS name, else the first address, else "server". The full set
  // goes into the alternative names below, where TLS clients look for the host.
  std::string commonName = !dnsNames.empty() ? dnsNames.front() : !ipAddresses.empty() ? ipAddresses.front() : "server";
  CertificatePtr certificate = newCertificate(commonName, key.get(), validity);
  X509* issuer = keys_->certificate.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer)), "set issuer");
  addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
  // With "always", a missing key identifier in the issuer is an error instead of being left out.
  addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
  std::string alternativeNames;
  // The prefix depends on whether the string is still empty: names a.test and b.test give
  // "DNS:a.test,DNS:b.test", and a following address starts with ",IP:". With neither names nor
  // addresses the extension is left out.
  for (const auto& name : dnsNames) alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : ipAddresses) alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + address;
  if (!alternativeNames.empty()) addExtension(certificate.get(), issuer, NID_subject_alt_name, alternativeNames);
  // Signed with the authority's key, not the new one, so that it verifies against certificatePem.
  check(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()), "sign certificate");
  return {certificateToPem(certificate.get()), keyToPem(key.get())};
}

ScopedTrust::ScopedTrust(const TestAuthority& authority) : file_(directory_ / "authority.pem") {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // variable names it. OpenSSL reads SSL_CERT_FILE when a context loads its default verify paths;
  // contexts that loaded them earlier are unaffected.
  std::ofstream(file_) << authority.certificatePem();
  variable_.emplace("SSL_CERT_FILE", file_.string());
}

}  // namespace cairnfield::testing
