/*
 * Implements the qvwarden-ctl command line: runCtl parses the arguments into Options, answers
 * --help, and hands everything else to Ctl::run, which picks a command by its name and positional
 * count. Commands that talk to the agent go through send, which resolves the address and pin from
 * the saved agent file or --agent, optionally signs with the controller key, appends extra headers
 * and calls callPinned. The answer body goes to the output stream and the status line to the error
 * stream. pin is the only command that writes the agent file and keygen the only one that writes
 * the key file.
 */
#include "ctl/ctl_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <span>

#include "api/pair_proof.h"
#include "api/request_auth.h"
#include "api/request_signing.h"
#include "core/state_files.h"
#include "core/text.h"
#include "ctl/controller_key.h"
#include "ctl/pinned_client.h"
#include "json/json.h"
#include "platform/random_bytes.h"

namespace qv::ctl {
namespace {

// Cap for a request body read from standard input; it is checked after each appended chunk.
constexpr size_t kMaxBodyInput = 16u << 20;

constexpr const char* kHelp = R"(usage: qvwarden-ctl [--dir DIR] [--agent URL] [--key FILE] COMMAND [ARGS]

Talks to a qvwarden agent over HTTPS with a pinned certificate and signed requests.

Commands:
  keygen [--force]              create an Ed25519 key pair (private key file mode 0600)
  pubkey                        print the public key and key id
  fingerprint                   print the agent's certificate SHA-256 fingerprint
  pin [FINGERPRINT] [--replace] trust the agent's certificate (checked against
                                FINGERPRINT when given); every later call checks it
  pin --pair-proof [--token-file F]
                                pin only when the agent proves it holds the pairing
                                credential (from F, or $QVWARDEN_TOKEN)
  enroll [--label L] [--token-file F]
                                enrol this key as the first controller with the bearer
                                credential (from F, or $QVWARDEN_TOKEN)
  request METHOD TARGET [BODY|-] [--header 'Name: value']... [--unsigned]
          [--bearer-file F]     send a signed request; BODY is JSON text, "-" reads
                                standard input
  keys                          list the approved keys
  add-key PUBLICKEY --label L [--role R] [--read-only]
                                enrol another key (role controller, observer or updater)
  revoke KEYID                  revoke an approved key
  rotate-credential [--token-file F]
                                replace the bearer credential (from F, or standard input)

Options:
  --dir DIR     configuration directory (default ~/.config/qvwarden-ctl)
  --agent URL   agent address (default: the pinned one, else https://127.0.0.1:8799)
  --key FILE    private key file (default DIR/controller.key)

The answer body is written to standard output and "HTTP <status>" to standard error.
Exit status: 0 for a 2xx answer, 1 for any other answer, 2 for a usage error,
3 for a key, pin, file or connection problem.
)";

struct Options {
  std::string dir;
  std::string agent;
  std::string keyFile;
  std::string command;
  std::vector<std::string> positional;
  // Only value options without a dedicated field land here; a repeated option keeps its last
  // value.
  std::map<std::string, std::string> values;   // --label, --role, --token-file, --bearer-file
  std::vector<std::string> headers;            // --header, repeatable
  std::map<std::string, bool> flags;           // --force, --replace, --unsigned, --read-only, --pair-proof
};

// The bool tells parse whether the option consumes the following argument.
const std::map<std::string, bool>& knownOptions() {
  // name -> takes a value
  static const std::map<std::string, bool> k = {
      {"--dir", true},       {"--agent", true},       {"--key", true},     {"--label", true},
      {"--role", true},      {"--token-file", true},  {"--bearer-file", true},
      {"--header", true},    {"--force", false},      {"--replace", false},
      {"--unsigned", false}, {"--read-only", false},  {"--help", false},   {"-h", false},
      {"--pair-proof", false}};
  return k;
}

std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is not treated as an option, so it stays positional and means standard input for
    // a request body.
    if (a.size() > 1 && a[0] == '-' && a != "-") {
      auto known = knownOptions().find(a);
      if (known == knownOptions().end()) {
        error = "unknown option " + a;
        return std::nullopt;
      }
      if (!known->second) {
        // -h is stored as --help so runCtl tests a single name; a repeated flag simply stays set.
        o.flags[a == "-h" ? "--help" : a] = true;
        continue;
      }
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return std::nullopt;
      }
      // The value is taken as given even when it begins with "-", so "--label -x" sets the label
      // to "-x".
      const std::string& v = args[++i];
      if (a == "--dir") o.dir = v;
      else if (a == "--agent") o.agent = v;
      else if (a == "--key") o.keyFile = v;
      else if (a == "--header") o.headers.push_back(v);
      else o.values[a] = v;
      continue;
    }
    // The first non-option argument is the command and the rest are positional, wherever options
    // sit: "pin --replace abc" gives command pin, positional [abc] and flag --replace.
    if (o.command.empty()) {
      o.command = a;
    } else {
      o.positional.push_back(a);
    }
  }
  // Defaults are filled after the loop, so the default key file lies under the final --dir
  // wherever that option appeared on the line.
  if (o.dir.empty()) o.dir = defaultControllerDir();
  if (o.keyFile.empty()) o.keyFile = joinPath(o.dir, kKeyFileName);
  return o;
}

