/*
 * Builds a self-signed P-256 certificate with OpenSSL and hands it out as PEM text plus the
 * SHA-256 of its DER form. It can also turn such PEM back into a TLS server context. Every OpenSSL
 * object is held by a unique_ptr with its own free function, so each throw on a failure path frees
 * whatever was made so far. serverContextFor reads only certPem and keyPem, so it works on any
 * value makeTestCertificate returned.
 */
#include "support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "core/text.h"

namespace qv::testing {
namespace {

// Deleter<X509_free> lets unique_ptr call a plain OpenSSL free function, without storing a
// function pointer in each pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

std::runtime_error failed(const char* what) {
  return std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

TestCertificate makeTestCertificate(std::string_view commonName) {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<X509, Deleter<X509_free>> cert(X509_new());
  if (!key || !cert) throw failed("allocate");
  X509_set_version(cert.get(), X509_VERSION_3);
  // The serial is the current Unix time, so two certificates made in the same second share a
  // serial.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(commonName);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject because the certificate signs itself with its own key.
  X509_set_issuer_name(cert.get(), name);
  // Validity runs from 3600 seconds before now to 86400 seconds after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, so the extension is built against
  // itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The IP subject-alternative name lets a client that checks addresses accept the certificate on
  // 127.0.0.1.
  std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1"));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) throw failed("extension");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw failed("sign");

  TestCertificate out;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md.data(), &len) != 1) throw failed("digest");
  out.fingerprint = hexLower(std::span<const unsigned char>(md.data(), len));
  // Writes one object into a memory BIO and copies the bytes out. On failure it returns an empty
  // string, which the empty checks below turn into an "encode" error.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, Deleter<BIO_free_all>> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return std::string();
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  out.certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.keyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (out.certPem.empty() || out.keyPem.empty()) throw failed("encode");
  return out;
}

SSL_CTX* serverContextFor(const TestCertificate& certificate) {
  std::unique_ptr<BIO, Deleter<BIO_free_all>> certBio(
      BIO_new_mem_buf(certificate.certPem.data(), static_cast<int>(certificate.certPem.size())));
  std::unique_ptr<BIO, Deleter<BIO_free_all>> keyBio(
      BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size())));
  if (!certBio || !keyBio) throw failed("allocate");
  std::unique_ptr<X509, Deleter<X509_free>> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // The caller owns the returned context and frees it with SSL_CTX_free. The local cert and key
  // are freed on return either way.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!cert || !key || ctx == nullptr || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    throw failed("context");
  }
  return ctx;
}

}  // namespace qv::testing
