// Runs that are stopped part-way, and runs that race each other: a signal removes the work
// file before the process ends; the work files of a killed run are removed by the next run,
// wherever they lie in its output folder, and only those: never a file that a living run
// holds, nor one of another user;
// a name taken meanwhile passes the copy on to the next free name. Real processes, real
// signals, real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/platform.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// Runs that are stopped part-way get so many transfers that they are still at work when the
// signal comes, however busy the machine; runs that must finish get fewer.
constexpr int STOPPED_RUN_TRANSFERS = 100000;
constexpr int FINISHED_RUN_TRANSFERS = 10000;

void make_long_db(const fs::path& path, int transfers = STOPPED_RUN_TRANSFERS) {
    make_many_transfers_db(path, transfers);
}

// The work file of a run in a folder, once it is there (empty path when it never appears).
fs::path wait_for_work_file(const fs::path& folder, int pid) {
    const fs::path work = folder / ("data.sanitized0.db.incomplete-" + std::to_string(pid));
    if (!wait_until([&] { return fs::exists(work); })) return {};
    return work;
}

// Waits until the run has logged that it sanitizes its `count`-th transfers table: the copy
// is being changed from then on.
// Whether a child has ended (a zombie that nobody has waited for yet counts).
bool has_ended(int pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool wait_for_transfers_rule(const Workspace& space, std::size_t count = 1) {
    return wait_until([&] {
        return count_lines_containing(read_file(space.log_path()), "[TransfersTable]: sanitizing...") >= count;
    });
}

// How many rows of the copy still hold a source folder id.
std::int64_t source_folder_ids_in(const fs::path& copy) {
    Sqlite db(copy);
    return std::get<std::int64_t>(db.scalar("SELECT count(*) FROM transfers WHERE folderid LIKE 'SOURCEFOLDER%'"));
}

TEST(Interrupts, EachSignalRemovesTheWorkFileAndExitsWith128PlusItsNumber) {
    struct Case {
        int signal_number;
        const char* name;
        int status;
    };
    const Case cases[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}};
    for (const Case& c : cases) {
        Workspace space;
        make_long_db(space.source() / "data.db");
        StartedProgram tool(space.tool(), {space.source().string()});
        // Part-way: the copy is there and being changed.
        ASSERT_FALSE(wait_for_work_file(space.output(), tool.pid()).empty()) << c.name;
        ASSERT_TRUE(wait_for_transfers_rule(space)) << c.name << ": the run never started changing its copy";
        tool.send(c.signal_number);
        const RunResult result = tool.wait();
        EXPECT_EQ(result.signal, 0) << c.name << ": the tool died by the signal instead of handling it";
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
        const auto others = other_lines(result.err);
        ASSERT_EQ(others.size(), 1U) << c.name << "\n" << result.err;
        EXPECT_EQ(others[0], std::string("Interrupted: ") + c.name + " (signal " + std::to_string(c.signal_number) +
                                 ") received; no unfinished copy is left, finished copies stay")
            << c.name;
        EXPECT_EQ(entries_containing(space.output(), ""), std::vector<std::string>{"output.log"})
            << c.name << ": the work file or one of its side files remains";
    }
}

// At the very end of a copy: its compacted successor is being written or audited. Both
// work files go.
TEST(Interrupts, ASignalWhileTheCopyIsCompactedRemovesBothWorkFiles) {
    Workspace space;
    make_long_db(space.source() / "data.db");
    StartedProgram tool(space.tool(), {space.source().string()});
    const fs::path compacted = space.output() / ("data.sanitized0.db.compact.incomplete-" + std::to_string(tool.pid()));
    ASSERT_TRUE(wait_until([&] { return fs::exists(compacted); }, 120)) << "the compacted file never appeared";
    tool.send(SIGTERM);
    const RunResult result = tool.wait();
    if (result.status == 0) {
        GTEST_SKIP() << "the run finished before the signal came";
    }
    EXPECT_EQ(result.status, 143) << result.err;
    EXPECT_EQ(entries_containing(space.output(), ""), std::vector<std::string>{"output.log"})
        << "a work file or one of its side files remains";
}