class Ctl {
 public:
  Ctl(Options o, std::istream& in, std::ostream& out, std::ostream& err)
      : o_(std::move(o)), in_(in), out_(out), err_(err) {}

  int run();

 private:
  int local(const std::string& message) {
    err_ << "qvwarden-ctl: " << message << "\n";
    return kExitLocal;
  }
  int usage(const std::string& message) {
    err_ << "qvwarden-ctl: " << message << " (see --help)\n";
    return kExitUsage;
  }
  // Flags are only ever stored as true, so presence in the map is the test.
  bool flag(const std::string& name) const { return o_.flags.count(name) != 0; }
  std::string value(const std::string& name) const {
    auto it = o_.values.find(name);
    return it == o_.values.end() ? std::string() : it->second;
  }

  Result<api::SigningKey> loadKey();
  struct Agent {
    std::string url;
    std::string fingerprint;
  };
  Agent agent();
  Result<std::string> readSecret(const std::string& file, const char* envName);

  int keygen();
  int pubkey();
  int fingerprint();
  int pin();
  std::optional<std::string> pairProofRefusal(const std::string& url, const std::string& fingerprint);
  int send(const std::string& method, const std::string& target, const std::string& body,
           bool sign, std::vector<std::string> extraHeaders);
  int enroll();
  int request();

  Options o_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
};

Result<api::SigningKey> Ctl::loadKey() { return loadControllerKey(o_.keyFile); }

Ctl::Agent Ctl::agent() {
  Agent a;
  // A missing, unreadable, oversized or non-object agent file leaves `a` empty, which means no
  // pin.
  if (auto text = readPrivateRegularFileBounded(joinPath(o_.dir, kAgentFileName), 65536)) {
    if (auto j = parseJson(*text); j && j->is_object()) {
      ObjectReader r(*j, DecodeMode::kLenient);
      r.field("url", a.url).field("fingerprint", a.fingerprint);
      // When decoding fails both fields are discarded, so a half-read file never supplies a
      // fingerprint on its own.
      if (!r.finish()) a = {};
    }
  }
  if (!o_.agent.empty()) {
    if (a.url != o_.agent) a.fingerprint.clear();  // a pin belongs to one address
    a.url = o_.agent;
  }
  if (a.url.empty()) a.url = kDefaultAgentURL;
  while (endsWith(a.url, "/")) a.url.pop_back();
  return a;
}

// Source order: a named file other than "-" is read; an empty name with an envName reads that
// variable; anything else reads one line from standard input. enroll passes "" to use
// QVWARDEN_TOKEN, while rotate-credential passes "-" to force standard input.
Result<std::string> Ctl::readSecret(const std::string& file, const char* envName) {
  std::string text;
  if (!file.empty() && file != "-") {
    auto content = readPrivateRegularFileBounded(file, 4096);
    if (!content) return fail("cannot read " + file + ": " + content.error().message);
    text = *content;
  } else if (envName != nullptr && file.empty()) {
    const char* v = std::getenv(envName);
    if (v == nullptr || *v == '\0') {
      return fail(std::string("no credential given: use --token-file FILE or set ") + envName);
    }
    text = v;
  } else {
    std::string line;
    // Only the first line is read; any later input is ignored.
    std::getline(in_, line);
    text = line;
  }
  return std::string(trimSpace(text));
}

