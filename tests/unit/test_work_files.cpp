// Work files: which names are work files and whose, and that only those that no process holds
// the lock of, of the user the tool runs as, are removed; in one folder, or in a whole tree.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "packages/database/side_files.hpp"
#include "support/platform.hpp"
#include "support/spine_fixtures.hpp"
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
        std::string_view final_name;
    };
    const Case cases[] = {
        {"data.sanitized0.db.incomplete-4242", 4242, "data.sanitized0.db"},
        {"data.sanitized0.db.incomplete-4242-journal", 4242, "data.sanitized0.db"},
        {"data.sanitized0.db.incomplete-4242-wal", 4242, "data.sanitized0.db"},
        {"data.sanitized0.db.incomplete-4242-shm", 4242, "data.sanitized0.db"},
        {"data.sanitized0.db.compact.incomplete-5", 5, "data.sanitized0.db.compact"},
        {"transfers_info.json.tmp-77", 77, "transfers_info.json"},
        {"output.log.old.tmp-8", 8, "output.log.old"},
        {"data.sanitized0.db", 0, ""},
        {"data.sanitized0.db.incomplete-", 0, ""},
        {"data.sanitized0.db.incomplete-12x", 0, ""},
        {"data.sanitized0.db.incomplete-12-other", 0, ""},
        {".incomplete-12", 0, ""},
        {"notes.tmp-", 0, ""},
        {"output.log", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maker_of(c.name, SQLITE_SIDE_SUFFIXES), c.pid) << c.name;
        EXPECT_EQ(final_name_of(c.name, SQLITE_SIDE_SUFFIXES), c.final_name) << c.name;
    }
}

// A work file of a live run: made through the platform layer under a held scope, as every run
// makes its work files, so that the scope holds its lock.
struct HeldWorkFile {
    explicit HeldWorkFile(const std::filesystem::path& path) : scope(path, SQLITE_SIDE_SUFFIXES) {
        platform::create_private_file(path);
    }
    platform::WorkFileScope scope;
};

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(WorkFiles, OnlyWorkFilesWhoseLockIsFreeAreRemovedWhateverProcessTheirNameNames) {
    // A process that has ended and been reaped: its id names no process now.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    // The id of a process that runs (this one's parent) is only a hint: nobody holds the lock.
    const std::string live = std::to_string(::getppid());

    TempDir dir;
    for (const std::string& name :
         {"data.sanitized0.db.incomplete-" + dead, "data.sanitized0.db.incomplete-" + dead + "-journal",
          "transfers_info.json.tmp-" + dead, "data.sanitized1.db.incomplete-" + live,
          // A side file whose work file is gone.
          "history.sanitized0.db.incomplete-" + dead + "-wal", std::string("data.sanitized0.db")}) {
        write_file(dir / name, "x");
    }
    const std::string held_name = "data.sanitized2.db.incomplete-" + dead;
    const HeldWorkFile held(dir / held_name);
    write_file(dir / (held_name + "-wal"), "the held file's WAL");
    std::filesystem::create_directories(dir / ("folder.incomplete-" + dead));
    write_file(dir / "target", "a link's target");
    std::filesystem::create_symlink(dir / "target", dir / ("link.db.incomplete-" + dead));

    const auto removed = remove_stale(dir.path(), SQLITE_SIDE_SUFFIXES);
    std::set<std::string> removed_names;
    for (const StaleFile& file : removed) {
        EXPECT_EQ(file.path.parent_path(), dir.path());
        removed_names.insert(file.path.filename().string());
        EXPECT_EQ(std::to_string(file.pid), file.path.filename().string().find(live) != std::string::npos ? live : dead)
            << file.path;
    }
    EXPECT_EQ(removed_names,
              (std::set<std::string>{"data.sanitized0.db.incomplete-" + dead,
                                     "data.sanitized0.db.incomplete-" + dead + "-journal",
                                     "transfers_info.json.tmp-" + dead, "data.sanitized1.db.incomplete-" + live,
                                     "history.sanitized0.db.incomplete-" + dead + "-wal"}));
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"data.sanitized0.db", held_name, held_name + "-wal", "folder.incomplete-" + dead,
                                     "target", "link.db.incomplete-" + dead}))
        << "a held file, its side file, folders, links and other names stay";
    EXPECT_EQ(testing_support::read_file(dir / "target"), "a link's target");
    EXPECT_TRUE(remove_stale(dir / "missing", SQLITE_SIDE_SUFFIXES).empty());

    // In a folder that others use too, only the names that begin as asked.
    write_file(dir / ("draft.db.incomplete-" + dead), "x");
    write_file(dir / ("draft.db.incomplete-" + dead + "-journal"), "x");
    write_file(dir / ("other.db.incomplete-" + dead), "x");
    std::set<std::string> drafts;
    for (const StaleFile& file : remove_stale(dir.path(), SQLITE_SIDE_SUFFIXES, "draft.db")) {
        drafts.insert(file.path.filename().string());
    }
    EXPECT_EQ(drafts,
              (std::set<std::string>{"draft.db.incomplete-" + dead, "draft.db.incomplete-" + dead + "-journal"}));
    EXPECT_TRUE(std::filesystem::exists(dir / ("other.db.incomplete-" + dead)));
}

