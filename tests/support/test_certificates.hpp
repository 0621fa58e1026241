#pragma once
// A certificate authority made up for tests and the server certificates it issues, so that TLS
// tests run on loopback with full peer verification.

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cairnfield::testing {

// A certificate and its private key, both PEM text.
struct CertifiedKey {
  std::string certificatePem;
  std::string privateKeyPem;
};

class TestAuthority {
 public:
  // Generates a P-256 key and a self-signed CA certificate, valid from an hour ago for two days.
  explicit TestAuthority(const std::string& commonName = "cairnfield test authority");
  TestAuthority(TestAuthority&&) noexcept;
  TestAuthority& operator=(TestAuthority&&) noexcept;
  ~TestAuthority();

  // The authority's certificate as PEM text.
  const std::string& certificatePem() const;

  // When an issued certificate is valid: from an hour ago for two days, or from two days ago
  // until an hour ago.
  enum class Validity { current, expired };

  // A server certificate for the DNS names and IP addresses (as text, "127.0.0.1", "::1"),
  // signed by this authority, with a fresh key.
  CertifiedKey issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                     Validity validity = Validity::current) const;

 private:
  std::unique_ptr<struct TestAuthorityKeys> keys_;
  std::string certificatePem_;
};

// Makes `authority` the trust store of every TLS client of the process while it lives: writes
// its certificate to a temporary PEM file and points SSL_CERT_FILE at it. The previous value of
// SSL_CERT_FILE comes back on destruction.
class ScopedTrust {
 public:
  explicit ScopedTrust(const TestAuthority& authority);
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

  // The PEM file that SSL_CERT_FILE names.
  const std::filesystem::path& file() const { return file_; }

 private:
  TempDir directory_;
  std::filesystem::path file_;
  std::optional<ScopedEnv> variable_;
};

}  // namespace cairnfield::testing
