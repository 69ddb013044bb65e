// The pairing proof and the security audit against the running agent: the
// proof checked with OpenSSL against the certificate of the TLS handshake,
// the nonce rule, the unavailable states, qvwarden-ctl's pin --pair-proof;
// then "/audit" from a signed controller over an sshd_config tree compared
// with what `sshd -T -f` makes of it, and the refusal of an observer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "api/request_signing.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/signed_call.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using testing::ProcessResult;
using testing::TempDir;

// A credential with the pairing prefix, the kind for which the agent offers a proof. The default
// test token lacks it and gets 404 in the second test.
const std::string kPairing = "qvwarden-pair-v1-5f0c1e2d3b4a69788796a5b4c3d2e1f0a9b8c7d6e5f4a3b2";

// Computes HMAC-SHA256 of message under key as lower-case hex. The 32-byte digest becomes 64
// characters; each byte is split into its high and low nibble, so 0xa7 gives "a7".
std::string hmacHex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Any field the exchange never reaches keeps its default. A status of 0 means no response was
// read, which fails every status assertion.
struct Answer {
  int status = 0;
  std::string body;
  std::string allow;
  std::string cacheControl;
  std::string certificate;  // SHA-256 of the certificate this connection received
};

// Opens a new TLS connection for each request and sends a bodiless HTTP/1.1 request with
// Connection: close. It records that connection's certificate hash so a proof can be checked
// against exactly the certificate the asking client saw.
Answer get(uint16_t port, const std::string& method, const std::string& target) {
  auto c = testing::TlsTestClient::connect(port);
  if (!c) return {};
  Answer a;
  // Taken right after the handshake, so it is set even when sending or reading fails later.
  a.certificate = c->peerCertificateSha256();
  if (!c->send(method + " " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) {
    return a;
  }
  auto res = c->readResponse();
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  a.allow = res->header("Allow").value_or("");
  a.cacheControl = res->header("Cache-Control").value_or("");
  return a;
}

TEST(PairProofAgent, ProofNonceRuleAndCtlPin) {
  TempDir dir;
  testing::AgentProcess agent({.token = kPairing});
  ASSERT_TRUE(agent.ready()) << agent.process().err();

  // Sixty-four hex characters, inside the accepted range of 32 to 128.
  const std::string nonce(64, 'a');
  Answer a = get(agent.port(), "GET", "/pair-proof?nonce=" + nonce);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.certificate.size(), 64u);
  auto body = parseJson(a.body);
  ASSERT_TRUE(body) << a.body;
  EXPECT_EQ((*body)["schema"], 1);
  // Builds the expected proof from the fixed label line, the connection's certificate hash and the
  // nonce, joined by newlines and keyed with the credential. That binds the proof to this TLS
  // certificate.
  EXPECT_EQ((*body)["proof"], hmacHex(kPairing, "qvwarden-pair-proof-v1\n" + a.certificate + "\n" + nonce));
  EXPECT_EQ(a.cacheControl, "no-store");
  // Checks that the credential appears in neither output stream of the agent.
  EXPECT_EQ(agent.process().out().find(kPairing), std::string::npos);
  EXPECT_EQ(agent.process().err().find(kPairing), std::string::npos) << "the credential never reaches a log";

  const std::string badNonce = "nonce must be 32-128 hexadecimal characters\n";
  // 31 and 129 fall just outside the range. 33 is inside it but odd, and 31 'a' plus 'g' is 32
  // long but not hex. The upper-case row expects a proof over the lower-cased first value, so the
  // repeated "00" parameter is not used. 128 is the accepted top boundary.
  struct Case {
    const char* what;
    std::string query;
    int status;
    std::string proofNonce;  // for 200: the nonce the proof is over
  } cases[] = {
      {"31 characters", "?nonce=" + std::string(31, 'a'), 400, ""},
      {"129 characters", "?nonce=" + std::string(129, 'a'), 400, ""},
      {"odd length", "?nonce=" + std::string(33, 'a'), 400, ""},
      {"not hexadecimal", "?nonce=" + std::string(31, 'a') + "g", 400, ""},
      {"absent", "", 400, ""},
      {"upper case, lower-cased", "?nonce=" + std::string(32, 'A') + "&nonce=00", 200, std::string(32, 'a')},
      {"128 characters", "?nonce=" + std::string(128, 'f'), 200, std::string(128, 'f')},
  };
  // For 200 rows the proof is recomputed with the certificate hash of that same connection, not
  // the first one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer r = get(agent.port(), "GET", "/pair-proof" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, badNonce);
      continue;
    }
    auto j = parseJson(r.body);
    ASSERT_TRUE(j) << r.body;
    EXPECT_EQ((*j)["proof"], hmacHex(kPairing, "qvwarden-pair-proof-v1\n" + r.certificate + "\n" + c.proofNonce));
  }
  // A POST to the same path is refused with 405 and an Allow header naming only GET.
  Answer post = get(agent.port(), "POST", "/pair-proof?nonce=" + nonce);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(post.allow, "GET");

  // qvwarden-ctl: a wrong credential pins nothing and exits 3; the right one pins.
  const std::string right = dir.write("right-token", kPairing + "\n");
  // Differs from the right credential only in its last character.
  const std::string wrong = dir.write("wrong-token", kPairing.substr(0, kPairing.size() - 1) + "0\n");
  // Each controller session keeps its own directory, so the refused pin cannot leave files where
  // the successful one looks.
  testing::ControllerSession refused(QV_CTL_BINARY, dir.file("refused"), agent.port());
  std::filesystem::create_directories(dir.file("refused"));
  ProcessResult bad = refused.run({"pin", "--pair-proof", "--token-file", wrong});
  EXPECT_EQ(bad.status, 3) << bad.err;
  EXPECT_NE(bad.err.find("does not match"), std::string::npos) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("refused/agent.json")));

  testing::ControllerSession ctl(QV_CTL_BINARY, dir.file("ctl"), agent.port());
  std::filesystem::create_directories(dir.file("ctl"));
  ProcessResult good = ctl.run({"pin", "--pair-proof", "--token-file", right});
  ASSERT_EQ(good.status, 0) << good.err;
  // pin writes agent.json holding the fingerprint the agent process reports.
  auto pinned = parseJson(testing::readWholeFile(dir.file("ctl/agent.json")));
  ASSERT_TRUE(pinned);
  EXPECT_EQ((*pinned)["fingerprint"], agent.fingerprint());

  // After the first enrolment no proof is offered.
  ASSERT_EQ(ctl.enrol(kPairing), "");
  Answer after = get(agent.port(), "GET", "/pair-proof?nonce=" + nonce);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "pairing is not available on this monitor\n");
}

