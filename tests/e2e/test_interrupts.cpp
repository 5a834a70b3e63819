// Runs that are stopped part-way, and runs that race each other: a signal removes the work
// file before the process ends; the work files of a killed run are removed by the next run;
// a name taken meanwhile passes the copy on to the next free name. Real processes, real
// signals, real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

    // A work file of a run that still goes on (this test's own process) stays.
    const std::string live_name = "data.sanitized5.db.incomplete-" + std::to_string(::getpid());
    write_file(space.output() / live_name, "a run in progress");

    const RunResult second = space.run();
    ASSERT_EQ(second.status, 0) << second.err;
    const auto removed = messages_of(second.err, "Sanitizer");
    std::vector<std::string> removal_lines;
    for (const std::string& message : removed) {
        if (message.rfind("Removed '", 0) == 0) removal_lines.push_back(message);
    }
    EXPECT_FALSE(removal_lines.empty()) << second.err;
    for (const std::string& line : removal_lines) {
        EXPECT_NE(line.find(work_name), std::string::npos) << line;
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
