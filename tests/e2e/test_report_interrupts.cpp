// A run with --report that a signal stops leaves no report and no work file of one: the report
// is written once the run ends, and a run ended by a signal has not.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

TEST(ReportInterrupts, ARunStoppedByASignalLeavesNoReport) {
    Workspace space;
    make_many_transfers_db(space.source() / "data.db", 100000);
    const fs::path report = space.root() / "report.json";
    StartedProgram tool(space.tool(), {"--report", report.string(), space.source().string()});
    ASSERT_TRUE(wait_until([&] {
        return count_lines_containing(read_file(space.log_path()), "[TransfersTable]: sanitizing...") >= 1;
    })) << "the run never started changing its copy";
    tool.send(SIGTERM);
    const RunResult result = tool.wait();
    if (result.status == 0) {
        GTEST_SKIP() << "the run finished before the signal came";
    }
    EXPECT_EQ(result.status, 143) << result.err;
    EXPECT_EQ(entries_containing(space.root(), "report"), std::vector<std::string>{});
}

}  // namespace
}  // namespace testing_support
