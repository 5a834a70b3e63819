// Log lines: control characters in a message are escaped, so one event is one line, and text
// without them is written byte for byte as it came.
#include <gtest/gtest.h>

#include <string>

#include "support/log.hpp"

namespace sanitize::log {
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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_control_characters(c.text), c.expected) << c.text;
    }
}

TEST(EscapeControlCharacters, ALogLineIsOneLineWhateverTheMessage) {
    const std::string line = format_line(Level::Warning, "Table", "Unknown table 'a\nb\r\x1b'");
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_NE(line.find("] WARNING [Table] Unknown table 'a\\nb\\r\\x1b'\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace sanitize::log
