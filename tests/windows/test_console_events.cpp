// A run stopped from the console: Ctrl-Break sent to the tool's own process group ends it
// with the status of SIGTERM and leaves no work file, as a signal does on Linux. Ctrl-C and
// closing the console go through the same handler; Ctrl-C cannot be sent to a group of its
// own, and closing a console cannot be done to a child alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/system_windows.hpp"

namespace {

using namespace testing_support;

// So many transfers that the run is still at work when the event comes.
constexpr int STOPPED_RUN_TRANSFERS = 100000;

TEST(WindowsConsoleEvents, CtrlBreakRemovesTheWorkFileAndExitsWith143) {
    // The event goes to processes that share the sender's console: started without one (a
    // test runner, a service), the test makes one for itself and the tool inherits it.
    if (GetConsoleWindow() == nullptr) {
        AllocConsole();
    }
    Workspace space;
    make_many_transfers_db(space.source() / "data.db", STOPPED_RUN_TRANSFERS);
    StartedProgram tool(space.tool(), {space.source().string()});
    const fs::path work = space.output() / ("data.sanitized0.db.incomplete-" + std::to_string(tool.pid()));
    ASSERT_TRUE(wait_until([&] { return fs::exists(work); })) << "the run never made its work file";
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(tool.pid()))) {
        const DWORD error = GetLastError();
        GTEST_SKIP() << "the system refuses to send a console event here (error " << error << ")"
                     << (under_wine() ? ": Wine sends none from a console that was not started in a terminal" : "");
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(tool.pid()));
    const bool ended = process != nullptr && WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
    if (process != nullptr) {
        CloseHandle(process);
    }
    if (!ended && under_wine()) {
        GTEST_SKIP() << "Wine accepted the Ctrl-Break event but did not deliver it to the tool's process group";
    }
    ASSERT_TRUE(ended) << "the tool did not end on Ctrl-Break";
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 143) << result.err;
    const auto others = other_lines(result.err);
    ASSERT_EQ(others.size(), 1U) << result.err;
    EXPECT_EQ(others[0],
              "Interrupted by Ctrl-Break (exit status 143); no unfinished copy is left, finished copies stay");
    EXPECT_EQ(entries_containing(space.output(), ""), std::vector<std::string>{"output.log"})
        << "the work file or one of its side files remains";
}

}  // namespace
