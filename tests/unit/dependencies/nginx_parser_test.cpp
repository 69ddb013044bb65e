// The nginx configuration reader over small trees in a temporary folder, and
// over the machine's own /etc/nginx.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dependencies/nginx_dependencies.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv::dependencies {
namespace {

using qv::testing::TempDir;

// fastcgi_pass directive aimed at a php-fpm Unix socket. A case whose parse reaches it, with
// nothing else failing, expects exactly one nginx to php-fpm fastcgi relationship.
constexpr std::string_view kFpm = "fastcgi_pass unix:/run/php/php8.3-fpm.sock;\n";

// One tree of files and symlinks, written under a fresh temporary folder, together with the
// receipt flags its parse must give. The name also becomes the gtest case name.
struct TreeCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // below the temp folder
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, both below it
  // Expected receipt.complete. It is false whenever the parse stops on a size or count limit, a
  // bad or outside include, a link leaving root, or a tokenizer error.
  bool complete;
  // Whether exactly one php-fpm relationship is expected. When false, the relationship list must
  // be empty.
  bool fpm;
};

// Concatenates times copies of line to build files of a chosen size; for example, 5000 copies of
// the 102-byte comment line make 510,000 bytes.
std::string repeated(std::string_view line, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += line;
  return out;
}

// Builds a chain: nginx.conf includes l1.conf, each li.conf includes the next, and only the last
// file holds kFpm. The target is therefore found only if every level is followed;
// nestedIncludes(8) ends in l8.conf at include depth 8.
std::vector<std::pair<std::string, std::string>> nestedIncludes(int levels) {
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("root/nginx.conf", "include l1.conf;\n");
  for (int i = 1; i <= levels; ++i) {
    std::string body = i == levels ? std::string(kFpm)
                                   : "include l" + std::to_string(i + 1) + ".conf;\n";
    files.emplace_back("root/l" + std::to_string(i) + ".conf", body);
  }
  return files;
}

// Builds nginx.conf with a single wildcard include matching count files, each holding a harmless
// directive, so the count of included files is tested apart from depth.
std::vector<std::pair<std::string, std::string>> manyIncludes(int count) {
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("root/nginx.conf", "include conf.d/*.conf;\n");
  for (int i = 0; i < count; ++i) {
    char name[32];
    // The two-digit zero padding gives f00 to f63, and the 32-byte buffer is far longer than any
    // such name.
    std::snprintf(name, sizeof name, "root/conf.d/f%02d.conf", i);
    files.emplace_back(name, "worker_processes 1;\n");
  }
  return files;
}

