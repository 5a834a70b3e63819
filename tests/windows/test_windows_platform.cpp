// The Windows branch of the platform layer, called directly.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/system_windows.hpp"
#include "support/test_helpers.hpp"
#include "support/work_files.hpp"

namespace {

using namespace testing_support;
namespace platform = sanitize::platform;

TEST(WindowsPlatform, Utf8TextAndPathsConvertBothWays) {
    const fs::path path = platform::utf8_path("Kunden/M\xC3\xBCller/\xE5\xAE\xA2\xE6\x88\xB7");
    EXPECT_EQ(path.wstring(), L"Kunden/M\u00fcller/\u5ba2\u6237");
    EXPECT_EQ(path.string(), "Kunden/M\xC3\xBCller/\xE5\xAE\xA2\xE6\x88\xB7");
}

TEST(WindowsPlatform, RenameNeverReplaces) {
    TempDir dir;
    write_file(dir / "from", "new");
    write_file(dir / "taken", "old");
    EXPECT_FALSE(platform::try_rename_no_replace(dir / "from", dir / "taken"));
    EXPECT_EQ(read_file(dir / "taken"), "old");
    EXPECT_EQ(read_file(dir / "from"), "new");
    EXPECT_THROW(platform::rename_no_replace(dir / "from", dir / "taken"), sanitize::FileSystemError);
    EXPECT_TRUE(platform::try_rename_no_replace(dir / "from", dir / "free"));
    EXPECT_EQ(read_file(dir / "free"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(WindowsPlatform, CopyReadsAFileOpenForWritingAndDeletingElsewhere) {
    TempDir dir;
    write_file(dir / "busy.db", "content of a busy file");
    HANDLE holder = CreateFileW((dir / "busy.db").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    platform::copy_file_content(dir / "busy.db", dir / "copy.db");
    CloseHandle(holder);
    EXPECT_EQ(read_file(dir / "copy.db"), "content of a busy file");
    // The target must be new.
    EXPECT_THROW(platform::copy_file_content(dir / "busy.db", dir / "copy.db"), sanitize::FileSystemError);
    EXPECT_THROW(platform::copy_file_content(dir.path(), dir / "folder.db"), sanitize::FileSystemError);
}

TEST(WindowsPlatform, StaleWorkFilesOfGoneProcessesAreRemoved) {
    // A process that has ended and whose handle is closed: its id names no process now.
    long gone = 0;
    {
        StartedProgram ended(L"C:\\windows\\system32\\cmd.exe", {"/c", "exit", "0"});
        gone = ended.pid();
        ASSERT_EQ(ended.wait().status, 0);
    }
    EXPECT_FALSE(platform::process_running(gone));
    TempDir dir;
    write_file(dir / "held", "x");
    StartedProgram holder(current_executable(), {"--hold-open", (dir / "held").string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "held.held"); }, 30));
    EXPECT_TRUE(platform::process_running(holder.pid()));
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(holder.pid());
    write_file(dir / ("data.sanitized0.db.incomplete-" + dead), "x");
    write_file(dir / ("data.sanitized0.db.incomplete-" + dead + "-journal"), "x");
    write_file(dir / ("data.sanitized1.db.incomplete-" + live), "x");
    const auto removed = sanitize::work_files::remove_stale(dir.path());
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / ("data.sanitized1.db.incomplete-" + live))) << "its maker still runs";
}

TEST(WindowsPlatform, TheOutputFileRefusesASymbolicLink) {
    TempDir dir;
    write_file(dir / "victim.txt", "keep me");
    if (!CreateSymbolicLinkW((dir / "output.log").c_str(), (dir / "victim.txt").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic link can be made here (error " << GetLastError()
                     << "): needs developer mode or the privilege on Windows";
    }
    const DWORD attributes = GetFileAttributesW((dir / "output.log").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system does not show the link it made as a reparse point (Wine), so the refusal "
                        "cannot be seen here";
    }
    EXPECT_THROW(platform::OutputFile(dir / "output.log"), sanitize::FileSystemError);
    EXPECT_EQ(read_file(dir / "victim.txt"), "keep me");
}

}  // namespace
