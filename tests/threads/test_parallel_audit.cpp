// The leak audit's search on several threads, on a real SQLite file with leaks planted in
// tables of every shape: the warnings are those of one thread, and an error on a worker
// reaches the caller. These tests also run under ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/database/registry.hpp"
#include "support/errors.hpp"
#include "support/log.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr int ORIGINALS = 200;

// "original-secret-0042": a value the rules replaced.
const char* const ORIGINAL_SQL = "printf('original-secret-%04d', i % 200)";

std::string original(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "original-secret-%04d", i % ORIGINALS);
    return text;
}

// An audit that knows what the rules replaced in the planted database.
void note_originals(audit::LeakAudit& audit) {
    for (int i = 0; i < ORIGINALS; ++i) {
        audit.note_replaced(original(i), "fake-value-" + std::to_string(i));
    }
}

// Rows 1..count of the recursive CTE `s(i)`.
std::string numbers(int count) {
    return "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(count) + ") ";
}

// Tables of every shape the search splits differently: dense and sparse row ids, no row id,
// a column that takes the name "rowid" (with and without row ids), one that takes every name
// of it, a registered
// table and an empty one.
void plant(const std::string& path) {
    Sqlite db(path);
    db.exec("BEGIN");
    db.exec(
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, note TEXT, data BLOB);"
        "CREATE TABLE keys_by_name (name TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
        "CREATE TABLE sparse (value TEXT);"
        "CREATE TABLE shadow_one (rowid INTEGER, value TEXT);"
        "CREATE TABLE shadow_all (rowid INTEGER, oid INTEGER, _rowid_ INTEGER, value TEXT);"
        "CREATE TABLE shadow_keyed (rowid INTEGER PRIMARY KEY, value TEXT) WITHOUT ROWID;"
        "CREATE TABLE transfers (id INTEGER PRIMARY KEY, folderid TEXT);"
        "CREATE TABLE empty_unregistered (value TEXT);");
    db.exec(numbers(5000) + "INSERT INTO notes SELECT i, CASE WHEN i % 97 = 0 THEN 'prefix ' || " + ORIGINAL_SQL +
            " || ' suffix' WHEN i % 131 = 0 THEN 'mail someone+' || i || '@example.org' WHEN i % 401 = 0 THEN "
            "'see https://user:pw' || i || '@host.example/x' ELSE 'plain text ' || i END, CASE WHEN i % 313 = 0 "
            "THEN CAST('[' || " +
            ORIGINAL_SQL + " || ']' AS BLOB) ELSE x'00010203' END FROM s");
    db.exec(numbers(2000) + "INSERT INTO keys_by_name SELECT printf('k%05d', 2001 - i), CASE WHEN i % 250 = 0 " +
            "THEN '-----BEGIN PRIVATE KEY-----' || char(10) || 'MIIBVQIBADANBg' || char(10) || " +
            "'-----END PRIVATE KEY-----' WHEN i % 77 = 0 THEN " + ORIGINAL_SQL + " ELSE 'v' || i END FROM s");
    db.exec(numbers(3000) + "INSERT INTO sparse (rowid, value) SELECT i * 37 + i * i, CASE WHEN i % 50 = 0 THEN " +
            ORIGINAL_SQL + " ELSE 'w' || i END FROM s");
    db.exec(numbers(1500) + "INSERT INTO shadow_one SELECT 100000 - i, CASE WHEN i % 60 = 0 THEN 'x@y.example.com' " +
            "ELSE 'ok' END FROM s");
    db.exec(numbers(800) + "INSERT INTO shadow_all SELECT i, i, i, CASE WHEN i % 90 = 0 THEN " + ORIGINAL_SQL +
            " ELSE 'ok' END FROM s");
    db.exec(numbers(700) + "INSERT INTO shadow_keyed SELECT i * 3, CASE WHEN i % 70 = 0 THEN " + ORIGINAL_SQL +
            " ELSE 'ok' END FROM s");
    db.exec(numbers(1200) + "INSERT INTO transfers SELECT i, CASE WHEN i % 100 = 0 THEN " + ORIGINAL_SQL +
            " ELSE 'folder' || i END FROM s");
    db.exec("COMMIT");
}

// Threads and rows per piece, with the registry's rules, as the run searches.
audit::InspectOptions searching(unsigned threads, std::size_t rows_per_unit) {
    audit::InspectOptions options;
    options.threads = threads;
    options.rows_per_unit = rows_per_unit;
    options.rules = &TablesFactory::find;
    return options;
}

audit::AuditResult inspect(const std::string& path, const audit::InspectOptions& options) {
    audit::LeakAudit audit;
    note_originals(audit);
    return audit.inspect(path, options);
}

