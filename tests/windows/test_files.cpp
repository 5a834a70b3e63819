// Files as a Windows server and a Windows user leave them: held open, or replaced by links.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "support/spine_fixtures.hpp"
#include "support/system_windows.hpp"

namespace {

using namespace testing_support;

TEST(WindowsFiles, ASourceHeldOpenByAnotherProcessIsRead) {
    Workspace space;
    const fs::path database = space.source() / "data.db";
    make_simple_db(database, "FOLDERHELD", "Held");
    const std::string before = read_file(database);
    {
        // A server keeps its database open for reading, writing and deleting, sharing all three.
        StartedProgram server(current_executable(), {"--hold-open", database.string()});
        fs::path marker = database;
        marker += ".held";
        ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, 30)) << "the holding process did not start";
        fs::remove(marker);
        const RunResult result = space.run();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
        EXPECT_NE(read_file(space.output() / "transfers_info.json").find("FOLDERHELD"), std::string::npos);
    }
    EXPECT_EQ(read_file(database), before) << "the source is only read";
}

// A source in WAL mode whose last transactions are still in its WAL, sanitized again and
// again: every run ends well, with those transactions in its copy. (A connection used after it
// was freed, whose memory the connection that sets the copy's WAL mode took over, made about
// half of such runs crash or hang here.)
TEST(WindowsFiles, AWalSourceIsSanitizedWellRunAfterRun) {
    Workspace space;
    const fs::path database = space.source() / "data.db";
    make_simple_db(database, "FOLDERINFILE", "Nightly");
    Sqlite live(database);
    live.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    live.exec(
        "INSERT INTO job_runs (id, name) VALUES (2, 'Weekly');"
        "INSERT INTO transfers (job_run_id, folderid, rw_secret, ro_secret) "
        "VALUES (2, 'FOLDERINWAL', 'RWSECRETINWAL', 'ROSECRETINWAL');");
    ASSERT_TRUE(fs::exists(database.string() + "-wal"));
    constexpr int RUNS = 31;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult result = space.run();
        ASSERT_EQ(result.signal, 0) << result.err;
        ASSERT_EQ(result.status, 0) << result.err;
        const fs::path copy = space.output() / ("data.sanitized" + std::to_string(run) + ".db");
        ASSERT_EQ(integrity_of(copy), "ok");
        Sqlite sanitized(copy);
        EXPECT_EQ(sanitized.text("SELECT count(*) || '' FROM transfers"), "2");
        EXPECT_EQ(sanitized.text("PRAGMA journal_mode"), "wal");
    }
    // Nothing but the copies, the map and the log.
    EXPECT_EQ(std::distance(fs::directory_iterator(space.output()), fs::directory_iterator()), RUNS + 2);
}

TEST(WindowsFiles, AReparsePointInPlaceOfTheLogIsRefused) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "FOLDERLINK", "Link");
    fs::create_directories(space.output());
    const fs::path victim = space.root() / "victim.txt";
    write_file(victim, "keep me");
    if (!CreateSymbolicLinkW(space.log_path().c_str(), victim.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic link can be made here (error " << GetLastError()
                     << "): needs developer mode or the privilege on Windows";
    }
    const DWORD attributes = GetFileAttributesW(space.log_path().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system does not show the link it made as a reparse point (Wine), so the refusal "
                        "cannot be seen here";
    }
    const RunResult result = space.run();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("symbolic link or junction, which is never followed"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(space.output() / "data.sanitized0.db"));
}

}  // namespace