int Ctl::keygen() {
  // A new directory is made private; an existing one the operator chose is left as it is.
  struct stat dirStat {};
  // Any stat failure, not only absence, sends the path through ensurePrivateDirectory.
  if (::stat(o_.dir.c_str(), &dirStat) != 0) {
    if (auto st = ensurePrivateDirectory(o_.dir); !st) return local(st.error().message);
  }
  auto key = api::SigningKey::generate();
  if (!key) return local(key.error().message);
  std::string content = api::base64Encode(key->seed()) + "\n";
  // --force replaces the key through the atomic writer; without it O_EXCL makes creation fail when
  // anything already exists at the path.
  if (flag("--force")) {
    if (auto st = writePrivateFileAtomicVerified(o_.keyFile, content); !st) {
      return local("cannot write " + o_.keyFile + ": " + st.error().message);
    }
  } else {
    int fd = ::open(o_.keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return local(o_.keyFile + " already exists; use --force to replace it");
      return local("cannot create " + o_.keyFile + ": " + std::strerror(errno));
    }
    // fchmod sets 0600 whatever umask was applied at open; a short write counts as failure.
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              ::fsync(fd) == 0;
    // close runs even when an earlier step failed, and its result is folded into `ok`.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      ::unlink(o_.keyFile.c_str());
      return local("cannot write " + o_.keyFile);
    }
  }
  // Only the key id, public key and file path are printed; the seed stays in the file.
  out_ << "key id: " << key->keyID() << "\npublic key: " << api::base64Encode(key->publicKey())
       << "\nprivate key: " << o_.keyFile << "\n";
  return kExitOk;
}

int Ctl::pubkey() {
  auto key = loadKey();
  if (!key) return local(key.error().message);
  out_ << "key id: " << key->keyID() << "\npublic key: " << api::base64Encode(key->publicKey())
       << "\n";
  return kExitOk;
}

int Ctl::fingerprint() {
  Agent a = agent();
  auto fp = fetchFingerprint(a.url);
  if (!fp) return local(fp.error().message);
  out_ << *fp << "\n";
  return kExitOk;
}

int Ctl::pin() {
  Agent a = agent();
  auto fp = fetchFingerprint(a.url);
  if (!fp) return local(fp.error().message);
  // The expected fingerprint is lower-cased first, so upper-case hex input still matches; run
  // allows at most this one positional.
  if (!o_.positional.empty() && toLowerAscii(o_.positional[0]) != *fp) {
    return local("agent certificate fingerprint " + *fp + " does not match the expected " +
                 o_.positional[0]);
  }
  // A changed certificate at an already pinned address needs --replace; an unchanged one is simply
  // written again.
  if (!a.fingerprint.empty() && a.fingerprint != *fp && !flag("--replace")) {
    return local("agent now presents " + *fp + " but " + a.fingerprint +
                 " is pinned; use --replace only if the agent's certificate was renewed on purpose");
  }
  // The pairing check comes after both fingerprint checks and before the write, so a refusal
  // leaves any existing pin untouched.
  if (flag("--pair-proof")) {
    if (auto refusal = pairProofRefusal(a.url, *fp)) return local(*refusal);
  }
  Json j = Json::object();
  j["url"] = a.url;
  j["fingerprint"] = *fp;
  // Saved as indented JSON holding url and fingerprint, the two fields agent() reads back.
  if (auto st = writePrivateFileAtomicVerified(joinPath(o_.dir, kAgentFileName), encodeJson(j, {.indent = 2}) + "\n");
      !st) {
    return local("cannot save the pin: " + st.error().message);
  }
  out_ << "pinned " << *fp << " for " << a.url << "\n";
  return kExitOk;
}