// IncludeOutsideRoot and LinkLeavingRoot put kFpm under other/, beside root rather than in it, so
// following them would also turn fpm on, which both cases forbid. In EscapedSpaceJoinsDirective
// the backslash joins name and target into one token, leaving no fastcgi_pass directive. In
// TargetInComment the directive sits after '#'. UnderscoreName shows upper-case directive names
// still match.
std::vector<TreeCase> treeCases() {
  std::string line(99, 'x');
  line = "# " + line + "\n";  // 102 bytes of comment
  return {
      {"FpmSocket", {{"root/nginx.conf", std::string(kFpm)}}, {}, true, true},
      {"PlainAddress", {{"root/nginx.conf", "fastcgi_pass 127.0.0.1:9000;\n"}}, {}, true, false},
      {"UnderscoreName", {{"root/nginx.conf", "FASTCGI_PASS php_fpm:9000;\n"}}, {}, true, true},
      {"Variable", {{"root/nginx.conf", "fastcgi_pass $php_fpm_upstream;\n"}}, {}, true, false},
      {"TwoArguments", {{"root/nginx.conf", "fastcgi_pass unix:/run/php/php-fpm.sock x;\n"}},
       {}, true, false},
      {"InsideBlocks",
       {{"root/nginx.conf",
         "http { server { location ~ \\.php$ {\n  fastcgi_pass unix:/run/php/php8.2-fpm.sock;\n"
         "} } }\n"}},
       {}, true, true},
      {"EmptyPatternIsFine", {{"root/nginx.conf", "include conf.d/*.conf;\n"}}, {}, true, false},
      {"MissingPlainInclude", {{"root/nginx.conf", "include missing.conf;\n"}}, {}, false, false},
      {"IncludeOutsideRoot",
       {{"root/nginx.conf", "include ../other/x.conf;\n"}, {"other/x.conf", std::string(kFpm)}},
       {}, false, false},
      {"AbsoluteIncludeOutsideRoot",
       {{"root/nginx.conf", "include /etc/nginx/mime.types;\n"}}, {}, false, false},
      {"LinkLeavingRoot",
       {{"root/nginx.conf", "include conf.d/*.conf;\n"}, {"other/x.conf", std::string(kFpm)}},
       {{"root/conf.d/evil.conf", "other/x.conf"}}, false, false},
      {"LinkIntoModuleFolder",
       {{"root/nginx.conf", "include modules-enabled/*.conf;\n"},
        {"modules/mod-echo.conf", "load_module modules/ngx_http_echo_module.so;\n" +
                                      std::string(kFpm)}},
       {{"root/modules-enabled/50-mod-echo.conf", "modules/mod-echo.conf"}}, true, true},
      {"IncludeOfModuleFolderItself",
       {{"root/nginx.conf", "include ../modules/*.conf;\n"}, {"modules/m.conf", "x y;\n"}},
       {}, false, false},
      {"LinkInsideRoot",
       {{"root/nginx.conf", "include sites-enabled/*;\n"},
        {"root/sites-available/default", std::string(kFpm)}},
       {{"root/sites-enabled/default", "root/sites-available/default"}}, true, true},
      {"SelfInclude", {{"root/nginx.conf", "include nginx.conf;\n" + std::string(kFpm)}}, {},
       true, true},
      {"EightLevels", nestedIncludes(8), {}, true, true},
      {"NineLevels", nestedIncludes(9), {}, false, false},
      {"SixtyThreeIncludes", manyIncludes(63), {}, true, false},
      {"SixtyFourIncludes", manyIncludes(64), {}, false, false},
      {"FileOverLimit",
       {{"root/nginx.conf", "include big.conf;\n"},
        {"root/big.conf", repeated(line, 600'000 / line.size())}},
       {}, false, false},
      {"TotalOverLimit",
       {{"root/nginx.conf", "include conf.d/*.conf;\n"},
        {"root/conf.d/a.conf", repeated(line, 5000)},
        {"root/conf.d/b.conf", repeated(line, 5000)},
        {"root/conf.d/c.conf", repeated(line, 5000)},
        {"root/conf.d/d.conf", repeated(line, 5000)},
        {"root/conf.d/e.conf", repeated(line, 5000)}},
       {}, false, false},
      {"NoFinalSemicolon", {{"root/nginx.conf", std::string(kFpm) + "worker_processes 1"}}, {},
       false, false},
      {"UnterminatedQuote", {{"root/nginx.conf", std::string(kFpm) + "set $x \"a;\n"}}, {},
       false, false},
      {"NulByte", {{"root/nginx.conf", std::string(kFpm) + std::string("x\0y;\n", 5)}}, {},
       false, false},
      {"VariableInclude", {{"root/nginx.conf", "include $prefix.conf;\n"}}, {}, false, false},
      {"FolderInclude", {{"root/nginx.conf", "include conf.d;\n"}, {"root/conf.d/a.conf", ""}},
       {}, false, false},
      // Tokenizer traps.
      {"TargetInComment",
       {{"root/nginx.conf", "# fastcgi_pass unix:/run/php/php8.2-fpm.sock;\nuser nginx;\n"}}, {},
       true, false},
      {"HashInsideQuotes",
       {{"root/nginx.conf",
         "set $x \"a # b\"; fastcgi_pass unix:/run/php/php8.2-fpm.sock;\n"}},
       {}, true, true},
      {"HashAfterBackslash",
       {{"root/nginx.conf", "set $x a\\#b; fastcgi_pass unix:/run/php/php8.2-fpm.sock;\n"}}, {},
       true, true},
      {"EscapedSpaceJoinsDirective",
       {{"root/nginx.conf", "fastcgi_pass\\ unix:/run/php/php8.2-fpm.sock;\n"}}, {}, true,
       false},
      {"QuotedTarget", {{"root/nginx.conf", "fastcgi_pass 'unix:/run/php/php8.2-fpm.sock';\n"}},
       {}, true, true},
  };
}

// Parameterised fixture with no state of its own; each TreeCase becomes one test instance.
class NginxTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(NginxTree, GivesTheExpectedReceipt) {
  const TreeCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir.file("root"));
  // The modules folder exists in every case because it is passed below as the module folder, even
  // when no case file lands there.
  std::filesystem::create_directories(dir.file("modules"));
  for (const auto& [name, content] : c.files) dir.write(name, content);
  for (const auto& [link, target] : c.links) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(link)).parent_path());
    // Links get an absolute target inside the temp folder, and symlink does not create the link's
    // parent folder, hence the create_directories first. A failed symlink aborts the case rather
    // than parsing a tree without its link.
    ASSERT_EQ(::symlink(dir.file(target).c_str(), dir.file(link).c_str()), 0);
  }
  // The false flag says there is no nginx executable, so available must come from the main file
  // alone. The modules folder is the one outside place links may lead: LinkIntoModuleFolder
  // passes, but including ../modules directly fails.
  DependencyReceipt receipt =
      collectNginxDependencyReceipt({dir.file("root/nginx.conf")}, false, {dir.file("modules")});
  EXPECT_EQ(receipt.source, "nginx");
  EXPECT_EQ(receipt.schema, 1);
  // Every tree has a readable main file, so available and accessible hold even for incomplete
  // parses; only complete and the relationships vary.
  EXPECT_TRUE(receipt.available);
  EXPECT_TRUE(receipt.accessible);
  EXPECT_EQ(receipt.complete, c.complete);
  if (c.fpm) {
    ASSERT_EQ(receipt.relationships.size(), 1u);
    EXPECT_EQ(receipt.relationships[0].dependent, "nginx");
    EXPECT_EQ(receipt.relationships[0].dependency, "php-fpm");
    EXPECT_EQ(receipt.relationships[0].kind, "fastcgi");
  } else {
    EXPECT_TRUE(receipt.relationships.empty());
  }
}

