// nginx configuration text a local administrator (or attacker) wrote, read by
// the dependency parser: mode byte 't' tokenises the rest alone; anything else
// makes the rest the main nginx.conf of a small tree (conf.d/ with a PHP-FPM
// snippet, a file that includes the main one back, a link out of the root, a
// link into the module folder).
//
// Properties: tokens are non-empty, at most 8192 bytes and 200000 in number,
// and written back with escapes they tokenise to themselves; a receipt with a
// relationship is complete and names nginx -> php-fpm "fastcgi"; a complete
// receipt comes from a main file that tokenises; a main file whose own
// top-level `fastcgi_pass` names PHP-FPM and that parses completely has the
// relationship; the main file (a regular file inside the limits) is always
// accessible.
#include <filesystem>
#include <string>
#include <vector>

#include "dependencies/nginx_dependencies.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;
  std::string modules;
};

const Tree& tree() {
  static const Tree t = [] {
    std::string base = qv::fuzz::scratchDirectory("nginx-config");
    Tree made{base + "/nginx", base + "/modules"};
    fs::create_directories(made.root + "/conf.d");
    fs::create_directories(made.root + "/modules-enabled");
    fs::create_directories(made.modules);
    fs::create_directories(base + "/outside");
    qv::fuzz::writeOwnerOnly(made.root + "/conf.d/php.conf",
                             "location ~ \\.php$ { fastcgi_pass unix:/run/php/php8.2-fpm.sock; }\n");
    qv::fuzz::writeOwnerOnly(made.root + "/back.conf", "include nginx.conf;\n");
    qv::fuzz::writeOwnerOnly(base + "/outside/x.conf", "fastcgi_pass php_fpm:9000;\n");
    qv::fuzz::writeOwnerOnly(made.modules + "/mod.conf", "load_module modules/m.so;\n");
    fs::create_symlink(base + "/outside/x.conf", made.root + "/out.conf");
    fs::create_symlink(made.modules + "/mod.conf", made.root + "/modules-enabled/50-mod.conf");
    return made;
  }();
  return t;
}

bool isTerminator(const std::string& t) { return t == ";" || t == "{" || t == "}"; }

// Each byte nginx would read specially escaped, so the token reads back whole.
std::string escaped(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& token : tokens) {
    if (isTerminator(token)) {
      out += token;
    } else {
      for (char c : token) {
        if (c == '\\' || c == '"' || c == '\'' || c == '#' || c == ';' || c == '{' || c == '}' ||
            c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
          out += '\\';
        }
        out += c;
      }
    }
    out += ' ';
  }
  return out;
}

void checkTokens(std::string_view input) {
  auto tokens = qv::dependencies::tokenizeNginx(input);
  if (!tokens) return;
  QV_FUZZ_CHECK(tokens->size() <= qv::dependencies::kNginxMaxTokens);
  for (const auto& token : *tokens) {
    QV_FUZZ_CHECK(!token.empty());
    QV_FUZZ_CHECK(token.size() <= qv::dependencies::kNginxMaxTokenBytes);
  }
  auto again = qv::dependencies::tokenizeNginx(escaped(*tokens));
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *tokens);
}

// A top-level `fastcgi_pass TARGET ;` of the main file itself.
bool directTarget(const std::vector<std::string>& t) {
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    bool starts = i == 0 || isTerminator(t[i - 1]);
    if (!starts || isTerminator(t[i])) continue;
    if (qv::toLowerAscii(t[i]) == "fastcgi_pass" && !isTerminator(t[i + 1]) && t[i + 2] == ";" &&
        qv::dependencies::explicitPHPFPMTarget(t[i + 1])) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  const char mode = input.front();
  input.remove_prefix(1);
  checkTokens(input);
  if (mode == 't' || input.size() > qv::dependencies::kNginxMaxFileBytes) return 0;

  const Tree& t = tree();
  std::string main = t.root + "/nginx.conf";
  qv::fuzz::writeOwnerOnly(main, input);
  auto receipt = qv::dependencies::collectNginxDependencyReceipt({main}, false, {t.modules});
  QV_FUZZ_CHECK(receipt.schema == 1 && receipt.source == "nginx");
  QV_FUZZ_CHECK(receipt.available && receipt.accessible);
  QV_FUZZ_CHECK(receipt.relationships.size() <= 1);
  if (!receipt.relationships.empty()) {
    QV_FUZZ_CHECK(receipt.complete);
    const auto& r = receipt.relationships.front();
    QV_FUZZ_CHECK(r.dependent == "nginx" && r.dependency == "php-fpm" && r.kind == "fastcgi");
  }
  auto tokens = qv::dependencies::tokenizeNginx(input);
  if (receipt.complete) QV_FUZZ_CHECK(tokens.has_value());
  if (receipt.complete && tokens && directTarget(*tokens)) {
    QV_FUZZ_CHECK(!receipt.relationships.empty());
  }
  return 0;
}