// The contrast case: without the pairing prefix there is never a proof, even before any enrolment.
TEST(PairProofAgent, OrdinaryCredentialOffersNoProof) {
  testing::AgentProcess agent({});  // the test token has no pairing prefix
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  Answer a = get(agent.port(), "GET", "/pair-proof?nonce=" + std::string(32, 'a'));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "pairing is not available on this monitor\n");
}

// The sshd -T keywords of the audited ones (ChallengeResponseAuthentication
// is an alias sshd reports under its new name).
const std::map<std::string, std::string> kSshdName = {
    {"permitrootlogin", "permitrootlogin"},
    {"passwordauthentication", "passwordauthentication"},
    {"pubkeyauthentication", "pubkeyauthentication"},
    {"permitemptypasswords", "permitemptypasswords"},
    {"challengeresponseauthentication", "kbdinteractiveauthentication"},
    {"x11forwarding", "x11forwarding"},
    {"maxauthtries", "maxauthtries"},
    {"port", "port"}};

// Returns the text between the "\n== title ==\n" heading and the next "\n== " or the end, or "" if
// the heading is missing. For "…\n== A ==\nx\ny\n== B ==…", section A is "x\ny".
std::string section(const std::string& report, const std::string& title) {
  const std::string heading = "\n== " + title + " ==\n";
  auto at = report.find(heading);
  if (at == std::string::npos) return "";
  auto from = at + heading.size();
  auto next = report.find("\n== ", from);
  return report.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

// dir is declared before tree because members initialise in declaration order and tree is built
// from dir.file.
class AuditAgent : public ::testing::Test {
 protected:
  TempDir dir;
  std::string tree = dir.file("ssh");

  // A tree as Debian lays it out: the main file opens with an Include of a
  // drop-in folder that sets a keyword first. The agent's copy also holds a
  // line sshd itself would refuse ("PermitRootLoginX"), which is the only
  // difference from the copy sshd -T reads.
  void writeTree() {
    // Makes a passphrase-less ed25519 key that both copies of the config name in HostKey.
    ProcessResult key = testing::runProcess(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("host_key")},
        testing::pathOnlyEnvironment());
    ASSERT_EQ(key.status, 0) << key.err;
    // The drop-ins are pulled in by the Include on the main file's first line. sshd keeps the
    // first value it meets for a keyword, so "PasswordAuthentication yes" and "MaxAuthTries 6" win
    // over the later main-file lines.
    dir.write("ssh/sshd_config.d/50-cloud-init.conf", "PasswordAuthentication yes\nX11Forwarding\tno\n");
    dir.write("ssh/sshd_config.d/60-extra.conf", "MaxAuthTries 6\n");
    // The lines use a tab, "=", " = " and a space as separators. The PubkeyAuthentication line is
    // commented out, and ChallengeResponseAuthentication is the alias listed in kSshdName.
    const std::string common = "Include " + tree + "/sshd_config.d/*.conf\n"
                               "HostKey " + dir.file("host_key") + "\n"
                               "PermitRootLogin\tno\n"
                               "PasswordAuthentication=no\n"
                               "MaxAuthTries = 4\n"
                               "# PubkeyAuthentication no\n"
                               "PermitEmptyPasswords no\n"
                               "ChallengeResponseAuthentication no\n"
                               "Port 2222\n";
    dir.write("ssh/sshd_config", common + "PermitRootLoginX yes\n");
    dir.write("ssh/sshd_config.for-sshd", common);
  }

  // keyword -> value as sshd -T reports it (given the /run/sshd it insists on
  // without touching the machine's /run).
  std::map<std::string, std::string> sshdEffective() {
    // The helper script runs sshd -T on the sshd copy. Each output line is split at its first
    // space into keyword and value; emplace keeps the first occurrence.
    ProcessResult r = testing::runProcess({"/bin/bash", QV_SOURCE_DIR "/tests/services/sshd_runtime_dir.sh",
                                           "/usr/sbin/sshd", "-T", "-f", tree + "/sshd_config.for-sshd"},
                                          testing::pathOnlyEnvironment());
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto space = line.find(' ');
      if (space != std::string::npos) out.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return out;
  }
};

