/*
 * Decides whether nginx passes requests to PHP-FPM by reading its configuration files.
 * collectNginxDependencyReceipt takes the first candidate that exists and gives it to an
 * NginxDependencyParser rooted at the file's resolved folder. parse reads each file within a byte
 * bound, tokenizes it, walks its directives and recurses through parseInclude for each "include".
 * The counters of files, bytes and tokens are shared across the whole recursion, and the set of
 * files read makes a repeated or cyclic include read only once.
 */
#include "dependencies/nginx_dependencies.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/unique_fd.h"
#include "core/text.h"
#include "platform/exec_path.h"

namespace qv::dependencies {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfigSetting = "QVWARDEN_NGINX_CONF";

// Lexical only: "/etc/nginx/./conf.d/" becomes "/etc/nginx/conf.d", and a lone "/" is kept.
std::string cleanPath(std::string_view path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// realpath(3): every link followed; an error when some part is missing.
Result<std::string> resolvedPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return failErrno("resolve " + path, errno);
  return std::string(buffer);
}

bool isTerminator(std::string_view token) { return token == ";" || token == "{" || token == "}"; }

bool hasWildcard(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

// glob(3) without GLOB_NOCHECK: a pattern matching nothing gives no entry.
Result<std::vector<std::string>> expandPattern(const std::string& pattern) {
  glob_t matches{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &matches);
  std::vector<std::string> out;
  if (rc == 0) {
    out.reserve(matches.gl_pathc);
    for (size_t i = 0; i < matches.gl_pathc; ++i) out.emplace_back(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  if (rc != 0 && rc != GLOB_NOMATCH) return fail(ErrorKind::kInvalid, "include expansion failed");
  std::sort(out.begin(), out.end());  // byte order: char_traits<char> compares unsigned
  return out;
}

// At most `limit` + 1 bytes, so a longer file is seen without reading it whole.
Result<std::string> readBounded(const std::string& path, size_t limit) {
  // With the 524288-byte limit, a file of exactly 524288 bytes is returned whole, while a longer
  // one fills the buffer and is refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return failErrno("open " + path, errno);
  std::string text;
  text.resize(limit + 1);
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::kTooLarge, "file read limit exceeded");
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  if (have > limit) return fail(ErrorKind::kTooLarge, "file read limit exceeded");
  return text;
}

}  // namespace

std::vector<std::string> nginxConfigCandidates() {
  // A set, non-empty variable replaces both default paths; an empty one counts as unset.
  if (const char* path = std::getenv(std::string(kConfigSetting).c_str());
      path != nullptr && *path != '\0') {
    return {std::string(path)};
  }
  return {"/etc/nginx/nginx.conf", "/usr/local/nginx/conf/nginx.conf"};
}

bool nginxBinaryAvailable() { return !platform::findExecutable("nginx").empty(); }

Result<std::vector<std::string>> tokenizeNginx(std::string_view bytes) {
  std::vector<std::string> tokens;
  std::string current;
  char quote = 0;
  bool escaped = false;
  // Pushes the pending token if there is one; text next to a quote joins the same token, so a"b"c
  // gives abc.
  auto endToken = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Tested before quotes, so escapes work inside quotes too: the escaped byte is kept and the
    // backslash dropped.
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '#') {
      endToken();
      size_t end = bytes.find('\n', i);
      i = end == std::string_view::npos ? bytes.size() : end;
      continue;
    } else if (c == '\0') {
      return fail(ErrorKind::kInvalid, "nul byte");
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      endToken();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';' || c == '{' || c == '}') {
      endToken();
      tokens.emplace_back(1, c);
    } else {
      current += c;
    }
    // Checked after every byte, quoted ones too, so no token outgrows its bound.
    if (tokens.size() > kNginxMaxTokens || current.size() > kNginxMaxTokenBytes) {
      return fail(ErrorKind::kTooLarge, "token limit exceeded");
    }
  }
  if (quote != 0 || escaped) return fail(ErrorKind::kInvalid, "unterminated escape or quote");
  endToken();
  if (tokens.size() > kNginxMaxTokens) return fail(ErrorKind::kTooLarge, "token limit exceeded");
  return tokens;
}