TEST(ParallelAudit, FindsWhatOneThreadFindsInTheSameOrder) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const std::string path = (temp / "data.db").string();
    plant(path);

    const audit::AuditResult alone = inspect(path, searching(1, 250));
    // Several threads on small pieces, and on whole tables.
    for (const audit::InspectOptions& options :
         {searching(4, 250), searching(3, 97), searching(2, 20000), searching(1, 20000)}) {
        const audit::AuditResult shared = inspect(path, options);
        EXPECT_EQ(shared.warnings, alone.warnings) << options.threads << " threads, " << options.rows_per_unit;
        EXPECT_EQ(shared.findings, alone.findings);
        EXPECT_EQ(shared.unregistered_with_rows, alone.unregistered_with_rows);
    }
    log::set_stderr_enabled(true);

    // What one thread finds is what was planted.
    EXPECT_EQ(alone.unregistered_with_rows, (std::vector<std::string>{"notes", "keys_by_name", "sparse", "shadow_one",
                                                                      "shadow_all", "shadow_keyed"}));
    const std::vector<std::string> expected = {
        "Table 'notes', column 'note': 51 rows still hold a value that a rule replaced (row ids 97, 194, 291, 388, "
        "485, 582, 679, 776, 873, 970, and 41 more)",
        "Table 'notes', column 'note': 38 rows hold an e-mail address that no rule replaced (row ids 131, 262, 393, "
        "524, 655, 786, 917, 1048, 1179, 1310, and 28 more)",
        "Table 'notes', column 'note': 12 rows hold a URL with a user name and password (row ids 401, 802, 1203, "
        "1604, 2005, 2406, 2807, 3208, 3609, 4010, and 2 more)",
        "Table 'notes', column 'data': 15 rows still hold a value that a rule replaced (row ids 313, 626, 939, "
        "1252, 1565, 1878, 2191, 2504, 2817, 3130, and 5 more)",
        "Table 'keys_by_name', column 'value': 8 rows hold a private key (rows 1, 251, 501, 751, 1001, 1251, 1501, "
        "1751)",
        "Table 'keys_by_name', column 'value': 25 rows still hold a value that a rule replaced (rows 76, 153, 230, "
        "307, 384, 461, 538, 615, 692, 769, and 15 more)",
    };
    ASSERT_GE(alone.warnings.size(), expected.size());
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(alone.warnings.begin(), alone.warnings.end(), line), alone.warnings.end()) << line;
    }
    std::string all;
    for (const std::string& warning : alone.warnings) {
        all += warning + "\n";
    }
    for (const char* table : {"'sparse'", "'shadow_one'", "'shadow_all'", "'shadow_keyed'", "'transfers'"}) {
        EXPECT_EQ(testing_support::count_lines_containing(all, std::string("Table ") + table), 1U) << table;
    }
}

// The driver's order: the search starts on the other cores, this thread writes a compacted
// copy of the same committed file meanwhile, then searches along. The result is the one of
// a search alone, and the copy holds the same rows.
TEST(ParallelAudit, SearchesWhileTheCallerCompactsTheFile) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const std::string path = (temp / "data.db").string();
    plant(path);
    const audit::AuditResult alone = inspect(path, searching(1, 250));
    for (const unsigned threads : {1U, 2U, 4U}) {
        const fs::path compacted = temp / ("compacted-" + std::to_string(threads) + ".db");
        audit::LeakAudit audit;
        note_originals(audit);
        audit.begin(path, searching(threads, 250));
        {
            // Waiting for a reader's lock as the tool's own connection does (on Windows a
            // reader that takes its shared lock holds another lock for a moment).
            Sqlite db(path);
            db.exec("PRAGMA busy_timeout = 10000");
            db.exec("VACUUM INTO '" + compacted.string() + "'");
        }
        const audit::AuditResult result = audit.finish();
        EXPECT_EQ(result.warnings, alone.warnings) << threads << " threads";
        EXPECT_EQ(Sqlite(compacted).scalar("SELECT count(*) FROM notes"),
                  Sqlite(path).scalar("SELECT count(*) FROM notes"));
    }
    log::set_stderr_enabled(true);
}

// The progress report: called on the caller's thread only, its count of rows searched never
// goes back, and at the end it has counted every row of every table once.
TEST(ParallelAudit, TheProgressReportCountsEveryRowOnce) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const std::string path = (temp / "data.db").string();
    plant(path);
    const auto rows = std::get<std::int64_t>(Sqlite(path).scalar(
        "SELECT (SELECT count(*) FROM notes) + (SELECT count(*) FROM keys_by_name) + (SELECT count(*) FROM sparse)"
        " + (SELECT count(*) FROM shadow_one) + (SELECT count(*) FROM shadow_all)"
        " + (SELECT count(*) FROM shadow_keyed) + (SELECT count(*) FROM transfers)"));
    for (const audit::InspectOptions& options : {searching(1, 250), searching(3, 97)}) {
        SCOPED_TRACE(std::to_string(options.threads) + " threads");
        audit::LeakAudit audit;
        note_originals(audit);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        const std::thread::id caller = std::this_thread::get_id();
        bool elsewhere = false;
        audit.report_progress([&](std::uint64_t searched, std::uint64_t total) {
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            reports.emplace_back(searched, total);
        });
        audit.begin(path, options);
        audit.finish();
        EXPECT_FALSE(elsewhere) << "a report came from a worker thread";
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_GE(reports[i].first, reports[i - 1].first);
        }
        EXPECT_EQ(reports.back(), std::make_pair(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(rows)));
    }
    log::set_stderr_enabled(true);
}

