// Creates the agent's self-signed certificate once and afterwards only loads
// it. A stored identity that is half present, unsafe to read or inconsistent
// is refused rather than replaced, because replacing it would change the
// fingerprint every controller has pinned.
#include "core/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "core/state_files.h"
#include "core/text.h"

namespace qv {
namespace {

// loadOrCreateCert returns these fixed texts instead of the underlying error: kIncomplete when
// only one file is missing or a read fails for a reason other than absence, kInvalid when the pair
// does not load or match, which drops the OpenSSL detail.
constexpr const char* kIncomplete = "stored TLS identity is incomplete or unsafe";
constexpr const char* kInvalid = "stored TLS identity is invalid";
constexpr const char* kNoFingerprint = "stored TLS certificate has no usable fingerprint";
constexpr const char* kCommonName = "Quorvane Agent";
// BN_bin2bn reads the bytes as an unsigned big-endian number, so the serial is never negative.
constexpr int kSerialBytes = 16;  // uniform in [0, 2^128)
constexpr int kValidityYears = 10;
// notBefore is set one hour before creation, so a peer whose clock runs up to an hour behind still
// accepts a certificate it has just received.
constexpr long kBackdateSeconds = 3600;

// One deleter type per free function lets each unique_ptr release its object through the matching
// OpenSSL routine without storing a function pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
// OPENSSL_free is a macro rather than a function, so it cannot be passed to Deleter as a template
// argument.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The newest OpenSSL error as text; also empties the queue so a later
// failure does not report this one.
std::string opensslError(std::string_view what) {
  // ERR_peek_last_error reads the newest entry without removing it; older entries are dropped by
  // the clear below.
  unsigned long code = ERR_peek_last_error();
  std::string message(what);
  if (code != 0) {
    char buf[256];
    // ERR_error_string_n truncates to the buffer and always terminates it.
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  ERR_clear_error();
  return message;
}

// Refuses encrypted keys instead of letting OpenSSL prompt on the terminal.
int noPassword(char*, int, int, void*) {
  // A passphrase length of 0 makes decrypting an encrypted key fail, which loadKeyPair reports as
  // a private key parse failure.
  return 0;
}

BioPtr memReader(std::string_view text) {
  // The BIO reads the view's bytes in place, so the text must outlive it; callers check the size
  // against INT32_MAX first so the int cast keeps the full length.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct PemBlock {
  std::string name;
  std::string der;
};

// Every PEM block of `text`, in order, with at most `max` blocks read.
std::vector<PemBlock> pemBlocks(std::string_view text, size_t max) {
  std::vector<PemBlock> blocks;
  // Oversized input yields no blocks, which fingerprintPEM and loadKeyPair treat as having no
  // certificate.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return blocks;
  BioPtr bio = memReader(text);
  // `max` limits how many blocks are decoded: fingerprintPEM needs only the first, while
  // loadKeyPair scans up to 64.
  while (bio && blocks.size() < max) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio fails at end of input and on a malformed block alike, so reading stops at the
    // first bad block and the blocks before it are still returned.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // The buffers come from OpenSSL and must be freed with OPENSSL_free; owning them at once frees
    // them on every path, including a throwing push_back.
    std::unique_ptr<char, OpensslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpensslFree> d(data);
    // der holds the decoded binary body, not base64; any PEM header lines are dropped.
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
  }
  // Reaching the end of input leaves an error queued; clearing it keeps a later opensslError from
  // reporting it.
  ERR_clear_error();
  return blocks;
}

// Checks that the two texts form a usable key pair: a parsable first
// certificate and a private key that belongs to it.
Status loadKeyPair(std::string_view certPem, std::string_view keyPem) {
  // The first CERTIFICATE block is the leaf; blocks of other types before it are skipped and any
  // blocks after it are ignored.
  const PemBlock* leafBlock = nullptr;
  auto blocks = pemBlocks(certPem, 64);
  for (const auto& b : blocks) {
    if (b.name == PEM_STRING_X509) {
      leafBlock = &b;
      break;
    }
  }
  if (!leafBlock) return fail("no certificate in the certificate PEM");
  // d2i_X509 advances the pointer it is given, so a separate pointer into der is passed.
  auto* p = reinterpret_cast<const unsigned char*>(leafBlock->der.data());
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leafBlock->der.size())));
  if (!leaf) return fail(opensslError("parse certificate"));

  if (keyPem.size() > static_cast<size_t>(INT32_MAX)) return fail("private key PEM too large");
  BioPtr keyBio = memReader(keyPem);
  // Only the first private key in keyPem is read.
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr)
                     : nullptr);
  if (!key) return fail(opensslError("parse private key"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return fail(opensslError("private key does not match the certificate"));
  }
  return ok();
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the BIO's
// owner frees it; an empty buffer counts as failure.
Result<std::string> pemOf(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || !data) return fail(opensslError("encode PEM"));
  return std::string(data, static_cast<size_t>(len));
}

