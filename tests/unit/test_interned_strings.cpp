/*
 * Checks that distinct strings are numbered from 0 in order of first insertion, and that a number
 * leads back to its string. One test uses a few edge cases, the other enough keys to force growth
 * and then looks them up after shrink_to_fit.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/interned_strings.hpp"

namespace sanitize {
namespace {

TEST(InternedStrings, EqualStringsShareTheNumberOfTheirFirstInsertion) {
    InternedStrings strings;
    // The explicit length keeps the NUL and "b". Cut at the NUL, this would equal "a", which must
    // get its own number below.
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(strings.intern("B"), 0U);
    EXPECT_EQ(strings.intern(""), 1U);
    EXPECT_EQ(strings.intern(with_nul), 2U);
    EXPECT_EQ(strings.intern("a"), 3U);
    EXPECT_EQ(strings.intern("B"), 0U);
    EXPECT_EQ(strings.intern(""), 1U);
    EXPECT_EQ(strings.intern(std::string("a\0b", 3)), 2U);
    EXPECT_EQ(strings.size(), 4U);
    EXPECT_EQ(strings[0], "B");
    EXPECT_EQ(strings[1], "");
    EXPECT_EQ(strings[2], with_nul);
    EXPECT_EQ(strings.find("a"), 3U);
    EXPECT_EQ(strings.find("b"), std::nullopt);
    EXPECT_EQ(InternedStrings().find("a"), std::nullopt);
}

TEST(InternedStrings, KeepsEveryStringThroughManyGrowths) {
    InternedStrings strings;
    const int count = 100000;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(strings.intern("key-" + std::to_string(i)), static_cast<std::uint32_t>(i));
    }
    strings.shrink_to_fit();
    for (int i = 0; i < count; i += 7) {
        ASSERT_EQ(strings.find("key-" + std::to_string(i)), static_cast<std::uint32_t>(i));
        ASSERT_EQ(strings[static_cast<std::size_t>(i)], "key-" + std::to_string(i));
        // Interning a known key after the shrink must find it, not append it, or the final size
        // would exceed count.
        ASSERT_EQ(strings.intern("key-" + std::to_string(i)), static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(strings.size(), static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace sanitize