// A failure between begin() and finish(): the audit is dropped, and its threads end with it.
TEST(ParallelAudit, AnAuditDroppedAfterBeginJoinsItsThreads) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const std::string path = (temp / "data.db").string();
    plant(path);
    for (int round = 0; round < 5; ++round) {
        audit::LeakAudit audit;
        note_originals(audit);
        audit.begin(path, searching(3, 97));
    }
    // A file that is no database fails in the plan, on a helper or on the caller.
    const fs::path foreign = temp / "foreign.db";
    {
        std::ofstream out(foreign);
        out << std::string(4096, 'x');
    }
    for (const unsigned threads : {1U, 2U}) {
        audit::LeakAudit audit;
        note_originals(audit);
        audit.begin(foreign.string(), searching(threads, 250));
        EXPECT_THROW(audit.finish(), DatabaseError) << threads << " threads";
    }
    log::set_stderr_enabled(true);
}

// A page of a table damaged in the middle of the file: the piece that reads it fails on
// whichever thread takes it, and the caller gets SQLite's error after every thread ended.
TEST(ParallelAudit, AnErrorOnAWorkerReachesTheCaller) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const std::string path = (temp / "data.db").string();
    plant(path);
    {
        Sqlite db(path);
        const auto page_size = std::get<std::int64_t>(db.scalar("PRAGMA page_size"));
        const auto leaves = db.query(
            "SELECT pageno FROM dbstat WHERE name = 'notes' AND pagetype = 'leaf' ORDER BY "
            "pageno");
        ASSERT_GT(leaves.size(), 4U);
        const auto page = std::get<std::int64_t>(leaves[leaves.size() / 2][0]);
        FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, static_cast<long>((page - 1) * page_size), SEEK_SET);
        const unsigned char garbage[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::fwrite(garbage, 1, sizeof garbage, file);
        std::fclose(file);
    }
    for (const audit::InspectOptions& options : {searching(1, 250), searching(4, 250)}) {
        for (int round = 0; round < 5; ++round) {
            try {
                inspect(path, options);
                ADD_FAILURE() << "no error with " << options.threads << " threads";
            } catch (const DatabaseError& error) {
                EXPECT_NE(std::string(error.what()).find("malformed"), std::string::npos) << error.what();
            }
        }
    }
    log::set_stderr_enabled(true);
}

// With every row id kept, each finding names all its rows as sorted ranges, joined across the
// pieces that split a run of rows, whatever the threads; the warnings stay as they were.
TEST(ParallelAudit, KeepsEveryRowIdAsRangesAcrossThePieces) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const std::string path = (temp / "data.db").string();
    {
        Sqlite db(path);
        db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, note TEXT)");
        db.exec(numbers(3000) + "INSERT INTO notes SELECT i, CASE WHEN i IN (1, 2, 3, 5, 7, 8, 9) OR i BETWEEN " +
                "2000 AND 2500 THEN 'see ' || " + ORIGINAL_SQL + " ELSE 'plain ' || i END FROM s");
    }
    const audit::AuditResult plain = inspect(path, searching(1, 250));
    ASSERT_EQ(plain.groups.size(), 1U);
    EXPECT_TRUE(plain.groups[0].row_ids.empty());
    const std::vector<audit::RowRange> expected{{1, 3}, {5, 5}, {7, 9}, {2000, 2500}};
    for (const audit::InspectOptions& shape : {searching(1, 250), searching(3, 2), searching(4, 97)}) {
        audit::InspectOptions options = shape;
        options.every_row_id = true;
        const audit::AuditResult result = inspect(path, options);
        EXPECT_EQ(result.warnings, plain.warnings);
        ASSERT_EQ(result.groups.size(), 1U);
        const audit::FindingGroup& group = result.groups[0];
        EXPECT_EQ(group.table, "notes");
        EXPECT_EQ(group.column, "note");
        EXPECT_EQ(group.kind, audit::Finding::ReplacedValue);
        EXPECT_EQ(group.rows, 508U);
        EXPECT_FALSE(group.by_position);
        EXPECT_EQ(group.row_ids, expected) << options.threads << " threads, " << options.rows_per_unit;
    }
    log::set_stderr_enabled(true);
}

}  // namespace
}  // namespace sanitize
