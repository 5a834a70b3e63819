// A crash of the tool (a fault, an abort, an exception nobody catches) leaves no work file
// behind, so no copy full of originals lies in the output folder afterwards, and the process
// still ends as the crash ends it. The crashes are real ones, at named places of a build of
// the tool made for the tests (tests/crash/crash_points.hpp).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// Builds whose sanitizers catch some faults themselves and end the process with their own
// report and status.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// Windows has no signals for faults: a crash ends the process with the exception's code.
#ifdef _WIN32
constexpr bool ENDS_BY_SIGNAL = false;
#else
constexpr bool ENDS_BY_SIGNAL = true;
#endif

struct CrashCase {
    const char* spec;  // SANITIZE_DATABASES_CRASH: "<place>:<kind>"
    int signal;        // the signal that ends the process on POSIX
};

const std::vector<CrashCase> CASES = {
    {"copied:segv", SIGSEGV},
    {"copied:abort", SIGABRT},
    {"copied:thread-segv", SIGSEGV},
    {"compacting:segv", SIGSEGV},
    {"compacting:ill", SIGILL},
    {"compacting:thread-fpe", SIGFPE},
    {"compacting:exception", SIGABRT},
#ifndef _WIN32
    {"copied:bus", SIGBUS},
#endif
};

TEST(Crashes, LeaveNoWorkFileAndEndTheProcessAsTheCrashDoes) {
    for (const CrashCase& c : CASES) {
        SCOPED_TRACE(c.spec);
        TempDir space;
        const fs::path source = space / "source";
        const fs::path output = space / "output";
        fs::create_directories(source);
        make_simple_db(source / "data.db", "SOURCEFOLDERIDOFTHECUSTOMER", "Nightly");
        const std::string before = tree_fingerprint(source);

        RunResult result;
        {
            const ScopedEnvironment crash("SANITIZE_DATABASES_CRASH", c.spec);
            result = run_program(CRASHING_EXECUTABLE, {source.string(), "-o", output.string()});
        }
        EXPECT_NE(result.status, 0) << result.err;
        if (ENDS_BY_SIGNAL && !SANITIZED) {
            EXPECT_EQ(result.signal, c.signal) << "status " << result.status << ": " << result.err;
        }
        EXPECT_EQ(result.err.find("did not crash"), std::string::npos) << result.err;
        // The log and nothing else: no work copy, no compacted file, no side file.
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(output)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{"output.log"});
        EXPECT_EQ(tree_fingerprint(source), before);
    }
}

// The same build without a crash asked for sanitizes as the tool does: the crashes above
// are the crash points' doing.
TEST(Crashes, TheCrashingBuildRunsCleanlyWhenNoCrashIsAskedFor) {
    TempDir space;
    fs::create_directories(space / "source");
    make_simple_db(space / "source" / "data.db", "SOURCEFOLDERIDOFTHECUSTOMER", "Nightly");
    const RunResult result =
        run_program(CRASHING_EXECUTABLE, {(space / "source").string(), "-o", (space / "output").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(space / "output" / "data.sanitized0.db"));
}

}  // namespace
}  // namespace testing_support