// The lambda names each instance after TreeCase::name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NginxTree, ::testing::ValuesIn(treeCases()),
                         [](const auto& info) { return info.param.name; });

// a/nginx.conf is never written, so the first candidate is missing and b's file supplies the
// single relationship.
TEST(NginxCandidates, FirstExistingCandidateIsReadAndMissingOnesAreSkipped) {
  TempDir dir;
  dir.write("b/nginx.conf", std::string(kFpm));
  DependencyReceipt r = collectNginxDependencyReceipt(
      {dir.file("a/nginx.conf"), dir.file("b/nginx.conf")}, false, {});
  EXPECT_TRUE(r.available && r.accessible && r.complete);
  EXPECT_EQ(r.relationships.size(), 1u);

  // With the executable flag true but no configuration file, available is true and nothing was
  // read.
  DependencyReceipt none = collectNginxDependencyReceipt({dir.file("a/nginx.conf")}, true, {});
  EXPECT_TRUE(none.available);  // only the executable's presence
  EXPECT_FALSE(none.accessible || none.complete);
  DependencyReceipt neither = collectNginxDependencyReceipt({dir.file("a/nginx.conf")}, false, {});
  EXPECT_FALSE(neither.available || neither.accessible || neither.complete);

  // A folder as the candidate exists, so it counts as available even without the executable, but
  // it is not read as a configuration.
  DependencyReceipt folder = collectNginxDependencyReceipt({dir.file("b")}, false, {});
  EXPECT_TRUE(folder.available);
  EXPECT_FALSE(folder.accessible || folder.complete);
}

