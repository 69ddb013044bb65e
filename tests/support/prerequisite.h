// What a test does when this machine lacks a program or server it runs for
// real: on a developer's machine it skips, saying what is missing; in CI (the
// CI variable set), where scripts/setup.sh installs everything and the
// fixtures start every server, a missing prerequisite is a fault of the run,
// so the test fails with the same message instead of passing unseen.
//
//   if (!std::filesystem::exists("/usr/sbin/nginx")) QV_MISSING_PREREQUISITE("nginx is not installed");
//
// Use it in a test body or SetUp (it returns from the function).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::testing {

inline bool runningInCI() { return std::getenv("CI") != nullptr; }

}  // namespace qv::testing

#define QV_MISSING_PREREQUISITE(reason)                                      \
  do {                                                                       \
    if (::qv::testing::runningInCI()) GTEST_FAIL() << reason << " (in CI)";  \
    GTEST_SKIP() << reason;                                                  \
  } while (0)
