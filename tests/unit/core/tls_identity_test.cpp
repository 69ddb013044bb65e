#include "core/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using testing::readWholeFile;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kIncomplete = "stored TLS identity is incomplete or unsafe";
constexpr const char* kInvalid = "stored TLS identity is invalid";

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below `dir` with its content (links by their target), to show
// that a refusal wrote nothing.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string key = e.path().string();
    if (e.is_symlink()) {
      out[key] = "link:" + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[key] = readWholeFile(key);
    } else {
      out[key] = "other";
    }
  }
  return out;
}

struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, CertDeleter>;

CertPtr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return CertPtr(x);
}

std::time_t asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

std::time_t utc(const char* rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::system_clock::to_time_t(*t);
}

// The fingerprint as the openssl program computes it over the DER certificate.
std::string opensslFingerprint(const std::string& certPath) {
  std::string cmd = "openssl x509 -in '" + certPath + "' -noout -fingerprint -sha256";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  auto value = cut(trimSpace(out), "=").after;
  std::string hex;
  for (char c : value) {
    if (c != ':') hex += c;
  }
  return toLowerAscii(hex);
}

std::function<int(const char*, const char*)> renameStandIn;
int forwardRename(const char* from, const char* to) {
  return renameStandIn(from, to);
}

TEST(TlsIdentity, FirstStartCreatesIdentityAndSecondStartLoadsTheSame) {
  TempDir tmp;
  std::string dir = tmp.path() + "/state";
  auto first = loadOrCreateCert(dir);
  ASSERT_TRUE(first) << first.error().message;
  auto id = loadOrCreateID(dir);
  ASSERT_TRUE(id) << id.error().message;

  for (const char* name : {"agent-cert.pem", "agent-key.pem", "agent-id"}) {
    EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
  }
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(readWholeFile(dir + "/agent-cert.pem"), first->certificatePem);
  EXPECT_EQ(readWholeFile(dir + "/agent-key.pem"), first->privateKeyPem);
  EXPECT_TRUE(first->privateKeyPem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(first->fingerprint, opensslFingerprint(dir + "/agent-cert.pem"));
  EXPECT_EQ(readWholeFile(dir + "/agent-id"), *id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_TRUE(isLowerHex(*id));

  // A loose mode left by an operator is tightened on load.
  ASSERT_EQ(::chmod((dir + "/agent-key.pem").c_str(), 0644), 0);
  auto second = loadOrCreateCert(dir);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->privateKeyPem, first->privateKeyPem);
  EXPECT_EQ(modeOf(dir + "/agent-key.pem"), 0600u);
  EXPECT_EQ(loadOrCreateID(dir).value_or(""), *id);
}

TEST(TlsIdentity, CertificateFields) {
  struct Case {
    const char* created;
    const char* notBefore;
    const char* notAfter;
  } cases[] = {
      {"2026-12-15T18:00:00Z", "2026-12-15T17:00:00Z", "2036-12-15T18:00:00Z"},
      {"2027-01-01T00:30:00Z", "2026-12-31T23:30:00Z", "2037-01-01T00:30:00Z"},
      // Ten calendar years from a leap day lands on 1 March.
      {"2028-02-29T12:00:00Z", "2028-02-29T11:00:00Z", "2038-03-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto identity =
        loadOrCreateCert(tmp.path(), std::chrono::system_clock::from_time_t(utc(c.created)));
    ASSERT_TRUE(identity) << identity.error().message;
    CertPtr cert = parseCert(identity->certificatePem);
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(asnTime(X509_get0_notBefore(cert.get())), utc(c.notBefore)) << c.created;
    EXPECT_EQ(asnTime(X509_get0_notAfter(cert.get())), utc(c.notAfter)) << c.created;

    for (X509_NAME* name : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
      ASSERT_EQ(X509_NAME_entry_count(name), 1);
      char cn[64] = {};
      X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
      EXPECT_STREQ(cn, "Quorvane Agent");
    }

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 128);
    BN_free(bn);

    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    int critical = -1;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(bc, nullptr) << "basic constraints must be present";
    EXPECT_FALSE(bc->ca);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
    EXPECT_EQ(X509_EXTENSION_get_critical(
                  X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_key_usage, -1))),
              1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    char group[64] = {};
    size_t groupLen = 0;
    EXPECT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &groupLen), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signed with its own key";
  }
}

