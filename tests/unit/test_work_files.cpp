// Work files: which names are work files and whose, and that only those of processes that no
// longer run are removed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "packages/database/side_files.hpp"
#include "support/test_helpers.hpp"
#include "support/work_files.hpp"

namespace sanitize::work_files {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(WorkFiles, TheMakerIsReadFromTheName) {
    struct Case {
        std::string name;
        long pid;
    };
    const Case cases[] = {
        {"data.sanitized0.db.incomplete-4242", 4242},
        {"data.sanitized0.db.incomplete-4242-journal", 4242},
        {"data.sanitized0.db.incomplete-4242-wal", 4242},
        {"data.sanitized0.db.incomplete-4242-shm", 4242},
        {"transfers_info.json.tmp-77", 77},
        {"data.sanitized0.db", 0},
        {"data.sanitized0.db.incomplete-", 0},
        {"data.sanitized0.db.incomplete-12x", 0},
        {"data.sanitized0.db.incomplete-12-other", 0},
        {".incomplete-12", 0},
        {"notes.tmp-", 0},
        {"output.log", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maker_of(c.name, SQLITE_SIDE_SUFFIXES), c.pid) << c.name;
    }
}

TEST(WorkFiles, OnlyFilesOfGoneProcessesAreRemoved) {
    // A process that has ended and been reaped: its id names no process now.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(::getppid());

    TempDir dir;
    for (const std::string& name :
         {"data.sanitized0.db.incomplete-" + dead, "data.sanitized0.db.incomplete-" + dead + "-journal",
          "transfers_info.json.tmp-" + dead, "data.sanitized1.db.incomplete-" + live,
          std::string("data.sanitized0.db")}) {
        write_file(dir / name, "x");
    }
    std::filesystem::create_directories(dir / ("folder.incomplete-" + dead));

    const auto removed = remove_stale(dir.path(), SQLITE_SIDE_SUFFIXES);
    EXPECT_EQ(removed.size(), 3U);
    for (const StaleFile& file : removed) {
        EXPECT_EQ(file.pid, gone) << file.path;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / ("data.sanitized1.db.incomplete-" + live)));
    EXPECT_TRUE(std::filesystem::exists(dir / "data.sanitized0.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / ("folder.incomplete-" + dead))) << "folders are never removed";
    EXPECT_FALSE(std::filesystem::exists(dir / ("data.sanitized0.db.incomplete-" + dead)));
    EXPECT_TRUE(remove_stale(dir / "missing", SQLITE_SIDE_SUFFIXES).empty());

    // In a folder that others use too, only the names that begin as asked.
    write_file(dir / ("draft.db.incomplete-" + dead), "x");
    write_file(dir / ("other.db.incomplete-" + dead), "x");
    const auto drafts = remove_stale(dir.path(), SQLITE_SIDE_SUFFIXES, "draft.db");
    ASSERT_EQ(drafts.size(), 1U);
    EXPECT_EQ(drafts[0].path.filename().string(), "draft.db.incomplete-" + dead);
    EXPECT_TRUE(std::filesystem::exists(dir / ("other.db.incomplete-" + dead)));
}

}  // namespace
}  // namespace sanitize::work_files