// This changes the process environment, and the last unsetenv keeps the setting from leaking into
// later tests. An empty value behaves as if unset.
TEST(NginxCandidates, SettingReplacesTheListWithItsOnePath) {
  const std::vector<std::string> standard = {"/etc/nginx/nginx.conf",
                                             "/usr/local/nginx/conf/nginx.conf"};
  ::unsetenv("QVWARDEN_NGINX_CONF");
  EXPECT_EQ(nginxConfigCandidates(), standard);
  ::setenv("QVWARDEN_NGINX_CONF", "", 1);
  EXPECT_EQ(nginxConfigCandidates(), standard);
  ::setenv("QVWARDEN_NGINX_CONF", "/srv/web/nginx.conf", 1);
  EXPECT_EQ(nginxConfigCandidates(), std::vector<std::string>{"/srv/web/nginx.conf"});
  ::unsetenv("QVWARDEN_NGINX_CONF");
}

TEST(NginxCandidates, UnreadableMainFileIsAvailableButNotAccessible) {
  TempDir dir;
  std::string main = dir.write("nginx.conf", std::string(kFpm));
  // The file is replaced by a FIFO under the same name, so the path exists but is not a regular
  // file.
  ASSERT_EQ(::unlink(main.c_str()), 0);
  ASSERT_EQ(::mkfifo(main.c_str(), 0600), 0);  // not a regular file
  DependencyReceipt r = collectNginxDependencyReceipt({main}, false, {});
  EXPECT_TRUE(r.available);
  EXPECT_FALSE(r.accessible || r.complete);
}

// The parser gets the root folder and no module folders, and parse's second argument is the
// starting include depth. At depth 9, nginx.conf fails with the depth message, not the
// outside-root one. accessible stays true after all three failures.
TEST(NginxParser, ReportsWhyAParseStopped) {
  TempDir dir;
  dir.write("root/nginx.conf", "include ../x.conf;\n");
  dir.write("root/deep.conf", "include missing.conf;\n");
  NginxDependencyParser parser(dir.file("root"), {});
  auto outside = parser.parse(dir.file("root/nginx.conf"), 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "include outside root");
  auto missing = parser.parse(dir.file("root/deep.conf"), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing include");
  auto deep = parser.parse(dir.file("root/nginx.conf"), 9);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "include depth exceeded");
  EXPECT_TRUE(parser.accessible());
}

TEST(NginxRealTree, InstalledDebianConfigurationIsAccessibleAndComplete) {
  // Reads the host's real configuration and skips via QV_MISSING_PREREQUISITE when the file is not
  // readable.
  if (::access("/etc/nginx/nginx.conf", R_OK) != 0) QV_MISSING_PREREQUISITE("no /etc/nginx/nginx.conf: nginx is not installed");
  DependencyReceipt r =
      collectNginxDependencyReceipt({"/etc/nginx/nginx.conf"}, nginxBinaryAvailable());
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.accessible);
  EXPECT_TRUE(r.complete);
}

struct TokenCase {
  std::string name;
  std::string input;
  std::vector<std::string> tokens;
  std::string error;  // empty: tokens expected
};

class NginxTokens : public ::testing::TestWithParam<TokenCase> {};

// Errors are compared by exact message text. On an unexpected failure, the streamed message shows
// the tokenizer's reason.
TEST_P(NginxTokens, SplitAsNginxDoes) {
  const TokenCase& c = GetParam();
  auto tokens = tokenizeNginx(c.input);
  if (c.error.empty()) {
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
    EXPECT_EQ(*tokens, c.tokens);
  } else {
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().message, c.error);
  }
}

