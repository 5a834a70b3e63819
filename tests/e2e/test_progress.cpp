// The progress display, run under a real pseudo-terminal (script(1)): it appears while a long
// database is read, and what stays on the screen at the end is exactly the log lines. It is
// off with --no-progress and whenever standard error is not a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// Enough rows that each step takes several update intervals, also on a fast machine (10 000
// rows took 80 ms there, less than one interval).
constexpr int LONG_RUN_TRANSFERS = 50000;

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

// Why no pseudo-terminal can be had here (a container or chroot without /dev/pts), or ""
// when one can.
std::string why_no_terminal() {
#ifdef _WIN32
    return "the tests watch a POSIX pseudo-terminal, which Windows does not have";
#else
    if (!fs::exists("/usr/bin/script")) return "script(1) is not installed (Debian package bsdutils)";
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return std::string("no pseudo-terminal can be opened: ") + std::strerror(errno);
    std::string why;
    const char* name = nullptr;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || (name = ::ptsname(master)) == nullptr) {
        why = std::string("a pseudo-terminal cannot be set up: ") + std::strerror(errno);
    } else if (const int terminal = ::open(name, O_RDWR | O_NOCTTY); terminal < 0) {
        why = std::string("the terminal side of a pseudo-terminal cannot be opened (") + name +
              "): " + std::strerror(errno);
    } else {
        ::close(terminal);
    }
    ::close(master);
    return why;
#endif
}

// Every test here watches a real terminal, and is skipped, saying why, where there is none.
class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    }
};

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

TEST_F(Progress, AppearsOnATerminalAndLeavesOnlyTheLogLines) {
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

// One frame of the display: its step and how far the step had got (rows, bytes or seconds).
struct Frame {
    std::string step;
    double done = 0;
};

// Every frame the terminal received for `database`, in order.
std::vector<Frame> frames_of(const std::string& bytes, const std::string& database) {
    static const std::regex rows(R"(^(.+?) ([0-9,]+)/[0-9,]+ rows)");
    static const std::regex size(R"(^(.+?) ([0-9.]+) (B|KB|MB|GB|TB)[/,])");
    static const std::regex time(R"(^(.+?), ([0-9]+) s$)");
    std::vector<Frame> frames;
    const std::string erase = "\r\x1b[K";
    const std::string lead = database + ": ";
    for (std::size_t at = bytes.find(erase); at != std::string::npos;) {
        const std::size_t start = at + erase.size();
        const std::size_t next = bytes.find(erase, start);
        std::string text = bytes.substr(start, next == std::string::npos ? std::string::npos : next - start);
        text = text.substr(0, text.find_first_of("\r\n"));
        at = next;
        if (text.rfind(lead, 0) != 0) {
            continue;
        }
        text = text.substr(lead.size());
        std::smatch match;
        Frame frame;
        if (std::regex_search(text, match, rows)) {
            std::string digits = match[2].str();
            digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
            frame = {match[1].str(), std::stod(digits)};
        } else if (std::regex_search(text, match, size)) {
            const std::string units = "B KB MB GB TB";
            frame = {match[1].str(), std::stod(match[2].str()) * std::pow(1024.0, units.find(match[3].str()) / 3)};
        } else if (std::regex_search(text, match, time)) {
            frame = {match[1].str(), std::stod(match[2].str())};
        } else {
            ADD_FAILURE() << "a frame of no known form: " << text;
            continue;
        }
        frames.push_back(frame);
    }
    return frames;
}

// Once a database is on the screen, every later step shows as it begins (compaction, the
// audit, the sync included), and within one step the count never goes backwards, not even in
// a rule that reads its table several times.
TEST_F(Progress, EveryStepShowsAndNoCountGoesBackwards) {
    Workspace space;
    const fs::path database = space.source() / "data.db";
    make_many_transfers_db(database, LONG_RUN_TRANSFERS);
    {
        Sqlite db(database);
        db.exec(
            "CREATE TABLE profiles (id INTEGER PRIMARY KEY, settings TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
            "  INSERT INTO profiles (settings) SELECT printf('{\"settings\": [{\"values\": "
            "{\"custom_tracker\": \"t%d.corp.io:3000;h%d.corp.io\"}}]}', i, i) FROM n;");
    }
    const RunResult result = run_in_terminal(space, {});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(screen_lines(result.out), lines_of(space.log()));

    const std::vector<Frame> frames = frames_of(result.out, "data.db");
    std::map<std::string, double> reached;
    std::vector<std::string> steps;
    for (const Frame& frame : frames) {
        auto [place, fresh] = reached.emplace(frame.step, frame.done);
        if (!fresh) {
            EXPECT_GE(frame.done, place->second) << "the count of '" << frame.step << "' went backwards";
            place->second = std::max(place->second, frame.done);
        }
        if (steps.empty() || steps.back() != frame.step) {
            steps.push_back(frame.step);
        }
    }
    // Each step is one stretch of frames: a step that comes back would start its count anew.
    std::set<std::string> distinct(steps.begin(), steps.end());
    EXPECT_EQ(distinct.size(), steps.size()) << ::testing::PrintToString(steps);
    const auto place_of = [&](const std::string& step) {
        return std::find(steps.begin(), steps.end(), step) - steps.begin();
    };
    ASSERT_LT(place_of("transfers"), static_cast<std::ptrdiff_t>(steps.size())) << ::testing::PrintToString(steps);
    for (const char* later : {"compacting", "audit", "syncing"}) {
        EXPECT_LT(place_of(later), static_cast<std::ptrdiff_t>(steps.size()))
            << later << " was not shown: " << ::testing::PrintToString(steps);
    }
    EXPECT_LT(place_of("transfers"), place_of("compacting"));
    EXPECT_LT(place_of("compacting"), place_of("audit"));
    EXPECT_LT(place_of("audit"), place_of("syncing"));
}

TEST_F(Progress, OffWithNoProgressAndWithoutATerminal) {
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
