// The copy of a database that a server writes in rollback-journal mode: taken under SQLite's
// shared lock, it waits for a writer's commit, holds exactly the committed state, and gives up
// with one clear error when writers hold the file past the limit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "packages/database/side_files.hpp"
#include "support/errors.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

void make_counter_db(const fs::path& path) {
    Sqlite db(path);
    db.exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO counter VALUES (1, 0);");
}

std::string counter_of(const fs::path& path) {
    Sqlite db(path);
    return db.text("SELECT n || '' FROM counter");
}

// Another process takes the write lock, sets the counter to 7, signals, holds the lock for
// `hold` and commits.
pid_t writer_holding_lock(const fs::path& path, std::chrono::milliseconds hold, int signal_fd) {
    const pid_t child = ::fork();
    if (child == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(3);
        if (sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE counter SET n = 7;", nullptr, nullptr, nullptr) != SQLITE_OK)
            ::_exit(4);
        if (::write(signal_fd, "x", 1) != 1) ::_exit(5);
        ::usleep(static_cast<useconds_t>(hold.count() * 1000));
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(6);
        sqlite3_close(db);
        ::_exit(0);
    }
    return child;
}

struct Writer {
    pid_t pid = -1;
    // Starts the writer; true once it holds the lock.
    bool start(const fs::path& path, std::chrono::milliseconds hold) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return false;
        const pid_t child = writer_holding_lock(path, hold, pipe_fds[1]);
        char byte = 0;
        const bool holding = child > 0 && ::read(pipe_fds[0], &byte, 1) == 1;
        pid = child;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return holding;
    }
    // The writer's exit status; waits for it to end.
    int wait() {
        int status = -1;
        if (pid > 0) {
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }
    ~Writer() { wait(); }
};

// A database whose counter another process is setting to 7, holding the write lock.
class LockedSource : public ::testing::Test {
protected:
    void hold_write_lock(std::chrono::milliseconds hold) {
        make_counter_db(dir / "data.db");
        ASSERT_TRUE(writer.start(dir / "data.db", hold));
    }
    TempDir dir;
    Writer writer;
};

TEST_F(LockedSource, TheCopyWaitsForTheWritersCommitAndHoldsItsResult) {
    hold_write_lock(300ms);

    const auto start = std::chrono::steady_clock::now();
    int waits = 0;
    sanitize::copy_database_files(
        dir / "data.db", dir / "copy.db", {}, [&] { ++waits; }, 30s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "the copy did not wait for the commit";
    EXPECT_GT(waits, 0);
    EXPECT_EQ(counter_of(dir / "copy.db"), "7");
    EXPECT_EQ(integrity_of(dir / "copy.db"), "ok");
    EXPECT_FALSE(fs::exists(dir / "copy.db-journal"));
    EXPECT_EQ(writer.wait(), 0);
}

TEST_F(LockedSource, AWriterPastTheLimitEndsTheCopyWithOneErrorAndNoFile) {
    hold_write_lock(3000ms);

    try {
        sanitize::copy_database_files(dir / "data.db", dir / "copy.db", {}, {}, 400ms);
        ADD_FAILURE() << "the copy did not give up";
    } catch (const sanitize::FileSystemError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("'" + (dir / "data.db").string() + "'"), std::string::npos) << message;
        EXPECT_NE(message.find("'" + (dir / "data.db").string() + "' stayed locked by another process for 400 ms"),
                  std::string::npos)
            << message;
    }
    EXPECT_FALSE(fs::exists(dir / "copy.db"));
    EXPECT_EQ(writer.wait(), 0) << "the writer could not commit";
    EXPECT_EQ(counter_of(dir / "data.db"), "7");
}

// A transaction in progress (its journal beside the file, the write lock not yet taken) is
// not part of the copy, and its journal does not go along.
TEST(LockedCopy, ATransactionInProgressStaysOutOfTheCopy) {
    TempDir dir;
    make_counter_db(dir / "data.db");
    Sqlite writer(dir / "data.db");
    writer.exec("BEGIN IMMEDIATE; UPDATE counter SET n = 99;");
    ASSERT_TRUE(fs::exists(dir / "data.db-journal"));
    std::uint64_t reported = 0;
    sanitize::copy_database_files(dir / "data.db", dir / "copy.db", [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_GE(done, reported) << "the byte count went backwards";
        EXPECT_LE(done, total);
        reported = done;
    });
    writer.exec("COMMIT;");
    EXPECT_EQ(reported, fs::file_size(dir / "copy.db"));
    EXPECT_EQ(counter_of(dir / "copy.db"), "0");
    EXPECT_FALSE(fs::exists(dir / "copy.db-journal"));
}

}  // namespace
}  // namespace testing_support