Status addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // The value uses OpenSSL's extension text syntax, where a leading "critical," marks the
  // extension critical.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(opensslError(std::string("certificate extension ") + OBJ_nid2sn(nid)));
  }
  return ok();
}

struct NewIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

Result<NewIdentity> createIdentity(std::chrono::system_clock::time_point now) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(opensslError("generate P-256 key"));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(opensslError("build certificate"));
  }
  unsigned char serialBytes[kSerialBytes];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return fail(opensslError("serial number"));
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return fail(opensslError("serial number"));
  }

  // The same name is used for subject and issuer, which together with signing by the certificate's
  // own key makes it self-signed.
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return fail(opensslError("certificate name"));
  }

  // Example: now 2026-12-15T18:00:00Z gives notBefore 2026-12-15T17:00:00Z and notAfter
  // 2036-12-15T18:00:00Z.
  const std::time_t created = std::chrono::system_clock::to_time_t(now);
  std::tm until{};
  // gmtime_r fails when the year does not fit in std::tm.
  if (!gmtime_r(&created, &until)) return fail("certificate validity: time out of range");
  until.tm_year += kValidityYears;  // calendar years; timegm carries 29 February into March
  // timegm reads the fields as UTC, matching gmtime_r above, so no local time zone enters the
  // result.
  const std::time_t notAfter = timegm(&until);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), created - kBackdateSeconds) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter)) {
    return fail(opensslError("certificate validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(opensslError("certificate key"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the extension context.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    // The loop stops at the first extension that fails, whose short name addExtension puts in the
    // error.
    if (auto added = addExtension(cert.get(), &ctx, nid, value); !added) {
      return std::unexpected(added.error());
    }
  }
  // X509_sign returns the signature length on success, so only a positive value counts.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(opensslError("sign certificate"));
  }

  NewIdentity out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    return fail(opensslError("encode certificate"));
  }
  auto certPem = pemOf(certBio.get());
  if (!certPem) return std::unexpected(certPem.error());
  out.certificatePem = std::move(*certPem);

  // i2d_PrivateKey writes an EC key in its SEC 1 form (RFC 5915), which is
  // what the "EC PRIVATE KEY" label promises.
  unsigned char* der = nullptr;
  // With a null buffer pointer i2d_PrivateKey allocates the DER buffer itself, which derOwner then
  // frees.
  int derLen = i2d_PrivateKey(key.get(), &der);
  if (derLen <= 0) return fail(opensslError("encode private key"));
  std::unique_ptr<unsigned char, OpensslFree> derOwner(der);
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // An empty header string writes no header lines between the BEGIN and END lines.
  if (!keyBio || PEM_write_bio(keyBio.get(), "EC PRIVATE KEY", "", der, derLen) <= 0) {
    OPENSSL_cleanse(der, static_cast<size_t>(derLen));
    return fail(opensslError("encode private key"));
  }
  // The key bytes are wiped before derOwner frees the buffer at scope exit, so they do not linger
  // in freed memory.
  OPENSSL_cleanse(der, static_cast<size_t>(derLen));
  auto keyPem = pemOf(keyBio.get());
  if (!keyPem) return std::unexpected(keyPem.error());
  out.privateKeyPem = std::move(*keyPem);
  return out;
}

}  // namespace