TEST(WorkFiles, EachWayOfMakingAHeldFileLocksItUntilTheScopeEnds) {
    using platform::LeftoverKind;
    TempDir dir;
    write_file(dir / "source.db", "the source");
    const std::filesystem::path work = dir / "data.sanitized0.db.incomplete-1";
    const std::filesystem::path journal = dir / "data.sanitized0.db.incomplete-1-journal";
    {
        const platform::WorkFileScope scope(work, SQLITE_SIDE_SUFFIXES);
        platform::create_private_file(work);
        EXPECT_FALSE(platform::remove_abandoned(work, LeftoverKind::WorkFile));
        // Made again, as a copy taken anew is: the new file is the one held.
        ASSERT_TRUE(platform::remove_file(work));
        platform::copy_file_content(dir / "source.db", work);
        EXPECT_FALSE(platform::remove_abandoned(work, LeftoverKind::WorkFile));
        // SQLite's side files have no lock of their own: the sweep judges them by their work file.
        write_file(journal, "x");
        EXPECT_TRUE(platform::remove_abandoned(journal, LeftoverKind::SideFile));
    }
    EXPECT_TRUE(platform::remove_abandoned(work, LeftoverKind::WorkFile)) << "the lock ends with its scope";
    EXPECT_FALSE(std::filesystem::exists(work));

    const std::filesystem::path temporary = dir / "info.json.tmp-1";
    {
        const platform::WorkFileScope scope(temporary);
        platform::OutputFile file(temporary);
        file.write_all("being written");
        EXPECT_FALSE(platform::remove_abandoned(temporary, LeftoverKind::WorkFile));
    }
    EXPECT_TRUE(platform::remove_abandoned(temporary, LeftoverKind::WorkFile));

    // A file that no scope holds takes no lock.
    platform::create_private_file(work);
    EXPECT_TRUE(platform::remove_abandoned(work, LeftoverKind::WorkFile));
}

TEST(WorkFiles, ALockHeldByAnotherProcessKeepsTheFileUntilThatProcessIsKilled) {
    TempDir dir;
    const std::string name = "data.sanitized0.db.incomplete-" + std::to_string(::getpid());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = -1;
    {
        const HeldWorkFile held(dir / name);
        // The child shares the open file that holds the lock, and holds it alone once the scope
        // here ends.
        holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "x", 1);
            for (;;)
                ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(remove_stale(dir.path(), SQLITE_SIDE_SUFFIXES).empty());
    EXPECT_TRUE(std::filesystem::exists(dir / name));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const auto removed = remove_stale(dir.path(), SQLITE_SIDE_SUFFIXES);
    ASSERT_EQ(removed.size(), 1U);
    EXPECT_EQ(removed[0].path, dir / name);
    EXPECT_EQ(removed[0].pid, ::getpid()) << "the name's id is told, though this process still runs";
}

TEST(WorkFiles, AFileOfAnotherUserStays) {
    const std::optional<testing_support::RunAs> nobody = testing_support::unprivileged_user();
    if (::geteuid() != 0 || !nobody) {
        GTEST_SKIP() << "needs root, to give a file to another user";
    }
    TempDir dir;
    const std::filesystem::path theirs = dir / "data.sanitized0.db.incomplete-1";
    write_file(theirs, "another user's");
    ASSERT_EQ(::chown(theirs.c_str(), nobody->uid, nobody->gid), 0);
    write_file(dir / "data.sanitized1.db.incomplete-1", "this user's");
    const auto removed = remove_stale(dir.path(), SQLITE_SIDE_SUFFIXES);
    ASSERT_EQ(removed.size(), 1U);
    EXPECT_EQ(removed[0].path.filename().string(), "data.sanitized1.db.incomplete-1");
    EXPECT_EQ(testing_support::read_file(theirs), "another user's");
}

TEST(WorkFiles, TheWalkBelowAFolderEntersNoLinkNorTheSparedFolderAndTakesOnlyTheNamesAsked) {
    TempDir dir;
    const std::filesystem::path root = dir / "output";
    const std::string name = "data.sanitized0.db.incomplete-1";
    for (const char* folder : {"", "a", "a/b/c", "source", "source/deeper"}) {
        write_file(root / folder / name, "x");
    }
    write_file(dir / "outside" / name, "outside");
    std::filesystem::create_symlink(dir / "outside", root / "a" / "link");

    std::set<std::string> removed;
    const auto ours = [](std::string_view final_name) { return final_name != "notes.txt"; };
    write_file(root / "a" / "notes.txt.tmp-1", "not a run's");
    for (const StaleFile& file :
         remove_stale_below(root, SQLITE_SIDE_SUFFIXES, ours, std::filesystem::path("source"))) {
        removed.insert(file.path.lexically_relative(root).string());
    }
    EXPECT_EQ(removed, (std::set<std::string>{name, "a/" + name, "a/b/c/" + name}));
    EXPECT_TRUE(std::filesystem::exists(dir / "outside" / name)) << "a link was followed out of the folder";
    EXPECT_TRUE(std::filesystem::exists(root / "source" / name));
    EXPECT_TRUE(std::filesystem::exists(root / "source" / "deeper" / name));
    EXPECT_TRUE(std::filesystem::exists(root / "a" / "notes.txt.tmp-1")) << "a name the walk is not for";
}

}  // namespace
}  // namespace sanitize::work_files