TEST(Interrupts, ASignalInALaterFolderKeepsTheFinishedFolder) {
    // Two folders: the first is finished when the second one's run is stopped.
    Workspace space;
    make_simple_db(space.source() / "data.db", "FIRST", "First");
    fs::create_directories(space.source() / "site");
    make_long_db(space.source() / "site" / "data.db");
    StartedProgram tool(space.tool(), {space.source().string()});
    ASSERT_FALSE(wait_for_work_file(space.output() / "site", tool.pid()).empty());
    ASSERT_TRUE(wait_for_transfers_rule(space, 2));
    tool.send(SIGTERM);
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 143) << result.err;
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
    EXPECT_TRUE(fs::exists(space.output() / "transfers_info.json"));
    EXPECT_TRUE(entries_containing(space.output() / "site", "").empty())
        << "the interrupted folder keeps a file: " << entries_containing(space.output() / "site", "").front();
}

TEST(Interrupts, AKilledRunsWorkFilesAreRemovedByTheNextRunWhichFinishes) {
    Workspace space;
    make_long_db(space.source() / "data.db", FINISHED_RUN_TRANSFERS);
    StartedProgram killed(space.tool(), {space.source().string()});
    ASSERT_FALSE(wait_for_work_file(space.output(), killed.pid()).empty());
    ASSERT_TRUE(wait_for_transfers_rule(space));
    killed.send(SIGKILL);
    EXPECT_EQ(killed.wait().signal, SIGKILL);
    const std::string work_name = "data.sanitized0.db.incomplete-" + std::to_string(killed.pid());
    ASSERT_FALSE(entries_containing(space.output(), ".incomplete-").empty()) << "SIGKILL leaves the work file";

    // A work file of a run that still goes on (this test's own process, which holds its lock
    // as a run does) stays.
    const std::string live_name = "data.sanitized5.db.incomplete-" + std::to_string(::getpid());
    const sanitize::platform::WorkFileScope live_scope(space.output() / live_name);
    sanitize::platform::create_private_file(space.output() / live_name);
    write_file(space.output() / live_name, "a run in progress");

    const RunResult second = space.run();
    ASSERT_EQ(second.status, 0) << second.err;
    const auto removed = messages_of(second.err, "Sanitizer");
    std::vector<std::string> removal_lines;
    for (const std::string& message : removed) {
        if (message.rfind("Removed '", 0) == 0) removal_lines.push_back(message);
    }
    EXPECT_FALSE(removal_lines.empty()) << second.err;
    // The copy's work file, and the folder's transfers info that waits on disk while the rules run.
    const std::string info_name = "transfers_info.json.incomplete-" + std::to_string(killed.pid());
    EXPECT_TRUE(std::any_of(removal_lines.begin(), removal_lines.end(), [&](const std::string& line) {
        return line.find(work_name) != std::string::npos;
    })) << second.err;
    for (const std::string& line : removal_lines) {
        EXPECT_TRUE(line.find(work_name) != std::string::npos || line.find(info_name) != std::string::npos) << line;
        EXPECT_NE(line.find("left behind by process " + std::to_string(killed.pid()) + ", which no longer runs"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(entries_containing(space.output(), ".incomplete-"), std::vector<std::string>{live_name});
    EXPECT_EQ(read_file(space.output() / live_name), "a run in progress");
    // The killed run's copy never got a finished name; the new run's copy is whole.
    EXPECT_EQ(entries_containing(space.output(), ".sanitized"),
              (std::vector<std::string>{"data.sanitized0.db", live_name}));
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
    EXPECT_EQ(source_folder_ids_in(space.output() / "data.sanitized0.db"), 0);
}

// The files a run makes under names of work files, below `root` (relative paths, sorted).
std::vector<std::string> work_files_below(const fs::path& root) {
    std::vector<std::string> found = entries_containing(root, ".incomplete-");
    for (std::string& temporary : entries_containing(root, ".tmp-"))
        found.push_back(std::move(temporary));
    std::sort(found.begin(), found.end());
    return found;
}

// The lines of the log that tell a removal.
std::vector<std::string> removal_lines(const std::string& log) {
    std::vector<std::string> lines;
    for (const std::string& message : messages_of(log, "Sanitizer")) {
        if (message.rfind("Removed '", 0) == 0) lines.push_back(message);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A second source tree beside the workspace's, with one small database.
fs::path other_tree(const Workspace& space) {
    const fs::path tree = space.root() / "tree_b";
    fs::create_directories(tree);
    make_simple_db(tree / "data.db", "abc", "Run");
    return tree;
}

TEST(Leftovers, AKilledRunsFilesInAnyFolderAreRemovedByARunOfAnotherTree) {
    Workspace space;
    fs::create_directories(space.source() / "site" / "deeper");
    make_long_db(space.source() / "site" / "deeper" / "data.db", FINISHED_RUN_TRANSFERS);
    StartedProgram killed(space.tool(), {space.source().string()});
    ASSERT_FALSE(wait_for_work_file(space.output() / "site" / "deeper", killed.pid()).empty());
    ASSERT_TRUE(wait_for_transfers_rule(space));
    killed.send(SIGKILL);
    EXPECT_EQ(killed.wait().signal, SIGKILL);
    const std::vector<std::string> left = work_files_below(space.output());
    ASSERT_FALSE(left.empty()) << "SIGKILL leaves the work file";

    // Tree B writes only the output folder's top; the leftovers lie two folders below.
    const RunResult other = space.run({other_tree(space).string()});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(work_files_below(space.output()), std::vector<std::string>{}) << other.err;
    std::vector<std::string> expected;
    for (const std::string& file : left) {
        expected.push_back("Removed '" + (space.output() / file).string() + "', left behind by process " +
                           std::to_string(killed.pid()) + ", which no longer runs");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removal_lines(other.err), expected);
    EXPECT_EQ(removal_lines(space.log()), expected) << "the log file holds the same lines";
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
}

TEST(Leftovers, AStoppedRunsWorkFileStaysThroughAnotherRunAndTheStoppedRunFinishes) {
    Workspace space;
    make_long_db(space.source() / "data.db", FINISHED_RUN_TRANSFERS);
    StartedProgram stopped(space.tool(), {space.source().string()});
    const fs::path work = wait_for_work_file(space.output(), stopped.pid());
    ASSERT_FALSE(work.empty());
    ASSERT_TRUE(wait_for_transfers_rule(space));
    stopped.send(SIGSTOP);
    const std::vector<std::string> held = work_files_below(space.output());

    const RunResult other = space.run({other_tree(space).string()});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(removal_lines(other.err), std::vector<std::string>{});
    EXPECT_EQ(work_files_below(space.output()), held) << "a file of a run that still lives was removed";

    stopped.send(SIGCONT);
    const RunResult finished = stopped.wait();
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(work_files_below(space.output()), std::vector<std::string>{});
    // The other run took the first name meanwhile.
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized1.db"), "ok");
    EXPECT_EQ(source_folder_ids_in(space.output() / "data.sanitized1.db"), 0);
}

TEST(Leftovers, AFileOfAnotherUserUnderAWorkFileNameStays) {
    const std::optional<RunAs> nobody = unprivileged_user();
    if (::geteuid() != 0 || !nobody) {
        GTEST_SKIP() << "needs root, to give a file to another user";
    }
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    const fs::path theirs = space.output() / "site" / "data.sanitized0.db.incomplete-1";
    const fs::path ours = space.output() / "site" / "data.sanitized1.db.incomplete-1";
    write_file(theirs, "another user's file");
    write_file(ours, "a leftover of this user");
    ASSERT_EQ(::chown(theirs.c_str(), nobody->uid, nobody->gid), 0);

    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(theirs), "another user's file");
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_EQ(removal_lines(result.err), std::vector<std::string>{"Removed '" + ours.string() +
                                                                  "', left behind by process 1, which no longer runs"});
}

TEST(Leftovers, OnlyTheToolsOwnNamesAreSweptAndNotASourceFolderInsideTheOutputFolder) {
    TempDir dir;
    const fs::path output = dir / "output";
    const fs::path source = output / "customer";
    fs::create_directories(source / "site");
    make_simple_db(source / "site" / "data.db", "abc", "Run");
    // Names of the tool's kind in the source: the tool only reads there.
    write_file(source / "site" / "data.sanitized0.db.incomplete-1", "in the source");
    write_file(source / "notes.tmp-1", "in the source");
    write_file(output / "elsewhere" / "data.sanitized0.db.incomplete-1", "a leftover");
    // Another program's file in the output folder, under a name of the same shape.
    write_file(output / "elsewhere" / "notes.txt.tmp-1", "someone's notes");
    const std::string before = tree_fingerprint(source);

    const RunResult result = run_program(SANITIZER_EXECUTABLE, {"--output-dir", output.string(), source.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tree_fingerprint(source), before);
    EXPECT_FALSE(fs::exists(output / "elsewhere" / "data.sanitized0.db.incomplete-1"));
    EXPECT_EQ(read_file(output / "elsewhere" / "notes.txt.tmp-1"), "someone's notes");
    EXPECT_EQ(removal_lines(result.err).size(), 1U) << result.err;
}

TEST(Leftovers, AKilledWriteRulesLeavesNothingInTheTemporaryFolderAfterTheNext) {
    Workspace space;
    make_long_db(space.source() / "data.db", STOPPED_RUN_TRANSFERS);
    const fs::path temporary = space.root() / "tmp";
    fs::create_directories(temporary);
    const ScopedEnvironment tmpdir("TMPDIR", temporary.string());
    // A file of someone else in the same folder, under a name of the tool's kind.
    write_file(temporary / "notes.db.incomplete-1", "not the tool's");

    // The work file lives while the draft reads the copy, a fraction of a second: on a busy
    // machine the test may look too late, and then starts the draft again.
    std::unique_ptr<StartedProgram> killed;
    fs::path work;
    for (int attempt = 0; attempt < 5 && work.empty(); ++attempt) {
        fs::remove(space.root() / "first.yaml");
        killed = std::make_unique<StartedProgram>(
            space.tool(),
            std::vector<std::string>{"--write-rules", (space.root() / "first.yaml").string(), space.source().string()});
        const fs::path candidate =
            temporary / ("sanitize_databases-draft.db.incomplete-" + std::to_string(killed->pid()));
        const bool seen = wait_until([&] { return fs::exists(candidate) || has_ended(killed->pid()); });
        if (seen && fs::exists(candidate)) {
            killed->send(SIGKILL);
            work = candidate;
        }
        killed->wait();
    }
    ASSERT_FALSE(work.empty()) << "the draft's work file was never seen";
    ASSERT_TRUE(fs::exists(work)) << "SIGKILL leaves the draft's work file";

    const fs::path small = space.root() / "small";
    fs::create_directories(small);
    make_simple_db(small / "data.db", "abc", "Run");
    const RunResult next = space.run({"--write-rules", (space.root() / "second.yaml").string(), small.string()});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(entries_containing(temporary, ""), std::vector<std::string>{"notes.db.incomplete-1"});
    const std::vector<std::string> lines = removal_lines(next.err);
    ASSERT_FALSE(lines.empty()) << next.err;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("Removed '" + work.string(), 0), 0U) << line;
        EXPECT_NE(line.find("left behind by process " + std::to_string(killed->pid()) + ", which no longer runs"),
                  std::string::npos)
            << line;
    }
}

TEST(Interrupts, ACleanRunLogsNoRemoval) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    ASSERT_EQ(space.run().status, 0);
    const RunResult second = space.run();
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(count_lines_containing(second.err, "Removed '"), 0U) << second.err;
}

TEST(ConcurrentRuns, ANameTakenMeanwhileGoesToTheNextFreeName) {
    Workspace space;
    make_long_db(space.source() / "data.db", FINISHED_RUN_TRANSFERS);
    StartedProgram tool(space.tool(), {space.source().string()});
    ASSERT_FALSE(wait_for_work_file(space.output(), tool.pid()).empty());
    // Another run finishes first, under the name this run picked.
    write_file(space.output() / "data.sanitized0.db", "another run's copy");
    const RunResult result = tool.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(space.output() / "data.sanitized0.db"), "another run's copy") << "a file was replaced";
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized1.db"), "ok");
    const auto messages = messages_of(result.err, "Sanitizer");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(count_lines_containing(
                  result.err, "Sanitized db saved to '" + (space.output() / "data.sanitized1.db").string() + "'"),
              1U)
        << result.err;
}

TEST(ConcurrentRuns, ThreeRunsAtOnceEachFinishUnderItsOwnName) {
    Workspace space;
    make_long_db(space.source() / "data.db", FINISHED_RUN_TRANSFERS);
    std::vector<std::unique_ptr<StartedProgram>> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(
            std::make_unique<StartedProgram>(space.tool(), std::vector<std::string>{space.source().string()}));
    }
    std::set<std::string> saved_to;
    for (auto& run : runs) {
        const RunResult result = run->wait();
        EXPECT_EQ(result.status, 0) << result.err;
        for (const std::string& message : messages_of(result.err, "Sanitizer")) {
            const auto at = message.find("Sanitized db saved to '");
            if (at != std::string::npos) saved_to.insert(message.substr(at));
        }
    }
    EXPECT_EQ(saved_to.size(), 3U) << "two runs named the same copy";
    EXPECT_EQ(entries_containing(space.output(), ".sanitized"),
              (std::vector<std::string>{"data.sanitized0.db", "data.sanitized1.db", "data.sanitized2.db"}));
    for (const char* copy : {"data.sanitized0.db", "data.sanitized1.db", "data.sanitized2.db"}) {
        EXPECT_EQ(integrity_of(space.output() / copy), "ok") << copy;
    }
}

}  // namespace
}  // namespace testing_support