TEST(TlsIdentity, RefusedStoredIdentityIsLeftUntouched) {
  TempDir donorA, donorB;
  auto a = loadOrCreateCert(donorA.path());
  auto b = loadOrCreateCert(donorB.path());
  ASSERT_TRUE(a && b);

  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    const char* wantError;
  } cases[] = {
      {"only the key", [&](const TempDir& d) { d.write("agent-key.pem", a->privateKeyPem); },
       kIncomplete},
      {"only the certificate",
       [&](const TempDir& d) { d.write("agent-cert.pem", a->certificatePem); }, kIncomplete},
      {"certificate is a link",
       [&](const TempDir& d) {
         d.write("elsewhere.pem", a->certificatePem);
         d.write("agent-key.pem", a->privateKeyPem);
         ASSERT_EQ(::symlink(d.file("elsewhere.pem").c_str(), d.file("agent-cert.pem").c_str()), 0);
       },
       kIncomplete},
      {"key is a directory",
       [&](const TempDir& d) {
         d.write("agent-cert.pem", a->certificatePem);
         ASSERT_EQ(::mkdir(d.file("agent-key.pem").c_str(), 0700), 0);
       },
       kIncomplete},
      {"oversized certificate",
       [&](const TempDir& d) {
         d.write("agent-cert.pem", a->certificatePem + std::string(kStateFileLimit, '\n'));
         d.write("agent-key.pem", a->privateKeyPem);
       },
       kIncomplete},
      {"certificate and key of two identities",
       [&](const TempDir& d) {
         d.write("agent-cert.pem", a->certificatePem);
         d.write("agent-key.pem", b->privateKeyPem);
       },
       kInvalid},
      {"certificate without a PEM block",
       [&](const TempDir& d) {
         d.write("agent-cert.pem", "not a certificate\n");
         d.write("agent-key.pem", a->privateKeyPem);
       },
       kInvalid},
      {"key block holding garbage",
       [&](const TempDir& d) {
         d.write("agent-cert.pem", a->certificatePem);
         d.write("agent-key.pem",
                 "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
       },
       kInvalid},
      {"empty files",
       [&](const TempDir& d) {
         d.write("agent-cert.pem", "");
         d.write("agent-key.pem", "");
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    TempDir d;
    c.make(d);
    auto before = snapshot(d.path());
    auto got = loadOrCreateCert(d.path());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.wantError) << c.name;
    EXPECT_EQ(snapshot(d.path()), before) << c.name << ": nothing may be written";
  }
}

TEST(TlsIdentity, PersistFailuresNameTheFile) {
  struct Case {
    const char* name;
    int renamesAllowed;
    const char* wantPrefix;
  } cases[] = {
      {"certificate not persisted", 0, "persist TLS certificate: "},
      {"key not persisted", 1, "persist TLS private key: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    int calls = 0;
    renameStandIn = [&](const char* from, const char* to) {
      if (calls++ < c.renamesAllowed) return ::rename(from, to);
      errno = EIO;
      return -1;
    };
    setPrivateStateHooksForTest({.renameFile = forwardRename});
    auto got = loadOrCreateCert(d.path());
    setPrivateStateHooksForTest({});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(c.wantPrefix)) << got.error().message;
    EXPECT_EQ(got.error().sysErrno, EIO) << c.name;
  }
}

TEST(TlsIdentity, FingerprintOfFirstPemBlock) {
  TempDir d;
  auto a = loadOrCreateCert(d.path());
  ASSERT_TRUE(a);
  EXPECT_EQ(fingerprintPEM(""), "");
  EXPECT_EQ(fingerprintPEM("no block here"), "");
  EXPECT_EQ(fingerprintPEM("leading text\n" + a->certificatePem), a->fingerprint);
  EXPECT_EQ(fingerprintPEM(a->certificatePem + a->privateKeyPem), a->fingerprint);
  EXPECT_NE(fingerprintPEM(a->privateKeyPem + a->certificatePem), a->fingerprint);
  EXPECT_EQ(a->fingerprint.size(), 64u);
  EXPECT_TRUE(isLowerHex(a->fingerprint));
}

TEST(AgentId, StoredIdIsValidatedNotReplaced) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string stored;
    const char* wantError;  // null: accepted as `good`
  } cases[] = {
      {"exact", good, nullptr},
      {"followed by a line end", good + "\n", nullptr},
      {"surrounded by white space", " \t" + good + "\r\n", nullptr},
      {"upper case", toUpperAscii(good), "stored agent id is invalid"},
      {"31 characters", good.substr(1), "stored agent id is invalid"},
      {"33 characters", good + "0", "stored agent id is invalid"},
      {"not hex", good.substr(1) + "g", "stored agent id is invalid"},
      {"inner space", good.substr(0, 16) + " " + good.substr(17), "stored agent id is invalid"},
      {"empty", "", "stored agent id is invalid"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.write("agent-id", c.stored, 0644);
    auto got = loadOrCreateID(d.path());
    if (c.wantError) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.wantError) << c.name;
      EXPECT_EQ(readWholeFile(path), c.stored) << c.name << ": must not be rewritten";
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, good) << c.name;
      EXPECT_EQ(modeOf(path), 0600u) << c.name;
    }
  }
}

TEST(AgentId, UnsafeStoredIdIsRefusedWithoutBlocking) {
  TempDir d;
  ASSERT_EQ(::mkfifo(d.file("agent-id").c_str(), 0600), 0);
  auto got = loadOrCreateID(d.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "private-state object is not a bounded regular file");
}

}  // namespace
}  // namespace qv
