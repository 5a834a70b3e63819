#include <gtest/gtest.h>

#include <algorithm>

// Windows toolchains define this; the header must compile with it and leave it as it was.
#define WIN32 1
#include "constants.hpp"
static_assert(WIN32 == 1, "constants.hpp must restore the platform macro");
#undef WIN32

namespace sanitize::constants {
namespace {

TEST(Constants, EmailPatternText) {
    // Stored values are matched against this exact text; a stray escape changes what passes.
    EXPECT_EQ(RegexPatters::EMAIL, "^[\\w\\-\\.]+@([\\w\\-]+\\.)+[\\w\\-]{2,4}$");
}

TEST(Constants, IntegerSettings) {
    EXPECT_EQ(DEFAULT_SMTP_PORT, 587);
    EXPECT_EQ(PROXY_SOCKS_SERVER_PORT, 1080);
    EXPECT_EQ(PROXY_BIND_PORT, 3328);
}

TEST(Constants, LdapUserNameHasOneBackslash) {
    EXPECT_EQ(SANITIZED_LDAP_USERNAME.size(), 15U);
    EXPECT_EQ(std::count(SANITIZED_LDAP_USERNAME.begin(), SANITIZED_LDAP_USERNAME.end(), '\\'), 1);
    EXPECT_EQ(SANITIZED_LDAP_USERNAME.substr(0, 10), "ACESOOEYLN");
}

TEST(Constants, Win32MemberSurvivesAPlatformMacro) {
    EXPECT_EQ(AgentOS::WIN32, "win32");
}

}  // namespace
}  // namespace sanitize::constants