// QuotesJoin turns a"b c"'d;e' into "ab cd;e": quotes join adjacent text and hide separators. ';',
// '{' and '}' are tokens of their own even without spaces. Empty quotes produce nothing. A token
// may hold 8192 bytes but not 8193. Each "; " gives one ';' token, 200,001 in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, NginxTokens,
    ::testing::ValuesIn(std::vector<TokenCase>{
        {"Plain", "a b;c{d}", {"a", "b", ";", "c", "{", "d", "}"}, ""},
        {"Whitespace", "\ta\r\nb  ", {"a", "b"}, ""},
        {"CommentEndsToken", "ab#c;\nd;", {"ab", "d", ";"}, ""},
        {"CommentAtEnd", "a # no line feed", {"a"}, ""},
        {"QuotesJoin", "a\"b c\"'d;e' f", {"ab cd;e", "f"}, ""},
        {"OtherQuoteInside", "\"it's\"", {"it's"}, ""},
        {"BackslashOutside", "a\\;b\\ c", {"a;b c"}, ""},
        {"BackslashInsideQuotes", "\"a\\\"b\"", {"a\"b"}, ""},
        {"EmptyQuotesDropped", "a \"\" ;", {"a", ";"}, ""},
        {"NulInsideQuotesKept", std::string("\"a\0b\"", 5), {std::string("a\0b", 3)}, ""},
        {"NulOutside", std::string("a\0b", 3), {}, "nul byte"},
        {"OpenQuote", "a \"b", {}, "unterminated escape or quote"},
        {"PendingEscape", "a \\", {}, "unterminated escape or quote"},
        {"LongToken", std::string(8193, 'a'), {}, "token limit exceeded"},
        {"LongestToken", std::string(8192, 'a'), {std::string(8192, 'a')}, ""},
        {"TooManyTokens", repeated("; ", 200'001), {}, "token limit exceeded"},
    }),
    [](const auto& info) { return info.param.name; });

// Accepted targets name php and fpm in either order, in any case, joined by '-', '_', '.', a
// backslash or a version such as 8.2. An attached ';', a '$' variable, a space, a newline or a
// plain address is refused.
TEST(NginxTargets, ExplicitPhpFpmTargetsOnly) {
  struct Case {
    std::string text;
    bool target;
  };
  // The "unix:/" prefix is 6 bytes and "php-fpm.sock" is 12, so 18 bytes are fixed. Adding 494
  // 'a's makes exactly 512 bytes, which is accepted; one byte more is refused.
  std::vector<Case> cases = {
      {"unix:/run/php/php8.2-fpm.sock", true},
      {"unix:/run/php/php-fpm.sock", true},
      {"php_fpm:9000", true},
      {"PHP.FPM:9000", true},
      {"unix:C:\\php\\fpm.sock", true},
      {"fpm-php:9000", true},
      {"127.0.0.1:9000", false},
      {"unix:/run/php/php-fpm.sock;", false},
      {"$php_fpm", false},
      {"php fpm", false},
      {"php-fpm\n", false},
      {"unix:/" + std::string(513 - 18, 'a') + "php-fpm.sock", false},  // 513 bytes
      {"unix:/" + std::string(512 - 18, 'a') + "php-fpm.sock", true},
  };
  for (const auto& c : cases) {
    // The size is streamed first so a failing length case shows how long its text was.
    EXPECT_EQ(explicitPHPFPMTarget(c.text), c.target) << c.text.size() << " " << c.text;
  }
}

// The path is cleaned before comparing: /etc/nginx/./conf.d/../x.conf becomes /etc/nginx/x.conf.
// Comparison is by whole components, so /etc/nginx-other is outside while "..x" is an ordinary
// name. The root itself counts as within, a trailing slash on root is ignored, and relative paths
// are refused.
TEST(NginxPaths, WithinIsLexicalAfterCleaning) {
  struct Case {
    std::string root, path;
    bool within;
  };
  std::vector<Case> cases = {
      {"/etc/nginx", "/etc/nginx/nginx.conf", true},
      {"/etc/nginx", "/etc/nginx", true},
      {"/etc/nginx/", "/etc/nginx/./conf.d/../x.conf", true},
      {"/etc/nginx", "/etc/nginx/../passwd", false},
      {"/etc/nginx", "/etc/nginx-other/x.conf", false},
      {"/etc/nginx", "/etc/nginx/..x/y.conf", true},
      {"/etc/nginx", "relative/x.conf", false},
      {"/etc/nginx", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithin(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace qv::dependencies
