// The words of the command line on each system: the exit statuses of --help and the line of an
// interrupted run (Windows names its console events; Wine sends none, so they are tested here),
// and path arguments as cmd hands them over.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sanitize_databases.hpp"

namespace sanitize {
namespace {

TEST(CommandLineWords, TheInterruptLineNamesTheSignalOrTheConsoleEvent) {
    const struct {
        const char* name;
        int number;
        bool windows;
        bool drafting;
        const char* line;
    } cases[] = {
        {"SIGINT", 2, false, false,
         "Interrupted: SIGINT (signal 2) received; no unfinished copy is left, finished copies stay"},
        {"SIGHUP", 1, false, true, "Interrupted: SIGHUP (signal 1) received; no draft was written"},
        {"SIGINT", 2, true, false,
         "Interrupted by Ctrl-C (exit status 130); no unfinished copy is left, finished copies stay"},
        {"SIGTERM", 15, true, false,
         "Interrupted by Ctrl-Break (exit status 143); no unfinished copy is left, finished copies stay"},
        {"SIGHUP", 1, true, true, "Interrupted by closing the console (exit status 129); no draft was written"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interrupt_line(c.name, c.number, c.windows, c.drafting), c.line);
    }
}

TEST(CommandLineWords, HelpNamesTheInterruptionsAsTheSystemDoes) {
    const std::string posix = exit_status_text(false);
    const std::string windows = exit_status_text(true);
    EXPECT_NE(posix.find("130, 143, 129   interrupted by SIGINT, SIGTERM or SIGHUP"), std::string::npos) << posix;
    EXPECT_NE(windows.find("130, 143, 129   interrupted by Ctrl-C, Ctrl-Break or closing the console"),
              std::string::npos)
        << windows;
    EXPECT_EQ(windows.find("SIG"), std::string::npos) << windows;
    // Everything else is the same on both systems.
    EXPECT_EQ(posix.substr(0, posix.find("130")), windows.substr(0, windows.find("130")));
}

TEST(CommandLineWords, PathArgumentsAsCmdHandsThemOver) {
    const struct {
        const char* argument;
        bool windows;
        const char* path;
        bool refused;
    } cases[] = {
        // -o "C:\out t\" reaches the tool as C:\out t" (the backslash took the quote).
        {"C:\\out t\"", true, "C:\\out t", false},
        {"C:\\data\"\"", true, "C:\\data", false},
        {"C:\\plain", true, "C:\\plain", false},
        // -o "C:\out r\" "C:\a b": the quote swallowed the next argument.
        {"C:\\out r\" C:\\a", true, "C:\\out r\" C:\\a", true},
        // Elsewhere a quote is a character of a name like any other.
        {"/srv/a\"b\"", false, "/srv/a\"b\"", false},
    };
    for (const auto& c : cases) {
        std::string path = c.argument;
        const std::optional<std::string> problem = path_argument(path, "--output-dir", c.windows);
        EXPECT_EQ(path, c.path) << c.argument;
        EXPECT_EQ(problem.has_value(), c.refused) << c.argument;
        if (problem) {
            EXPECT_EQ(problem->rfind("--output-dir 'C:\\out r\" C:\\a' holds a '\"'", 0), 0u) << *problem;
        }
    }
}

}  // namespace
}  // namespace sanitize
