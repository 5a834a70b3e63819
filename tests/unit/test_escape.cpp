// Text from outside made safe for a line: control characters and bytes that are not UTF-8
// are escaped, everything else is kept byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "support/escape.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

TEST(EscapeControlCharacters, EscapesEveryControlCharacterAndNothingElse) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain name", "plain name"},
        {"", ""},
        {"back\\slash and \"quotes\"", "back\\slash and \"quotes\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xC2\x9B"
         "31m",
         "c1 \\x9b31m"},                            // U+009B, a terminal's CSI
        {"next line \xC2\x85", "next line \\x85"},  // U+0085
        {"not c1 \xC2\xA0", "not c1 \xC2\xA0"},     // U+00A0 is a character
        {"\n[2024-01-01 00:00:00,000] INFO [Sanitizer] forged", "\\n[2024-01-01 00:00:00,000] INFO [Sanitizer] forged"},
        // Bytes that are not UTF-8 would make the whole log invalid UTF-8.
        {"folder \xFF name", "folder \\xff name"},
        {"cut \xC3", "cut \\xc3"},
        {"lone tail \x80x", "lone tail \\x80x"},
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
        {"c1 first \xC2", "c1 first \\xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_control_characters(c.text), c.expected) << c.text;
    }
}

TEST(EscapeControlCharacters, EveryByteValueGivesValidUtf8) {
    for (int first = 0; first < 256; ++first) {
        for (int second : {0x00, 0x41, 0x80, 0x9B, 0xBF, 0xC3, 0xFF}) {
            const std::string text{static_cast<char>(first), static_cast<char>(second)};
            const std::string escaped = escape_control_characters(text);
            EXPECT_TRUE(utf8::is_valid(escaped)) << first << " " << second;
            EXPECT_EQ(has_control_characters(text), escaped != text) << first << " " << second;
        }
    }
}

}  // namespace
}  // namespace sanitize
