/*
 * Creates a self-signed P-256 certificate, keeps it and its key as PEM text and writes the
 * certificate alone to a temporary file. The object owns that file: a move hands it over and the
 * destructor deletes it. OpenSSL results that go through check turn into exceptions, and the smart
 * pointers then free what was made so far.
 */
#include "corvid/testing/test_cert.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace corvid::testing {

namespace {

// Makes the free function part of the type, so the pointers need no deleter at run time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test certificate: {} failed", what));
}

// BIO_get_mem_data points into the BIO's own memory, so the text is copied out before the BIO
// goes.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself. The key identifier "hash" is
  // computed from the subject's public key, which must therefore be set before that extension is
  // added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still frees its own object.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

}  // namespace

TestCertificate::TestCertificate(const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");

  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 stands for version 3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // The shift clears the top bit, which keeps the encoded serial within 8 bytes.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Starts an hour back to allow for clocks that run behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  std::string cn = dns_names.empty() ? std::string("corvid test") : dns_names.front();
  // This points into the certificate, so the entry added below changes its subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the name, so it has to follow the CN entry.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

  std::string alt;
  // Builds one list in OpenSSL's syntax, such as "DNS:a.test,DNS:b.test".
  for (const auto& d : dns_names) alt += fmt::format("{}DNS:{}", alt.empty() ? "" : ",", d);
  for (const auto& ip : ip_addresses) alt += fmt::format("{}IP:{}", alt.empty() ? "" : ",", ip);
  // CA:TRUE together with keyCertSign lets a client use this same certificate as the authority it
  // verifies against.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  if (!alt.empty()) add_extension(cert.get(), NID_subject_alt_name, alt);
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, hence > 0 and not == 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  check(cert_bio && key_bio, "BIO_new");
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "PEM certificate");
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "PEM key");
  cert_pem_ = bio_text(cert_bio.get());
  key_pem_ = bio_text(key_bio.get());

  std::string pattern = (std::filesystem::temp_directory_path() / "corvid-cert-XXXXXX.pem").string();
  // The 4 is the length of ".pem", which mkstemps leaves in place while it fills in the X
  // characters before it.
  int fd = mkstemps(pattern.data(), 4);
  check(fd >= 0, "creating the certificate file");
  close(fd);
  cert_file_ = pattern;
  std::ofstream(cert_file_, std::ios::binary) << cert_pem_;
}

TestCertificate::TestCertificate(TestCertificate&& other) noexcept
    : cert_pem_(std::move(other.cert_pem_)),
      key_pem_(std::move(other.key_pem_)),
      cert_file_(std::exchange(other.cert_file_, {})) {}

TestCertificate::~TestCertificate() {
  if (cert_file_.empty()) return;
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::error_code ignored;
  std::filesystem::remove(cert_file_, ignored);
}

}  // namespace corvid::testing
