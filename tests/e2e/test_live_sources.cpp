// Databases copied while their server runs: committed transactions still in the WAL beside
// the file, or a transaction in progress that a hot journal undoes. The copy holds exactly
// the committed state, the source and its side files stay as they were, and nothing of the
// side files' other content reaches the finished copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

using sanitize::CellValue;

constexpr const char* SCHEMA =
    "CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, "
    "ro_secret TEXT);"
    "CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);";

// Committed rows every case ends with: two job runs, two transfers, two tokens.
constexpr const char* COMMITTED_ROWS =
    "INSERT INTO job_runs VALUES (1, 'Nightly'), (2, 'Weekly');"
    "INSERT INTO transfers VALUES (1, 1, 'folderone', 'RWSECRETONE', 'ROSECRETONE'),"
    "                             (2, 2, 'foldertwo', 'RWSECRETTWO', 'ROSECRETTWO');"
    "INSERT INTO api_tokens VALUES (1, 'first', 'APITOKENSECRETFIRST'), (2, 'second', 'APITOKENSECRETSECOND');";

constexpr const char* EXPECTED_INFO = R"({"FOLDERONE": "Nightly", "FOLDERTWO": "Weekly"})";

// Every secret text any case writes: none may be in the finished copy's bytes.
const std::vector<std::string> SECRETS = {"RWSECRETONE",       "ROSECRETONE",         "RWSECRETTWO",
                                          "ROSECRETTWO",       "APITOKENSECRETFIRST", "APITOKENSECRETSECOND",
                                          "UNCOMMITTEDSECRET", "DELETEDSECRET",       "OVERWRITTENSECRET"};

// A source folder <case>/data.db, and whatever must stay alive while the tool copies it.
struct Source {
    std::unique_ptr<Sqlite> live;  // a connection the "server" keeps open
};

struct LiveCase {
    const char* folder;
    std::function<void(const fs::path& database, Source& source)> build;
    // Side files that must exist beside the source when the tool runs.
    std::vector<std::string> side_files;
};

// The process of a server that dies in the middle of a transaction: it changes every row,
// adds rows of secrets until its page cache spills into the database file, and is killed.
void crash_in_transaction(const fs::path& database) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) ::_exit(3);
        const char* sql =
            "PRAGMA cache_size = 2;"
            "BEGIN;"
            "UPDATE api_tokens SET token = 'UNCOMMITTEDSECRET';"
            "UPDATE transfers SET folderid = 'uncommittedfolder';"
            "CREATE TABLE uncommitted (v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
            "  INSERT INTO uncommitted SELECT 'UNCOMMITTEDSECRET' || printf('%.2000c', 'x') FROM n;";
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(4);
        ::raise(SIGKILL);
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    // The transaction reached the database file itself: only the journal can undo it.
    ASSERT_NE(read_file(database).find("UNCOMMITTEDSECRET"), std::string::npos);
}

const LiveCase CASES[] = {
    {"wal_holds_every_table",
     [](const fs::path& database, Source& source) {
         source.live = std::make_unique<Sqlite>(database);
         source.live->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
         source.live->exec(SCHEMA);
         source.live->exec(COMMITTED_ROWS);
     },
     {"-wal", "-shm"}},
    {"wal_holds_later_changes",
     [](const fs::path& database, Source& source) {
         source.live = std::make_unique<Sqlite>(database);
         source.live->exec("PRAGMA journal_mode = WAL;");
         source.live->exec(SCHEMA);
         source.live->exec(
             "INSERT INTO job_runs VALUES (1, 'Nightly');"
             "INSERT INTO transfers VALUES (1, 1, 'folderone', 'RWSECRETONE', 'ROSECRETONE');"
             "INSERT INTO api_tokens VALUES (1, 'first', 'OVERWRITTENSECRET'), (3, 'gone', 'DELETEDSECRET');");
         source.live->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;");
         // Only in the WAL: a new job run and transfer, a changed token, a deleted one.
         source.live->exec(
             "INSERT INTO job_runs VALUES (2, 'Weekly');"
             "INSERT INTO transfers VALUES (2, 2, 'foldertwo', 'RWSECRETTWO', 'ROSECRETTWO');"
             "UPDATE api_tokens SET token = 'APITOKENSECRETFIRST' WHERE id = 1;"
             "DELETE FROM api_tokens WHERE id = 3;"
             "INSERT INTO api_tokens VALUES (2, 'second', 'APITOKENSECRETSECOND');");
         ASSERT_EQ(read_file(database).find("foldertwo"), std::string::npos);
     },
     {"-wal", "-shm"}},
    {"wal_copied_without_its_index",
     [](const fs::path& database, Source&) {
         // The folder as a customer copies it: main file and WAL, the server elsewhere.
         TempDir server;
         Sqlite live(server / "data.db");
         live.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
         live.exec(SCHEMA);
         live.exec(COMMITTED_ROWS);
         fs::copy_file(server / "data.db", database);
         fs::copy_file(server / "data.db-wal", fs::path(database.string() + "-wal"));
     },
     {"-wal"}},
    {"hot_journal",
     [](const fs::path& database, Source&) {
         {
             Sqlite db(database);
             db.exec(SCHEMA);
             db.exec(COMMITTED_ROWS);
         }
         crash_in_transaction(database);
     },
     {"-journal"}},
};

