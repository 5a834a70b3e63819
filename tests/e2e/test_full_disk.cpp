// The built tool writing onto a disk that fills up: a small tmpfs of its own, mounted in a
// mount namespace of the run (unshare), holds the output folder. Whatever size the disk has,
// the run ends with status 0 and a sound copy, or with status 1 and one line that says the
// disk is full; never a signal, never a message that blames something else, never a work file
// left beside the copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace testing_support;

constexpr const char* UNSHARE = "/usr/bin/unshare";

// Runs `script` with its arguments in a user and mount namespace of its own, where it may
// mount a tmpfs; nullopt-like status 126 when the system gives no such namespace.
RunResult in_own_mounts(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"--user", "--map-root-user", "--mount", "sh", "-c", script, "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(UNSHARE, command);
}

bool namespaces_available() {
    if (!fs::exists(UNSHARE)) {
        return false;
    }
    TempDir probe;
    const RunResult result =
        in_own_mounts("mount -t tmpfs -o size=64k tmpfs \"$1\" && touch \"$1/x\"", {probe.path().string()});
    return result.status == 0;
}

// Everything below `folder` whose name marks a file that is still being made.
std::vector<std::string> work_files_below(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) {
        return found;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".incomplete-") != std::string::npos || name.find(".tmp-") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

TEST(FullDisk, EveryRunEndsWithASoundCopyOrOneLineThatSaysTheDiskIsFull) {
    if (!namespaces_available()) {
        GTEST_SKIP() << "the system gives no user and mount namespace for a small disk of the test's own";
    }
    TempDir dir;
    const fs::path source = dir / "source";
    fs::create_directories(source);
    {
        Sqlite sample(source / "data.db");
        sample.exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
    }
    const std::string before = tree_fingerprint(source);
    // The tool writes into the small disk; what it left there is copied out before the
    // namespace, and the disk with it, goes away.
    const std::string script =
        "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" || exit 126\n"
        "\"$3\" --no-progress $5 -o \"$2/out\" \"$4\"\n"
        "status=$?\n"
        "cp -R \"$2/out\" \"$6\" 2>/dev/null\n"
        "exit $status\n";
    bool some_full = false;
    bool some_done = false;
    // The sample's copy and its compacted successor take about 120 KiB each: the sizes run
    // through the copy, the rules, the places of the fakes, the compaction and the scrub.
    for (int kib = 8; kib <= 296; kib += 8) {
        for (const std::string scrub : {"", "--scrub"}) {
            SCOPED_TRACE(std::to_string(kib) + " KiB " + scrub);
            const fs::path kept = dir / ("kept-" + std::to_string(kib) + scrub);
            fs::create_directories(dir / "disk");
            const RunResult run = in_own_mounts(script, {std::to_string(kib) + "k", (dir / "disk").string(),
                                                         SANITIZER_EXECUTABLE, source.string(), scrub, kept.string()});
            ASSERT_NE(run.status, 126) << run.err;
            ASSERT_EQ(run.signal, 0) << run.err;
            ASSERT_TRUE(run.status == 0 || run.status == 1) << run.err;
            const std::vector<std::string> errors = other_lines(run.err);
            EXPECT_TRUE(work_files_below(kept).empty()) << run.err;
            if (run.status == 0) {
                some_done = true;
                EXPECT_TRUE(errors.empty()) << run.err;
                ASSERT_TRUE(fs::exists(kept / "data.sanitized0.db")) << run.err;
                Sqlite copy(kept / "data.sanitized0.db");
                EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
            } else {
                some_full = true;
                ASSERT_EQ(errors.size(), 1U) << run.err;
                EXPECT_NE(errors.front().find("the disk is full"), std::string::npos) << errors.front();
                EXPECT_FALSE(fs::exists(kept / "data.sanitized0.db")) << errors.front();
            }
        }
    }
    EXPECT_TRUE(some_full);
    EXPECT_TRUE(some_done);
    EXPECT_EQ(tree_fingerprint(source), before);
}

}  // namespace
