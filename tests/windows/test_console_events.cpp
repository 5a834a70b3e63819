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

// Started by a double-click, the tool has a console of its own, which closes with it: it asks
// for a key and waits. Started from a shell (the console shared) or with other input, it ends
// at once; every other test here shows that.
TEST(WindowsConsoleEvents, AToolWithAConsoleOfItsOwnWaitsForAKeyBeforeItCloses) {
    Workspace space;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring line = L"\"" + space.tool().wstring() + L"\" --version";
    if (!CreateProcessW(space.tool().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                        nullptr, &startup, &process)) {
        GTEST_SKIP() << "no process with a console of its own can be started here (error " << GetLastError() << ")";
    }
    CloseHandle(process.hThread);
    const bool ended_alone = WaitForSingleObject(process.hProcess, 3000) == WAIT_OBJECT_0;
    if (ended_alone && under_wine()) {
        CloseHandle(process.hProcess);
        GTEST_SKIP() << "Wine gave the tool no console input of its own (started outside a terminal)";
    }
    EXPECT_FALSE(ended_alone) << "the tool closed its own console without waiting";
    // A key, typed into the tool's console.
    FreeConsole();
    bool sent = false;
    if (AttachConsole(process.dwProcessId)) {
        HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        INPUT_RECORD key[2]{};
        for (int i = 0; i < 2; ++i) {
            key[i].EventType = KEY_EVENT;
            key[i].Event.KeyEvent.bKeyDown = i == 0;
            key[i].Event.KeyEvent.wRepeatCount = 1;
            key[i].Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
            key[i].Event.KeyEvent.uChar.UnicodeChar = L' ';
        }
        DWORD written = 0;
        sent = input != INVALID_HANDLE_VALUE && WriteConsoleInputW(input, key, 2, &written) && written == 2;
        if (input != INVALID_HANDLE_VALUE) {
            CloseHandle(input);
        }
        FreeConsole();
    }
    const bool ended = sent && WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
    }
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    ASSERT_TRUE(sent) << "no key could be typed into the tool's console (error " << GetLastError() << ")";
    ASSERT_TRUE(ended) << "the tool did not end on a key";
    EXPECT_EQ(status, 0U);
}

}  // namespace
