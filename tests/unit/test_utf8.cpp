// UTF-8 checks that guard every text cell, and the upper-casing of folder-id keys.
#include <gtest/gtest.h>

#include <regex>

#include "support/log.hpp"
#include "support/utf8.hpp"

namespace utf8 = sanitize::utf8;

namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},           // é
        {"\xE2\x82\xAC", true},       // €
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC3", false},              // cut short
        {"abc\x80", false},           // a lone continuation byte
        {"\xFF", false},
        {"0123456789abcdef\xC3\x28", false},  // after the eight-byte fast path
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.bytes;
    }
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
    EXPECT_EQ(utf8::prefix_chars("abc", 40), "abc");
    EXPECT_EQ(utf8::prefix_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(utf8::prefix_chars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
}

TEST(Utf8, UpperCaseTakesTheFullUnicodeForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"abcdef0123", "ABCDEF0123"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
        {"stra\xC3\x9F"
         "e",
         "STRASSE"},               // ß becomes two letters
        {"\xEF\xAC\x81x", "FIX"},  // the fi ligature
        {"\xD0\xB6", "\xD0\x96"},  // Cyrillic zhe
        {"already UPPER 42", "ALREADY UPPER 42"},
        // One letter, several upper-case letters (full case mapping).
        {"\xC5\x89", "\xCA\xBCN"},                     // ŉ becomes ʼN
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},      // ΐ becomes Ϊ́
        {"\xD6\x87", "\xD4\xB5\xD5\x92"},              // և becomes ԵՒ
        {"\xE1\xBA\x96", "H\xCC\xB1"},                 // ẖ becomes H̱
        {"\xC7\xB0", "J\xCC\x8C"},                     // ǰ becomes J̌
        {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99"},          // ᾳ becomes ΑΙ, not its title case ᾼ
        {"a\xF0\x90\x90\xA8z", "A\xF0\x90\x90\x80Z"},  // Deseret, beyond U+FFFF
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(utf8::to_upper(input), expected) << input;
    }
}

TEST(LogLine, HasTheFixedLayout) {
    const std::regex layout(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] (INFO|WARNING) \[[A-Za-z]+\] .*\n)");
    const std::string info = sanitize::log::format_line(sanitize::log::Level::Info, "Sanitizer", "Processing 'x'...");
    const std::string warning = sanitize::log::format_line(sanitize::log::Level::Warning, "Table", "careful");
    EXPECT_TRUE(std::regex_match(info, layout)) << info;
    EXPECT_TRUE(std::regex_match(warning, layout)) << warning;
    EXPECT_NE(info.find("] INFO [Sanitizer] Processing 'x'...\n"), std::string::npos) << info;
    EXPECT_NE(warning.find("] WARNING [Table] careful\n"), std::string::npos) << warning;
}

}  // namespace