// The first PEM block of any type is hashed over its DER bytes; SHA-256 gives 32 bytes, which
// hexLower turns into 64 characters.
std::string fingerprintPEM(std::string_view pem) {
  auto blocks = pemBlocks(pem, 1);
  if (blocks.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(blocks[0].der.data(), blocks[0].der.size(), digest, &len, EVP_sha256(), nullptr) !=
      1) {
    // A failed digest leaves an error queued; it is cleared so a later opensslError does not
    // report it.
    ERR_clear_error();
    return "";
  }
  return hexLower(std::span<const unsigned char>(digest, len));
}

Result<TlsIdentity> loadOrCreateCert(const std::string& stateDir) {
  return loadOrCreateCert(stateDir, std::chrono::system_clock::now());
}

Result<TlsIdentity> loadOrCreateCert(const std::string& stateDir,
                                     std::chrono::system_clock::time_point now) {
  // The directory is made before either file is read, so a first run also creates it.
  if (auto made = ensurePrivateDirectory(stateDir); !made) return std::unexpected(made.error());
  const std::string certPath = joinPath(stateDir, kCertFileName);
  const std::string keyPath = joinPath(stateDir, kKeyFileName);
  // Both files are read before deciding, so a lone file can be told apart from none.
  auto certRead = readPrivateRegularFileBounded(certPath, kStateFileLimit);
  auto keyRead = readPrivateRegularFileBounded(keyPath, kStateFileLimit);

  TlsIdentity identity;
  if (!certRead || !keyRead) {
    // A new identity is made only when both reads failed as not found; one file present, or a read
    // refused for any other reason, ends in kIncomplete.
    bool bothAbsent =
        !certRead && certRead.error().notFound() && !keyRead && keyRead.error().notFound();
    if (!bothAbsent) return fail(kIncomplete);
    auto created = createIdentity(now);
    if (!created) return std::unexpected(created.error());
    // The certificate is written first; if the key write then fails, the certificate stays alone
    // and the next run refuses it as incomplete instead of making a new one.
    if (auto w = writePrivateFileAtomicVerified(certPath, created->certificatePem); !w) {
      return wrapError("persist TLS certificate", w.error());
    }
    if (auto w = writePrivateFileAtomicVerified(keyPath, created->privateKeyPem); !w) {
      return wrapError("persist TLS private key", w.error());
    }
    // A fresh pair goes through the same check as a stored one before it is returned.
    if (auto pair = loadKeyPair(created->certificatePem, created->privateKeyPem); !pair) {
      return std::unexpected(pair.error());
    }
    identity.certificatePem = std::move(created->certificatePem);
    identity.privateKeyPem = std::move(created->privateKeyPem);
    identity.fingerprint = fingerprintPEM(identity.certificatePem);
    if (identity.fingerprint.empty()) return fail(kNoFingerprint);
    return identity;
  }

  if (!loadKeyPair(*certRead, *keyRead)) return fail(kInvalid);
  identity.fingerprint = fingerprintPEM(*certRead);
  if (identity.fingerprint.empty()) return fail(kNoFingerprint);
  // Each successful load resets both files to owner read and write; a chmod failure stops the load
  // with the errno text.
  for (const auto* path : {&certPath, &keyPath}) {
    if (::chmod(path->c_str(), 0600) != 0) return failErrno("chmod " + *path, errno);
  }
  identity.certificatePem = std::move(*certRead);
  identity.privateKeyPem = std::move(*keyRead);
  return identity;
}

}  // namespace qv
