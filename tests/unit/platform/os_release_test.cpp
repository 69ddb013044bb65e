// PRETTY_NAME as os-release files write it.
#include "platform/os_release.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(OsRelease, PrettyNameForms) {
  struct Case {
    std::string what, text, name;
  };
  // Values may be double-quoted, single-quoted or bare. A trailing CR is dropped, backslash
  // escapes inside double quotes are undone, and the key must match whole, so a longer key that
  // shares the prefix gives nothing.
  const std::vector<Case> cases = {
      {"double quotes",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"unquoted, CRLF", "ID=x\r\nPRETTY_NAME=Plain\r\n", "Plain"},
      {"shell escapes undone", "PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
      {"prefix of another key is not it", "PRETTY_NAME_EXTRA=\"no\"\n", ""},
      {"absent", "NAME=Debian\n", ""},
      {"no final newline", "PRETTY_NAME=\"Last\"", "Last"},
  };
  for (const auto& tc : cases) {
    // An empty result stands for no PRETTY_NAME line.
    EXPECT_EQ(prettyNameFromOsRelease(tc.text), tc.name) << tc.what;
  }
}

}  // namespace
}  // namespace qv::platform