// Every case in a folder of its own below the workspace's source; `sources` keeps alive what
// must stay so while the tool runs.
void build_cases(const Workspace& space, std::vector<Source>& sources) {
    sources.resize(std::size(CASES));
    for (std::size_t i = 0; i < std::size(CASES); ++i) {
        const LiveCase& c = CASES[i];
        fs::create_directories(space.source() / c.folder);
        c.build(space.source() / c.folder / "data.db", sources[i]);
        for (const std::string& suffix : c.side_files) {
            const fs::path side = space.source() / c.folder / ("data.db" + suffix);
            ASSERT_TRUE(fs::exists(side)) << c.folder << ": no " << side;
        }
    }
}

TEST(LiveSources, TheCopyHoldsExactlyTheCommittedStateAndTheSourceStaysAsItWas) {
    Workspace space;
    std::vector<Source> sources;
    ASSERT_NO_FATAL_FAILURE(build_cases(space, sources));
    const std::string before = tree_fingerprint(space.source());
    const std::vector<std::string> source_entries = entries_containing(space.source(), "");

    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;

    // Nothing written beside the source, not even a -shm; every byte as it was.
    EXPECT_EQ(tree_fingerprint(space.source()), before);
    EXPECT_EQ(entries_containing(space.source(), ""), source_entries);
    for (const LiveCase& c : CASES) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = space.output() / c.folder;
        const fs::path copy = folder / "data.sanitized0.db";
        // Only the finished copy and the map: no side file, no work file.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"data.sanitized0.db", "transfers_info.json"}));
        EXPECT_EQ(read_file(folder / "transfers_info.json"), EXPECTED_INFO);
        EXPECT_EQ(integrity_of(copy), "ok");
        {
            Sqlite db(copy);
            EXPECT_EQ(db.text("PRAGMA journal_mode"), c.side_files[0] == "-journal" ? "delete" : "wal");
            EXPECT_EQ(db.query("SELECT id, name FROM job_runs ORDER BY id"),
                      (std::vector<std::vector<CellValue>>{{std::int64_t{1}, std::string("Nightly")},
                                                           {std::int64_t{2}, std::string("Weekly")}}));
            EXPECT_EQ(db.query("SELECT id, name FROM api_tokens ORDER BY id"),
                      (std::vector<std::vector<CellValue>>{{std::int64_t{1}, std::string("first")},
                                                           {std::int64_t{2}, std::string("second")}}));
            for (const auto& row : db.query("SELECT token FROM api_tokens"))
                EXPECT_TRUE(is_token(text_of(row[0])));
            EXPECT_EQ(db.text("SELECT count(*) || '' FROM transfers"), "2");
            EXPECT_EQ(db.text("SELECT count(*) || '' FROM sqlite_master WHERE name = 'uncommitted'"), "0");
        }
        // Neither a replaced value nor a page of the WAL or of the undone transaction.
        const std::string bytes = read_file(copy);
        for (const std::string& secret : SECRETS) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
        }
        EXPECT_EQ(bytes.find("folderone"), std::string::npos);
    }
}

