// Log lines: control characters in a message are escaped, so one event is one line, and text
// without them is written byte for byte as it came.
#include <gtest/gtest.h>

#include <string>

#include "support/log.hpp"

namespace sanitize::log {
namespace {

TEST(EscapeControlCharacters, ALogLineIsOneLineWhateverTheMessage) {
    const std::string line = format_line(Level::Warning, "Table", "Unknown table 'a\nb\r\x1b'");
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_NE(line.find("] WARNING [Table] Unknown table 'a\\nb\\r\\x1b'\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace sanitize::log
