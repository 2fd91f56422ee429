#pragma once
// Throw-away certificates for TLS tests.
#include <filesystem>
#include <string>
#include <vector>

namespace corvid::testing {

// A self-signed certificate with its private key. The certificate is marked CA:TRUE, so a client
// can trust it as its own root (e.g. SSL_CERT_FILE=cert_file()). The file is removed on destruction.
class TestCertificate {
 public:
  // Valid for the given DNS names and IP addresses (subjectAltName), from an hour ago for a day.
  explicit TestCertificate(const std::vector<std::string>& dns_names = {"localhost"},
                           const std::vector<std::string>& ip_addresses = {"127.0.0.1"});
  ~TestCertificate();
  TestCertificate(TestCertificate&& other) noexcept;
  TestCertificate& operator=(TestCertificate&&) = delete;
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }  // the certificate, PEM

 private:
  std::string cert_pem_;
  std::string key_pem_;
  std::filesystem::path cert_file_;
};

}  // namespace corvid::testing