// Asks the agent behind `fingerprint` for a proof over a fresh nonce and
// checks it against the pairing credential; the reason when it fails.
std::optional<std::string> Ctl::pairProofRefusal(const std::string& url, const std::string& fingerprint) {
  auto credential = readSecret(value("--token-file"), "QVWARDEN_TOKEN");
  if (!credential) return credential.error().message;
  // 32 random bytes become a 64-character hex nonce, new for every call, so a proof recorded
  // earlier does not match.
  std::array<unsigned char, 32> nonceBytes{};
  if (auto st = platform::fillRandomBytes(nonceBytes); !st) return st.error().message;
  const std::string nonce = hexLower(std::span<const unsigned char>(nonceBytes));
  HttpCall call;
  call.baseURL = url;
  call.method = "GET";
  call.target = "/pair-proof?nonce=" + nonce;
  // The proof is computed by pairingProof over the credential, this fingerprint and the nonce, so
  // it only matches for the certificate just fetched.
  call.pin = fingerprint;  // the same certificate the proof must be about
  call.timeout = std::chrono::seconds(30);
  auto answer = callPinned(call);
  if (!answer) return answer.error().message;
  if (answer->status != 200) {
    // At most the first 200 bytes of the answer body are quoted.
    return "the agent gave no pairing proof (HTTP " + std::to_string(answer->status) + ": " +
           std::string(trimSpace(answer->body.substr(0, 200))) + "); nothing pinned";
  }
  std::string proof;
  if (auto j = parseJson(answer->body); j && j->is_object()) {
    ObjectReader r(*j, DecodeMode::kLenient);
    r.field("proof", proof);
    // A body that does not decode leaves proof empty, which the check below refuses.
    if (!r.finish()) proof.clear();
  }
  const std::string expected = api::pairingProof(*credential, fingerprint, nonce);
  // An empty proof is refused before the constant-time comparison with the expected value.
  if (proof.empty() || !api::subtleConstEq(proof, expected)) {
    return "the pairing proof does not match: the agent behind " + fingerprint +
           " does not hold this pairing credential; nothing pinned";
  }
  return std::nullopt;
}

int Ctl::send(const std::string& method, const std::string& target, const std::string& body,
              bool sign, std::vector<std::string> extraHeaders) {
  // Checked before any file or network access, so a bad target is a usage error.
  if (target.empty() || target[0] != '/') return usage("the target must start with /");
  Agent a = agent();
  // Every sent request needs a saved pin for the resolved address, including the unsigned enroll.
  if (a.fingerprint.empty()) {
    return local("no pinned certificate for " + a.url + "; run \"qvwarden-ctl pin\" first");
  }
  HttpCall call;
  call.baseURL = a.url;
  // The method is upper-cased before signing, so the signature covers exactly the method text that
  // is sent.
  call.method = toUpperAscii(method);
  call.target = target;
  call.body = body;
  call.pin = a.fingerprint;
  if (sign) {
    auto key = loadKey();
    if (!key) return local(key.error().message);
    // The four signature headers come first and extra headers are appended after them.
    auto h = signatureHeaders(*key, call.method, target, body);
    if (!h) return local(h.error().message);
    call.headers = std::move(*h);
  }
  for (auto& h : extraHeaders) call.headers.push_back(std::move(h));
  auto answer = callPinned(call);
  if (!answer) return local(answer.error().message);
  out_ << answer->body;
  out_.flush();
  err_ << "HTTP " << answer->status << "\n";
  // Example: status 204 exits with kExitOk and 401 with kExitRefused; a failed connection already
  // returned through local.
  return answer->status >= 200 && answer->status < 300 ? kExitOk : kExitRefused;
}

int Ctl::enroll() {
  auto key = loadKey();
  if (!key) return local(key.error().message);
  auto token = readSecret(value("--token-file"), "QVWARDEN_TOKEN");
  if (!token) return local(token.error().message);
  std::string label = value("--label").empty() ? "qvwarden-ctl" : value("--label");
  Json body = Json::object();
  body["publicKeyBase64"] = api::base64Encode(key->publicKey());
  body["label"] = label;
  // enroll is sent unsigned; the bearer credential authorises it and the body carries the base64
  // public key with the label, "qvwarden-ctl" by default.
  return send("POST", "/keys", encodeJson(body), false, {"Authorization: Bearer " + *token});
}

