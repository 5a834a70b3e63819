// Who may read the files of a run: the work copy, its compacted successor and the side files
// SQLite keeps beside them hold the originals and are readable by their owner only, whatever
// the umask; the sealed copy gets what any new file gets (0666 less the umask), and
// transfers_info.json, which holds the original folder ids, stays owner-only. Real runs of the tool, each under its own
// umask, watched while they work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// Enough rows that the work files stand for many polls, however fast the machine.
constexpr int TRANSFERS = 20000;

struct AccessCase {
    mode_t umask;
    bool wal;  // a source in WAL mode gives a work copy with -wal and -shm beside it
};

// Every mode seen, by file name, of the files in `folder` whose name contains ".incomplete-",
// sampled until `stop` is set.
class WorkFileWatch {
public:
    explicit WorkFileWatch(fs::path folder) : m_folder(std::move(folder)), m_thread([this] { watch(); }) {}
    ~WorkFileWatch() { stop(); }
    WorkFileWatch(const WorkFileWatch&) = delete;
    WorkFileWatch& operator=(const WorkFileWatch&) = delete;
    // Stops the watch; the samples may be read afterwards.
    const std::map<std::string, std::vector<mode_t>>& stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        return m_modes;
    }

private:
    void watch() {
        while (!m_stop.load()) {
            std::error_code error;
            for (fs::directory_iterator it(m_folder, error), end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().string();
                struct stat info {};
                if (name.find(".incomplete-") == std::string::npos || ::lstat(it->path().c_str(), &info) != 0) {
                    continue;
                }
                std::vector<mode_t>& modes = m_modes[name];
                const mode_t mode = info.st_mode & 07777;
                if (modes.empty() || modes.back() != mode) modes.push_back(mode);
            }
            ::usleep(500);
        }
    }

    fs::path m_folder;
    std::map<std::string, std::vector<mode_t>> m_modes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

class FileAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(FileAccess, WorkFilesAreOwnerOnlyAndTheSealedCopyGetsTheUmasksMode) {
    const AccessCase& c = GetParam();
    Workspace space;
    const fs::path source = space.source() / "data.db";
    make_many_transfers_db(source, TRANSFERS);
    if (c.wal) {
        Sqlite db(source);
        db.exec("PRAGMA journal_mode = WAL;");
    }
    fs::create_directories(space.output());
    // The shell sets the umask and then becomes the tool, under the same process id.
    const std::string script = "umask " + octal(c.umask) + " && exec \"$0\" \"$@\"";
    WorkFileWatch watch(space.output());
    StartedProgram tool("/bin/sh", {"-c", script, space.tool().string(), space.source().string()});
    const RunResult result = tool.wait();
    const std::map<std::string, std::vector<mode_t>> seen = watch.stop();
    ASSERT_EQ(result.status, 0) << result.err;

    const std::string work = "data.sanitized0.db.incomplete-" + std::to_string(tool.pid());
    ASSERT_TRUE(seen.count(work)) << "the work copy was never seen while the run went on";
    if (c.wal) {
        EXPECT_TRUE(seen.count(work + "-wal")) << "the work copy's WAL was never seen";
    }
    for (const auto& [name, modes] : seen) {
        for (mode_t mode : modes) {
            EXPECT_EQ(mode, 0600u) << name << " was " << octal(mode) << " while the run went on";
        }
    }

    const mode_t expected = 0666 & ~c.umask;
    EXPECT_EQ(octal(mode_of(space.output() / "data.sanitized0.db")), octal(expected));
    // It holds the original folder ids: owner-only whatever the umask.
    EXPECT_EQ(octal(mode_of(space.output() / "transfers_info.json")), octal(0600));
    EXPECT_EQ(entries_containing(space.output(), ".incomplete-"), std::vector<std::string>{});
    EXPECT_EQ(entries_containing(space.output(), ".tmp-"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Umask, FileAccess,
                         ::testing::Values(AccessCase{022, true}, AccessCase{077, false}, AccessCase{002, true},
                                           AccessCase{022, false}),
                         [](const auto& info) {
                             return "Umask" + octal(info.param.umask) + (info.param.wal ? "Wal" : "Rollback");
                         });

}  // namespace
}  // namespace testing_support