TEST_F(AuditAgent, ReportFromTheHostAndTheSshTree) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_FAIL() << "openssh-server missing: scripts/setup.sh installs it";
  ASSERT_NO_FATAL_FAILURE(writeTree());
  testing::AgentProcess agent({.env = {"QVWARDEN_SSHD_CONFIG=" + tree + "/sshd_config"}});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  testing::ControllerSession ctl(QV_CTL_BINARY, dir.file("ctl"), agent.port());
  // Enrols with the default test token, so ctl signs as the first controller.
  ASSERT_EQ(ctl.enrol(std::string(testing::kAgentTestToken)), "");
  ProcessResult r = ctl.run({"request", "GET", "/audit"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& report = r.out;

  // rfind with position 0 only matches at the start, so the report must open with this banner.
  EXPECT_EQ(report.rfind("===== SECURITY AUDIT (qvwarden) =====\n", 0), 0u) << report;
  // at moves past each heading found, so the ten titles must appear in exactly this order. at =
  // found + 1 lets the next search start after this heading's leading newline.
  size_t at = 0;
  for (const char* title : {"System", "Pending updates", "Disk encryption", "Firewall",
                            "SSH hardening (sshd_config)", "Listening ports",
                            "Privileged accounts (UID 0)", "Passwordless sudo (NOPASSWD)",
                            "Intrusion prevention", "Recent failed logins"}) {
    auto found = report.find("\n== " + std::string(title) + " ==\n", at);
    ASSERT_NE(found, std::string::npos) << title << " in order:\n" << report;
    at = found + 1;
  }
  // The leading "\n" lets a "root" on the section's first line match as a whole line.
  EXPECT_NE(("\n" + section(report, "Privileged accounts (UID 0)")).find("\nroot\n"), std::string::npos)
      << report;
  // The agent's own port, followed by a space, must appear among the listening ports.
  EXPECT_NE(section(report, "Listening ports").find(":" + std::to_string(agent.port()) + " "),
            std::string::npos)
      << report;

  // The first line printed for each keyword carries sshd's own value.
  const std::string ssh = section(report, "SSH hardening (sshd_config)");
  // The unknown keyword and the Include line must not be printed in the SSH section.
  EXPECT_EQ(ssh.find("PermitRootLoginX"), std::string::npos) << ssh;
  EXPECT_EQ(ssh.find("Include"), std::string::npos) << ssh;
  auto effective = sshdEffective();
  std::map<std::string, std::string> firstPrinted;
  std::istringstream lines(ssh);
  // Each line is split at the first space, tab or "=", and keyword and value are lower-cased.
  // emplace keeps only the first line per keyword, so "MaxAuthTries 6" from the drop-in is
  // compared, matching sshd's 6.
  for (std::string line; std::getline(lines, line);) {
    auto sep = line.find_first_of(" \t=");
    ASSERT_NE(sep, std::string::npos) << line;
    std::string keyword = line.substr(0, sep);
    for (auto& ch : keyword) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(line.find_first_not_of(" \t=", sep));
    for (auto& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    firstPrinted.emplace(keyword, value);
  }
  // Seven keywords are expected: those the tree sets, without the commented-out
  // PubkeyAuthentication.
  EXPECT_EQ(firstPrinted.size(), 7u) << ssh;
  for (const auto& [keyword, value] : firstPrinted) {
    ASSERT_TRUE(kSshdName.count(keyword)) << keyword;
    // Compares under sshd's name, so challengeresponseauthentication is checked against sshd's
    // kbdinteractiveauthentication. A keyword sshd did not report compares against "".
    EXPECT_EQ(value, effective[kSshdName.at(keyword)]) << keyword << " in\n" << ssh;
  }
  EXPECT_EQ(firstPrinted["passwordauthentication"], "yes") << "the drop-in comes first";

  // An observer is no administrator.
  auto observer = api::SigningKey::generate();
  ASSERT_TRUE(observer);
  ProcessResult added = ctl.run({"add-key", api::base64Encode(observer->publicKey()), "--label", "watch",
                                 "--role", "observer"});
  ASSERT_EQ(added.status, 0) << added.err << added.out;
  auto [status, body] = testing::signedCall(agent.port(), *observer, "GET", "/audit");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, "signed administrator required\n");
}

}  // namespace
}  // namespace qv
