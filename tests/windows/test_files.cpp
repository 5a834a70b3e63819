// Files as a Windows server and a Windows user leave them: held open, replaced by links, or
// behind an access list that refuses their listing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "packages/database/side_files.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"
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

// A server in the middle of a write holds SQLite's exclusive lock: the copy waits for its
// commit, and a lock held past the limit ends the copy with the words for a locked source.
TEST(WindowsFiles, ASourceLockedByAnotherProcessIsWaitedForAndNamedSo) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::vector<std::string> hold;  // how long, and which lock
        std::chrono::milliseconds limit;
        bool copied;
    };
    const Case cases[] = {
        {"a commit within the limit", {"600"}, 30000ms, true},
        {"an exclusive lock held past the limit", {"4000"}, 400ms, false},
        {"a pending lock held past the limit", {"4000", "pending"}, 400ms, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir dir;
        const fs::path database = dir.path() / "data.db";
        {
            Sqlite db(database);
            db.exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO counter VALUES (1, 0);");
        }
        std::vector<std::string> arguments{"--hold-lock", database.string()};
        arguments.insert(arguments.end(), item.hold.begin(), item.hold.end());
        StartedProgram server(current_executable(), arguments);
        fs::path marker = database;
        marker += ".held";
        ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, 30)) << "the locking process did not start";
        const fs::path copy = dir.path() / "copy.db";
        std::string message;
        try {
            sanitize::copy_database_files(database, copy, {}, {}, item.limit);
        } catch (const sanitize::FileSystemError& error) {
            message = error.what();
        }
        EXPECT_EQ(server.wait().status, 0) << "the server could not commit";
        if (item.copied) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(Sqlite(copy).text("SELECT n || '' FROM counter"), "7") << "the copy holds the commit";
        } else {
            EXPECT_EQ(message, "'" + database.string() + "' stayed locked by another process for 400 ms");
            EXPECT_FALSE(fs::exists(copy));
        }
    }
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

// A folder that the user may not list is named, with the system's words, in a warning below the
// source, and in the one error line when it is the source.
TEST(WindowsFiles, AFolderWhoseAccessListRefusesListingIsNamedWithTheSystemsReason) {
    Workspace space;
    const fs::path denied = space.source() / "denied";
    make_simple_db(space.source() / "data.db", "ROOT", "Root");
    fs::create_directories(denied);
    make_simple_db(denied / "data.db", "DENIED", "Denied");
    fs::create_directories(space.source() / "open");
    make_simple_db(space.source() / "open" / "data.db", "OPEN", "Open");
    ASSERT_TRUE(deny_folder_listing(denied, true));
    if (!sanitize::platform::list_folder(denied).failure && under_wine()) {
        ASSERT_TRUE(deny_folder_listing(denied, false));
        GTEST_SKIP() << "Wine keeps an access list but does not enforce it: the refused listing needs Windows";
    }
    const RunResult below = space.run();
    const RunResult source = space.run({denied.string()});
    ASSERT_TRUE(deny_folder_listing(denied, false));

    ASSERT_EQ(below.status, 0) << below.err;
    EXPECT_TRUE(other_lines(below.err).empty()) << below.err;
    EXPECT_EQ(count_lines_containing(below.err, "] WARNING [Sanitizer] Cannot list the folder '" + denied.string() +
                                                    "': Access is denied; its databases and subfolders were skipped"),
              1u)
        << below.err;
    EXPECT_EQ(entries_containing(space.output(), ".sanitized"),
              (std::vector<std::string>{"data.sanitized0.db", "open\\data.sanitized0.db"}));

    EXPECT_EQ(source.status, 1);
    EXPECT_EQ(source.err,
              "FileSystemError: cannot list the source folder '" + denied.string() + "': Access is denied\n");
}

}  // namespace