// The real executable under valgrind's memcheck reads, writes and frees only memory that is
// its own, on every kind of source: the sample (a rollback journal's database), a WAL, a hot
// journal. This sees errors inside the system's SQLite, which the
// sanitizer builds do not instrument. Uninitialised values are not checked: PCRE2's JIT code
// is not known to valgrind.
TEST(LiveSources, TheRealExecutableTouchesOnlyItsOwnMemoryUnderValgrind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
    const fs::path valgrind = "/usr/bin/valgrind";
    if (!fs::exists(valgrind)) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    Workspace space;
    std::vector<Source> sources;
    ASSERT_NO_FATAL_FAILURE(build_cases(space, sources));
    fs::create_directories(space.source() / "sample");
    {
        Sqlite sample(space.source() / "sample" / "data.db");
        sample.exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
    }
    // One run with --scrub: the search, the rewrite and the second search, on every source.
    constexpr int MEMORY_ERRORS = 99;
    const RunResult result =
        run_program(valgrind,
                    {"--quiet", "--error-exitcode=" + std::to_string(MEMORY_ERRORS), "--undef-value-errors=no",
                     space.tool().string(), space.source().string(), "--scrub"},
                    {}, std::nullopt, 900);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Invalid "), std::string::npos) << result.err;
    EXPECT_EQ(count_lines_containing(space.log(), "Done with"), std::size(CASES) + 1);
    EXPECT_NE(space.log().find("Scrubbed "), std::string::npos) << "the sample's leaks were rewritten";
}

// A server that commits in a loop, as fast as it can, and waits for locks as servers do: each
// transaction adds a job run and counts it in total_stats, so a copy of mixed states shows as
// a count that differs from the rows. It signals `ready_fd` once it is under way.
pid_t start_looping_writer(const fs::path& database, int ready_fd) {
    const pid_t child = ::fork();
    if (child == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) ::_exit(3);
        sqlite3_busy_timeout(db, 60000);
        for (int i = 0;; ++i) {
            if (sqlite3_exec(db,
                             "BEGIN IMMEDIATE; INSERT INTO job_runs (name) VALUES ('Looped');"
                             "UPDATE total_stats SET n = n + 1; COMMIT;",
                             nullptr, nullptr, nullptr) != SQLITE_OK) {
                ::_exit(4);
            }
            if (i == 20 && ::write(ready_fd, "x", 1) != 1) ::_exit(5);
        }
    }
    return child;
}

TEST(LiveSources, AServerCommittingInALoopGetsOneCommittedStatePerRun) {
    struct Mode {
        const char* journal_mode;
        const char* copy_mode;  // the finished copy's journal mode
    };
    const Mode modes[] = {{"DELETE", "delete"}, {"TRUNCATE", "delete"}, {"WAL", "wal"}};
    // Under the sanitizers, whose SQLite is instrumented too, one run a mode: each takes
    // twenty times as long against a writer that commits as fast as it can.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int RUNS = 1;
#else
    constexpr int RUNS = 3;
#endif
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.journal_mode);
        Workspace space;
        const fs::path database = space.source() / "data.db";
        {
            Sqlite db(database);
            db.exec(std::string("PRAGMA journal_mode = ") + mode.journal_mode + ";");
            db.exec(
                "CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);"
                "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT);"
                "CREATE TABLE total_stats (id INTEGER PRIMARY KEY, n INTEGER);"
                "CREATE TABLE errors (id INTEGER PRIMARY KEY, payload BLOB);"
                "INSERT INTO job_runs VALUES (1, 'Nightly');"
                "INSERT INTO transfers VALUES (1, 1, 'folderone');"
                "INSERT INTO total_stats VALUES (1, 1);"
                // Some megabytes, so that copying them takes longer than a commit.
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                "  INSERT INTO errors (payload) SELECT randomblob(4000) FROM n;");
        }
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t writer = start_looping_writer(database, ready[1]);
        ASSERT_GT(writer, 0);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::close(ready[1]);
        std::vector<RunResult> results;
        if (started) {
            for (int run = 0; run < RUNS; ++run) {
                results.push_back(space.run());
            }
        }
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(started) << "the writer did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

        std::int64_t previous = 0;
        for (int run = 0; run < RUNS; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            ASSERT_EQ(results[static_cast<std::size_t>(run)].status, 0) << results[static_cast<std::size_t>(run)].err;
            const fs::path copy = space.output() / ("data.sanitized" + std::to_string(run) + ".db");
            EXPECT_EQ(integrity_of(copy), "ok");
            Sqlite db(copy);
            EXPECT_EQ(db.text("PRAGMA journal_mode"), mode.copy_mode);
            const auto counts = db.query("SELECT (SELECT n FROM total_stats), (SELECT count(*) FROM job_runs)");
            ASSERT_EQ(counts.size(), 1u);
            EXPECT_EQ(counts[0][0], counts[0][1]) << "the copy mixes two states of the source";
            const auto rows = std::get<std::int64_t>(counts[0][1]);
            EXPECT_GE(rows, previous);
            previous = rows;
        }
        EXPECT_EQ(read_file(space.output() / "transfers_info.json"), R"({"FOLDERONE": "Nightly"})");
    }
}

}  // namespace
}  // namespace testing_support