bool explicitPHPFPMTarget(std::string_view text) {
  if (text.size() > kNginxMaxArgumentBytes) return false;
  std::string lowered = toLowerAscii(text);
  if (lowered.find_first_of(" \t\r\n;$") != std::string::npos) return false;
  for (char& c : lowered) {
    if (c == '_' || c == '.' || c == '/' || c == '\\') c = '-';
  }
  return containsText(lowered, "php-fpm") ||
         (containsText(lowered, "php") && containsText(lowered, "fpm"));
}

// For root "/etc/nginx", "/etc/nginx/conf.d/a.conf" gives "conf.d/a.conf" and is inside,
// "/etc/nginxx" gives "../nginxx" and is outside, and the root itself gives ".", which counts as
// inside.
bool pathWithin(std::string_view root, std::string_view path) {
  fs::path cleanRoot(cleanPath(root));
  fs::path cleanTarget(cleanPath(path));
  fs::path relative = cleanTarget.lexically_relative(cleanRoot);
  if (relative.empty()) return false;
  return *relative.begin() != "..";
}

NginxDependencyParser::NginxDependencyParser(std::string root, std::vector<std::string> linkFolders)
    : root_(cleanPath(root)) {
  // Folders that resolve are stored resolved so they compare against realpath results in
  // confinedPath.
  for (const auto& folder : linkFolders) {
    auto resolved = resolvedPath(cleanPath(folder));
    linkFolders_.push_back(resolved ? *resolved : cleanPath(folder));
  }
}

Result<std::string> NginxDependencyParser::confinedPath(const std::string& path) const {
  auto resolved = resolvedPath(cleanPath(path));
  if (!resolved) return std::unexpected(resolved.error());
  // The path is fully resolved, so a link inside the root whose target lies elsewhere is refused
  // unless that target is in a link folder.
  bool inside = pathWithin(root_, *resolved);
  for (const auto& folder : linkFolders_) inside = inside || pathWithin(folder, *resolved);
  if (!inside) return fail(ErrorKind::kRefused, "symlink outside root");
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return failErrno("stat " + *resolved, errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalid, "not a regular file");
  return *resolved;
}

Result<bool> NginxDependencyParser::parse(const std::string& path, int depth) {
  if (depth > kNginxMaxIncludeDepth) return fail(ErrorKind::kTooLarge, "include depth exceeded");
  auto file = confinedPath(path);
  if (!file) return std::unexpected(file.error());
  // A file already read returns the current result without being counted again, which also ends
  // include cycles.
  if (read_.contains(*file)) return found_;
  // filesRead_ therefore never exceeds kNginxMaxFiles, so the subtraction in parseInclude cannot
  // wrap.
  if (filesRead_ >= kNginxMaxFiles) return fail(ErrorKind::kTooLarge, "file count exceeded");
  read_.insert(*file);
  ++filesRead_;

  auto text = readBounded(*file, kNginxMaxFileBytes);
  if (!text) return std::unexpected(text.error());
  totalBytes_ += text->size();
  if (totalBytes_ > kNginxMaxTotalBytes) {
    return fail(ErrorKind::kTooLarge, "total read limit exceeded");
  }
  // Only the main file marks the source accessible, and only after it was read within both byte
  // limits.
  if (depth == 0) accessible_ = true;

  auto tokens = tokenizeNginx(*text);
  if (!tokens) return std::unexpected(tokens.error());
  totalTokens_ += tokens->size();
  if (totalTokens_ > kNginxMaxTokens) return fail(ErrorKind::kTooLarge, "token limit exceeded");

  const std::vector<std::string>& t = *tokens;
  size_t i = 0;
  while (i < t.size()) {
    if (isTerminator(t[i])) {
      ++i;
      continue;
    }
    std::string name = toLowerAscii(t[i]);
    size_t end = i + 1;
    while (end < t.size() && !isTerminator(t[end])) ++end;
    if (end == t.size()) return fail(ErrorKind::kInvalid, "unterminated directive");
    // Blocks are walked into like any other token run: only two directives matter.
    bool single = end == i + 2 && t[end] == ";";
    if (single && name == "fastcgi_pass") {
      if (explicitPHPFPMTarget(t[i + 1])) found_ = true;
    } else if (single && name == "include") {
      if (auto st = parseInclude(t[i + 1], depth + 1); !st) return std::unexpected(st.error());
    }
    i = end + 1;
  }
  return found_;
}

