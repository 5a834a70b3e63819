// The progress display, run under a real pseudo-terminal (script(1)): it appears while a long
// database is read, and what stays on the screen at the end is exactly the log lines. It is
// off with --no-progress and whenever standard error is not a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// Enough rows that reading them takes longer than one update interval.
constexpr int LONG_RUN_TRANSFERS = 10000;

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs the tool with its standard error on a pseudo-terminal; `out` holds what the terminal
// received.
RunResult run_in_terminal(const Workspace& space, const std::vector<std::string>& options) {
    std::string command = shell_quote(space.tool().string());
    for (const std::string& option : options)
        command += " " + shell_quote(option);
    command += " " + shell_quote(space.source().string());
    return run_program("/usr/bin/script", {"-qfec", command, "/dev/null"});
}

// The lines a terminal shows after receiving `bytes`: carriage return goes to the start of
// the line, ESC [ K clears to its end, a line feed starts a new line.
std::vector<std::string> screen_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
            column = 0;
        } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST(Progress, AppearsOnATerminalAndLeavesOnlyTheLogLines) {
    Workspace space;
    make_many_transfers_db(space.source() / "data.db", LONG_RUN_TRANSFERS);
    const RunResult result = run_in_terminal(space, {});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("data.db: transfers "), std::string::npos) << "no progress was shown";
    EXPECT_NE(result.out.find(" rows/s"), std::string::npos);
    const auto screen = screen_lines(result.out);
    const auto logged = lines_of(space.log());
    EXPECT_EQ(screen, logged) << "the terminal must end up holding exactly the log lines";
    EXPECT_EQ(space.log().find('\r'), std::string::npos);
    EXPECT_EQ(space.log().find("rows/s"), std::string::npos);
}

TEST(Progress, OffWithNoProgressAndWithoutATerminal) {
    Workspace space;
    make_many_transfers_db(space.source() / "data.db", LONG_RUN_TRANSFERS);
    const RunResult refused = run_in_terminal(space, {"--no-progress"});
    ASSERT_EQ(refused.status, 0) << refused.out;
    EXPECT_EQ(refused.out.find("rows/s"), std::string::npos);
    EXPECT_EQ(refused.out.find('\x1b'), std::string::npos);

    const RunResult piped = space.run();
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(piped.err.find("rows/s"), std::string::npos);
}

}  // namespace
}  // namespace testing_support
