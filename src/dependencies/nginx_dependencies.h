// Whether nginx hands PHP to php-fpm, read from nginx's own configuration:
// the main file and everything it includes, within fixed limits and without
// leaving the configuration folder.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dependencies/dependency_receipt.h"

namespace qv::dependencies {

inline constexpr int kNginxMaxIncludeDepth = 8;
inline constexpr size_t kNginxMaxFiles = 64;
inline constexpr size_t kNginxMaxFileBytes = 524'288;
inline constexpr size_t kNginxMaxTotalBytes = 2'097'152;
inline constexpr size_t kNginxMaxTokens = 200'000;
inline constexpr size_t kNginxMaxTokenBytes = 8192;
inline constexpr size_t kNginxMaxArgumentBytes = 512;

// Debian's modules-enabled entries are links into this folder (the
// load_module snippets of the libnginx-mod-* packages); a resolved file may
// lie here even though it is outside the configuration folder.
inline constexpr std::string_view kDebianNginxModuleFolder = "/usr/share/nginx/modules-available";

// "/etc/nginx/nginx.conf", then "/usr/local/nginx/conf/nginx.conf"; a
// non-empty QVWARDEN_NGINX_CONF replaces the list with its one path.
std::vector<std::string> nginxConfigCandidates();

// An executable named "nginx" on the search path.
bool nginxBinaryAvailable();

// nginx's lexical rules: "#" comments, quotes, backslash escapes, and ";",
// "{", "}" as tokens of their own. Quotes are not kept.
Result<std::vector<std::string>> tokenizeNginx(std::string_view bytes);

// A fastcgi_pass argument that names PHP-FPM (php8.2-fpm.sock, php_fpm:9000),
// never a variable or a plain address.
bool explicitPHPFPMTarget(std::string_view text);

// `path` lies inside `root` (or is it), both compared lexically after cleaning.
bool pathWithin(std::string_view root, std::string_view path);

// One parse: the files read, the byte and token totals, and what was found.
class NginxDependencyParser {
 public:
  // `root` is the folder of the main file with links resolved;
  // `linkFolders` are the only other places a resolved file may lie.
  NginxDependencyParser(std::string root, std::vector<std::string> linkFolders);

  // Reads one file (and its includes); returns whether a PHP-FPM target was seen so far.
  Result<bool> parse(const std::string& path, int depth);
  Status parseInclude(const std::string& argument, int depth);
  // The cleaned, resolved path of a regular file inside the root or a link folder.
  Result<std::string> confinedPath(const std::string& path) const;

  bool accessible() const { return accessible_; }
  bool found() const { return found_; }

 private:
  std::string root_;
  std::vector<std::string> linkFolders_;
  std::set<std::string> read_;
  size_t filesRead_ = 0;
  size_t totalBytes_ = 0;
  size_t totalTokens_ = 0;
  bool accessible_ = false;
  bool found_ = false;
};

// The "nginx" answer from the first candidate that exists.
DependencyReceipt collectNginxDependencyReceipt(
    const std::vector<std::string>& candidates, bool nginxAvailable,
    const std::vector<std::string>& linkFolders = {std::string(kDebianNginxModuleFolder)});

}  // namespace qv::dependencies