Status NginxDependencyParser::parseInclude(const std::string& argument, int depth) {
  // The view's four characters include the NUL, which a plain literal would drop; variables and
  // braces are refused, not expanded.
  if (argument.empty() || argument.size() > kNginxMaxArgumentBytes ||
      argument.find_first_of(std::string_view("${}\0", 4)) != std::string::npos) {
    return fail(ErrorKind::kInvalid, "unsupported include");
  }
  // Relative arguments join the resolved configuration folder, and containment is checked on the
  // pattern before glob reads the filesystem.
  std::string joined = argument.front() == '/' ? argument : root_ + "/" + argument;
  std::string pattern = cleanPath(joined);
  if (!pathWithin(root_, pattern)) return fail(ErrorKind::kRefused, "include outside root");
  auto matches = expandPattern(pattern);
  if (!matches) return std::unexpected(matches.error());
  // A literal path that matches nothing is an error, while a wildcard that matches nothing
  // includes nothing.
  if (matches->empty() && !hasWildcard(pattern)) {
    return fail(ErrorKind::kNotFound, "missing include");
  }
  // All matches must fit the remaining file budget before any is read: with 60 files read, a
  // pattern matching 5 is refused.
  if (matches->size() > kNginxMaxFiles - filesRead_) {
    return fail(ErrorKind::kTooLarge, "include count exceeded");
  }
  for (const auto& match : *matches) {
    auto found = parse(match, depth);
    if (!found) return std::unexpected(found.error());
  }
  return ok();
}

DependencyReceipt collectNginxDependencyReceipt(const std::vector<std::string>& candidates,
                                                bool nginxAvailable,
                                                const std::vector<std::string>& linkFolders) {
  DependencyReceipt receipt;
  receipt.schema = 1;
  receipt.source = "nginx";
  receipt.available = nginxAvailable;
  for (const auto& raw : candidates) {
    std::error_code error;
    // A relative candidate is made absolute against the current directory; an empty or failed one
    // is skipped.
    fs::path absolute = raw.empty() ? fs::path() : fs::absolute(fs::path(raw), error);
    if (absolute.empty() || error) continue;
    std::string candidate = cleanPath(absolute.string());
    struct stat st {};
    // lstat does not follow a link at the candidate itself; confinedPath later resolves it, and it
    // must land in its folder or a link folder.
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Only a missing path moves on to the next candidate; any other lstat error, like a
      // directory below, gives available but not accessible.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      receipt.available = true;
      return receipt;
    }
    receipt.available = true;
    if (S_ISDIR(st.st_mode)) return receipt;

    std::string folder = cleanPath(fs::path(candidate).parent_path().string());
    auto resolved = resolvedPath(folder);
    NginxDependencyParser parser(resolved ? *resolved : folder, linkFolders);
    auto found = parser.parse(candidate, 0);
    receipt.accessible = parser.accessible();
    // Any failure in the include tree, even after the main file was read, leaves complete false
    // and reports no relationship.
    receipt.complete = receipt.accessible && found.has_value();
    if (receipt.complete && *found) {
      receipt.relationships.push_back(
          {.dependent = "nginx", .dependency = "php-fpm", .kind = "fastcgi"});
    }
    return receipt;
  }
  return receipt;
}

}  // namespace qv::dependencies