int Ctl::request() {
  if (o_.positional.size() < 2 || o_.positional.size() > 3) {
    return usage("request needs METHOD TARGET [BODY|-]");
  }
  std::string body;
  if (o_.positional.size() == 3) {
    body = o_.positional[2];
    if (body == "-") {
      body.clear();
      char buf[65536];
      // Reads 64 KiB chunks; a final short read fails the stream but still has a gcount, so 100
      // KiB of input appends 64 KiB and then 36 KiB before the loop ends.
      while (in_.read(buf, sizeof buf) || in_.gcount() > 0) {
        body.append(buf, static_cast<size_t>(in_.gcount()));
        // The check follows each append, so a body of exactly 16 MiB is accepted and any byte
        // beyond it is refused.
        if (body.size() > kMaxBodyInput) return local("request body on standard input exceeds 16 MiB");
      }
    }
  }
  std::vector<std::string> headers = o_.headers;
  if (std::string f = value("--bearer-file"); !f.empty()) {
    // A --bearer-file of "-" reads one line from standard input, since no envName is passed.
    auto token = readSecret(f, nullptr);
    if (!token) return local(token.error().message);
    headers.push_back("Authorization: Bearer " + *token);
  }
  // Requests are signed unless --unsigned is set.
  return send(o_.positional[0], o_.positional[1], body, !flag("--unsigned"), headers);
}

int Ctl::run() {
  const std::string& c = o_.command;
  // positional(n) demands an exact count, so extra arguments fall through to the unknown-command
  // message.
  auto positional = [&](size_t n) { return o_.positional.size() == n; };
  if (c == "keygen" && positional(0)) return keygen();
  if (c == "pubkey" && positional(0)) return pubkey();
  if (c == "fingerprint" && positional(0)) return fingerprint();
  if (c == "pin" && o_.positional.size() <= 1) return pin();
  if (c == "enroll" && positional(0)) return enroll();
  // request validates its own argument count.
  if (c == "request") return request();
  if (c == "keys" && positional(0)) return send("GET", "/keys", "", true, {});
  if (c == "add-key" && positional(1)) {
    if (value("--label").empty()) return usage("add-key needs --label");
    Json body = Json::object();
    body["publicKeyBase64"] = o_.positional[0];
    body["label"] = value("--label");
    if (flag("--read-only")) body["readOnly"] = true;
    if (!value("--role").empty()) body["role"] = value("--role");
    return send("POST", "/keys", encodeJson(body), true, {});
  }
  if (c == "revoke" && positional(1)) {
    // The id is checked before it is placed in the query string; only lower-case hex reaches the
    // agent.
    if (o_.positional[0].size() != 32 || !isLowerHex(o_.positional[0])) {
      return usage("a key id is 32 lower-case hexadecimal characters");
    }
    return send("DELETE", "/keys?id=" + o_.positional[0], "", true, {});
  }
  if (c == "rotate-credential" && positional(0)) {
    // "-" forces standard input when no --token-file is given, because there is no environment
    // variable for this command.
    auto token = readSecret(value("--token-file").empty() ? "-" : value("--token-file"), nullptr);
    if (!token) return local(token.error().message);
    Json body = Json::object();
    body["token"] = *token;
    return send("POST", "/credential", encodeJson(body), true, {});
  }
  if (c.empty()) return usage("no command given");
  return usage("unknown command or wrong arguments: " + c);
}

}  // namespace

int runCtl(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
  std::string error;
  auto options = parse(args, error);
  if (!options) {
    // Parse errors are printed here because no Ctl exists yet to report them.
    err << "qvwarden-ctl: " << error << " (see --help)\n";
    return kExitUsage;
  }
  // --help wins over any command, even an unknown one, once parsing has succeeded.
  if (options->flags.count("--help") != 0) {
    out << kHelp;
    return kExitOk;
  }
  return Ctl(std::move(*options), in, out, err).run();
}

}  // namespace qv::ctl
