// transfers_info.json: which job run each transfer of a folder's databases belongs to, keyed
// on the folder id as it was before sanitizing; and the warnings about unregistered tables
// that the lookups repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

using sanitize::CellValue;

// The parameter type fixes which alternative of CellValue is held, so I(3), R(3.0) and T("3") stay
// three different values. The job run and name cases below depend on that difference.
CellValue I(std::int64_t v) {
    return v;
}
CellValue R(double v) {
    return v;
}
CellValue T(const std::string& v) {
    return v;
}
// The empty alternative stands for SQL NULL. As a job run's name it comes out as JSON null, and as
// an id it can still match another NULL.
const CellValue NUL = std::monostate{};

// One folder of the shared source tree with a single database. The folder name is both the
// directory and the label printed on failure, so it must be unique within the table.
struct InfoCase {
    const char* folder;
    // Each row is the run's id, then its name. Ids may repeat or be NULL, which the comparison
    // case uses.
    std::vector<JobRunRow> job_runs;
    // Each row is the id of the job run it belongs to, then the folder id. Row order matters,
    // because it decides the order of the keys and which duplicate wins.
    std::vector<TransferRow> transfers;
    std::string extra_sql;
    // The whole file, compared byte for byte, so key order, spacing and escapes all count.
    std::string expected;
};

// All the cases go through one run of the tool, which also shows that folders do not leak entries
// into each other.
TEST(TransfersInfo, KeysValuesAndJsonForm) {
    // With two accented letters of two bytes each this makes 40 characters in 42 bytes. The key
    // must keep both letters and drop only the "zz" after them; a cut at 40 bytes would lose the
    // second letter.
    const std::string a38(38, 'a');
    // Forty lower case letters here and forty upper case ones in the second transfer give the same
    // key once cut and upper-cased. What follows the fortieth character cannot tell the two apart,
    // so the second transfer's name is the one left.
    const std::string a40(40, 'a');
    // Ids match by value within numbers but not between number and text: 1.0 finds run 1, while
    // "3" and 3 find separate runs. Of two runs with id 1 the first is taken, and a NULL id finds
    // the NULL run, which a plain SQL equality would not. A repeated key takes the later name but
    // keeps its first place, so AAA stays ahead of BBB. Names keep their JSON type: 42 is unquoted
    // and 1.0 keeps its decimal part. Without transfers the file is still written, as {}, even
    // when job_runs has been dropped.
    const InfoCase cases[] = {
        {"short_id", {{I(1), T("Run")}}, {{I(1), T("abc")}}, "", R"({"ABC": "Run"})"},
        {"long_id",
         {{I(1), T("Run")}},
         {{I(1), T("a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455667788990aabbccddeeff")}},
         "",
         R"({"A1B2C3D4E5F60718293A4B5C6D7E8F9001122334": "Run"})"},
        {"characters_not_bytes",
         {{I(1), T("Run")}},
         {{I(1), T(a38 + "\xc3\xa9\xc3\xbc"
                         "zz")}},
         "",
         "{\"" + std::string(38, 'A') + "\\u00c9\\u00dc\": \"Run\"}"},
        {"quote_in_id", {{I(1), T("Run")}}, {{I(1), T("a\"b\\c")}}, "", R"({"A\"B\\C": "Run"})"},
        {"later_transfer_wins_in_place",
         {{I(1), T("One")}, {I(2), T("Two")}, {I(3), T("Three")}},
         {{I(1), T("aaa")}, {I(2), T("bbb")}, {I(3), T("AAA")}},
         "",
         R"({"AAA": "Three", "BBB": "Two"})"},
        {"same_first_forty",
         {{I(1), T("One")}, {I(2), T("Two")}},
         {{I(1), T(a40 + "first")}, {I(2), T(std::string(40, 'A') + "second")}},
         "",
         "{\"" + std::string(40, 'A') + "\": \"Two\"}"},
        {"job_run_comparison",
         {{I(1), T("int one")},
          {I(1), T("int one again")},
          {R(2.0), T("real two")},
          {T("3"), T("text three")},
          {I(3), T("int three")},
          {NUL, T("null run")}},
         {{R(1.0), T("k1")}, {I(2), T("k2")}, {T("3"), T("k3")}, {I(3), T("k4")}, {NUL, T("k5")}, {I(1), T("k6")}},
         "",
         R"({"K1": "int one", "K2": "real two", "K3": "text three", "K4": "int three", "K5": "null run", "K6": "int one"})"},
        {"name_kinds",
         {{I(1), I(42)}, {I(2), R(2.5)}, {I(3), R(1.0)}, {I(4), NUL}, {I(5), I(-7)}},
         {{I(1), T("n1")}, {I(2), T("n2")}, {I(3), T("n3")}, {I(4), T("n4")}, {I(5), T("n5")}},
         "",
         R"({"N1": 42, "N2": 2.5, "N3": 1.0, "N4": null, "N5": -7})"},
        {"escapes",
         {{I(1), T("say \"hi\" \\ / \n\t\r\b\f\x01\x7f")}, {I(2), T("\xc3\x9cn\xc3\xaf \xf0\x9f\x98\x80")}},
         {{I(1), T("e1")}, {I(2), T("e2")}},
         "",
         "{\"E1\": \"say \\\"hi\\\" \\\\ / \\n\\t\\r\\b\\f\\u0001\x7f\", \"E2\": \"\\u00dcn\\u00ef \\ud83d\\ude00\"}"},
        {"no_transfers", {{I(1), T("Run")}}, {}, "", "{}"},
        {"no_transfers_no_job_runs", {}, {}, "DROP TABLE job_runs;", "{}"},
    };
    Workspace space;
    for (const InfoCase& c : cases) {
        fs::create_directories(space.source() / c.folder);
        make_server_db(space.source() / c.folder / "data.db", c.job_runs, c.transfers, c.extra_sql);
    }
    // Taken after the databases are made and before the run, so that a difference at the end can
    // only come from the run.
    const std::string before = tree_fingerprint(space.source());
    const RunResult result = space.run();
    // A failed run ends the test here, with the tool's error output, instead of a row of
    // misleading mismatches below.
    ASSERT_EQ(result.status, 0) << result.err;
    for (const InfoCase& c : cases) {
        EXPECT_EQ(read_file(space.output() / c.folder / "transfers_info.json"), c.expected) << c.folder;
    }
    EXPECT_EQ(tree_fingerprint(space.source()), before);
}

// The key is the first 40 characters, then their full upper case: a letter may become
// several, so a key can be longer than 40 characters.
TEST(TransfersInfo, KeysTakeTheFullUnicodeUpperCase) {
    // The literals are split after \x9F because a hex escape takes in every hex digit that
    // follows: an "e" or "b" in the same literal would become part of the escape. In the last case
    // the cut keeps 39 letters and the sharp s and drops the "b", then the sharp s becomes SS,
    // giving 41 characters. Upper-casing before the cut would leave only one S.
    const struct {
        const char* folder;
        std::string folderid;
        std::string key;  // as written in the JSON text
    } cases[] = {
        {"ascii", "abc-xyz_0123~", "ABC-XYZ_0123~"},
        {"n_preceded_by_apostrophe", "\xC5\x89", "\\u02bcN"},
        {"iota_with_dialytika_and_tonos", "\xCE\x90", "\\u0399\\u0308\\u0301"},
        {"armenian_ech_yiwn", "\xD6\x87", "\\u0535\\u0552"},
        {"h_with_line_below", "\xE1\xBA\x96", "H\\u0331"},
        {"j_with_caron", "\xC7\xB0", "J\\u030c"},
        {"alpha_with_ypogegrammeni", "\xE1\xBE\xB3", "\\u0391\\u0399"},
        {"sharp_s",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        {"cut_before_upper_case",
         std::string(39, 'a') + "\xC3\x9F"
                                "b",
         std::string(39, 'A') + "SS"},
    };
    Workspace space;
    for (const auto& c : cases) {
        fs::create_directories(space.source() / c.folder);
        make_server_db(space.source() / c.folder / "data.db", {{I(1), T("Run")}}, {{I(1), T(c.folderid)}});
    }
    const std::string before = tree_fingerprint(space.source());
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& c : cases) {
        EXPECT_EQ(read_file(space.output() / c.folder / "transfers_info.json"), "{\"" + c.key + "\": \"Run\"}")
            << c.folder;
        Sqlite copy(space.output() / c.folder / "data.sanitized0.db");
        // The single transfer's id must have changed in the copy, while the key above still comes
        // from the original one.
        EXPECT_NE(copy.text("SELECT folderid FROM transfers"), c.folderid) << c.folder;
    }
    EXPECT_EQ(tree_fingerprint(space.source()), before);
}

// Two transfers share one job run, so the same name has to appear under both keys.
TEST(TransfersInfo, HoldsTheFolderIdsOfTheSourceNotOfTheCopy) {
    Workspace space;
    make_server_db(space.source() / "data.db", {{I(1), T("Run")}}, {{I(1), T("abcdef")}, {I(1), T("fedcba")}});
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(space.output() / "transfers_info.json"), R"({"ABCDEF": "Run", "FEDCBA": "Run"})");
    Sqlite copy(space.output() / "data.sanitized0.db");
    for (const auto& row : copy.query("SELECT folderid FROM transfers")) {
        // The result is null when the cell is not text, so it is asserted before it is
        // dereferenced.
        const auto* id = std::get_if<std::string>(&row[0]);
        ASSERT_NE(id, nullptr);
        // Each copied id is checked against both originals, so swapping the two ids would fail as
        // well.
        EXPECT_NE(*id, "abcdef");
        EXPECT_NE(*id, "fedcba");
    }
}

// Both databases use the ids 1 and 2 for different runs, so each transfer must be looked up in its
// own database. The ids "shared" and "SHARED" give one key, which makes the two databases collide.
TEST(TransfersInfo, DatabasesOfOneFolderAreMergedTheLaterWinning) {
    Workspace space;
    make_server_db(space.source() / "data.db", {{I(1), T("from data")}, {I(2), T("only data")}},
                   {{I(1), T("shared")}, {I(2), T("in_data")}});
    make_server_db(space.source() / "history.db", {{I(1), T("only history")}, {I(2), T("from history")}},
                   {{I(1), T("in_history")}, {I(2), T("SHARED")}});
    fs::create_directories(space.source() / "sub");
    make_server_db(space.source() / "sub" / "data.db", {{I(1), T("sub run")}}, {{I(1), T("in_sub")}});

    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    // The listing order decides which database comes first; the log tells it.
    const std::string log = space.log();
    const auto data_at = log.find("Processing '" + (space.source() / "data.db").string());
    const auto history_at = log.find("Processing '" + (space.source() / "history.db").string());
    // Without these checks a missing log line would give npos, and the comparison below would
    // still pick one of the two orders.
    ASSERT_NE(data_at, std::string::npos);
    ASSERT_NE(history_at, std::string::npos);
    // If data.db comes first, SHARED and IN_DATA are entered, then history.db adds IN_HISTORY at
    // the end and replaces the name of SHARED where it stands. In the other order IN_HISTORY and
    // SHARED come first, and data.db has the last word on SHARED.
    const std::string expected =
        data_at < history_at ? R"({"SHARED": "from history", "IN_DATA": "only data", "IN_HISTORY": "only history"})"
                             : R"({"IN_HISTORY": "only history", "SHARED": "from data", "IN_DATA": "only data"})";
    EXPECT_EQ(read_file(space.output() / "transfers_info.json"), expected);
    EXPECT_EQ(read_file(space.output() / "sub" / "transfers_info.json"), R"({"IN_SUB": "sub run"})")
        << "maps are never merged across folders";
    // Two databases feed this file but it is reported as saved once. The path in the message lies
    // beside the tool with links resolved, hence the canonical call. The file in sub has a
    // different path and is not counted.
    EXPECT_EQ(
        count_lines_containing(
            log, "Original transfers data saved to '" +
                     (fs::canonical(space.tool()).parent_path() / "sanitizer_output" / "transfers_info.json").string()),
        1U);
}

// The text is compared for equality, so it must follow the tool's message to the letter.
std::string unknown_warning(const std::string& table) {
    return "Unknown table '" + table + "'. It won't be sanitized. Make sure it doesn't have sensitive data";
}

// Level, logger and the whole message must match, and the table name is compared with its case, so
// Profiles and profiles are different tables here.
std::size_t warnings_about(const std::string& log, const std::string& table) {
    std::size_t count = 0;
    for (const LogLine& line : parse_log(log)) {
        if (line.level == "WARNING" && line.logger == "Table" && line.message == unknown_warning(table)) ++count;
    }
    return count;
}

// Connecting, the transfers table lookup and the run's own table list warn; the job run
// lookup of every transfer does not, so the log does not grow with the data.
TEST(TransfersInfo, EveryUnregisteredTableIsWarnedAboutThreeTimesWhateverTheTransfers) {
    struct Case {
        const char* what;
        int transfers;
        std::string extra_sql;
        // Each of these must be warned about exactly three times.
        std::vector<std::string> unknown;
        // These must not appear in quotes on any log line, whatever its level.
        std::vector<std::string> known;
    };
    // With three transfers, one warning per transfer would also make three; the cases with 500 and
    // with none rule that out. AUTOINCREMENT makes sqlite_sequence, which stays silent, and
    // ANALYZE makes sqlite_stat1, which is warned about. The view is not reported either.
    const Case cases[] = {
        {"two unknown, three transfers",
         3,
         "CREATE TABLE custom_reports (id INTEGER PRIMARY KEY, title TEXT);"
         "CREATE TABLE Profiles (id INTEGER PRIMARY KEY, settings TEXT);"
         "INSERT INTO Profiles VALUES (1, 'not even json');",
         {"custom_reports", "Profiles"},
         {}},
        {"two unknown, many transfers",
         500,
         "CREATE TABLE custom_reports (id INTEGER PRIMARY KEY, title TEXT);"
         "CREATE TABLE support_notes (id INTEGER PRIMARY KEY, body TEXT);",
         {"custom_reports", "support_notes"},
         {}},
        {"one unknown, no transfers", 0, "CREATE TABLE PROFILES (id INTEGER PRIMARY KEY);", {"PROFILES"}, {}},
        {"sqlite internals",
         1,
         "CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);"
         "INSERT INTO tags (name) VALUES ('finance');"
         "CREATE INDEX tags_by_name ON tags (name); ANALYZE;",
         {"sqlite_stat1"},
         {"sqlite_sequence", "tags"}},
        {"only registered names",
         2,
         "CREATE TABLE acl_passwords (id INTEGER PRIMARY KEY, hash TEXT);"
         "INSERT INTO acl_passwords VALUES (1, 'hash-of-a-password');"
         "CREATE TABLE CpuJobs (id INTEGER PRIMARY KEY); CREATE TABLE CpuClientWorkers (id INTEGER PRIMARY KEY);"
         "CREATE VIEW some_view AS SELECT * FROM transfers;",
         {},
         {"acl_passwords", "CpuJobs", "CpuClientWorkers", "some_view", "job_runs", "transfers"}},
    };
    for (const Case& c : cases) {
        // A new workspace for each case keeps the warnings of one case out of the counts of the
        // next.
        Workspace space;
        std::vector<TransferRow> transfers;
        for (int i = 0; i < c.transfers; ++i)
            transfers.push_back({I(1), T("folder" + std::to_string(i))});
        make_server_db(space.source() / "data.db", {{I(1), T("Run")}}, transfers, c.extra_sql);
        const RunResult result = space.run();
        ASSERT_EQ(result.status, 0) << c.what << "\n" << result.err;
        const std::string log = space.log();
        for (const std::string& table : c.unknown) {
            EXPECT_EQ(warnings_about(log, table), 3U) << c.what << ": " << table << "\n" << log;
            // The warnings are expected in the error output as well as in the log, equally often.
            EXPECT_EQ(warnings_about(result.err, table), 3U) << c.what;
        }
        for (const std::string& table : c.known) {
            // The quotes around the name matter: they keep a path such as transfers_info.json from
            // counting as a mention of transfers.
            EXPECT_EQ(count_lines_containing(log, "'" + table + "'"), 0U) << c.what << ": " << table << "\n" << log;
        }
        // The total catches warnings about anything the case does not list. With two unknown
        // tables it must be 6, and with none it must be 0.
        std::size_t all_warnings = 0;
        for (const LogLine& line : parse_log(log))
            all_warnings += line.level == "WARNING" ? 1 : 0;
        EXPECT_EQ(all_warnings, c.unknown.size() * 3) << c.what << "\n" << log;
    }
}

// The Profiles row holds settings in JSON and acl_passwords holds text, blob, real and NULL cells,
// so a rewrite or a change of type would show.
TEST(TransfersInfo, UnregisteredAndRuleLessTablesReachTheCopyUnchanged) {
    Workspace space;
    make_server_db(
        space.source() / "data.db", {{I(1), T("Run")}}, {{I(1), T("abc")}},
        "CREATE TABLE Profiles (id INTEGER PRIMARY KEY, settings TEXT);"
        "INSERT INTO Profiles VALUES (1, '{\"settings\": [{\"values\": {\"server_origin\": \"10.1.2.3\"}}]}');"
        "CREATE TABLE acl_passwords (id INTEGER PRIMARY KEY, hash TEXT, salt BLOB, rounds REAL);"
        "INSERT INTO acl_passwords VALUES (1, 'hash-of-a-password', x'00ff10', 1.5), (2, NULL, NULL, 3);");
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    Sqlite source(space.source() / "data.db");
    Sqlite copy(space.output() / "data.sanitized0.db");
    // typeof is selected too because the integer 3 goes into a REAL column: the copy must hold it
    // in the same storage class as the source, not just an equal number.
    for (const char* query : {"SELECT * FROM Profiles ORDER BY id",
                              "SELECT *, typeof(rounds) FROM acl_passwords ORDER BY id", "SELECT * FROM job_runs"}) {
        EXPECT_EQ(copy.query(query), source.query(query)) << query;
    }
    EXPECT_EQ(count_lines_containing(space.log(), "[ProfilesTable]"), 0U) << "Profiles is not profiles";
}

}  // namespace
}  // namespace testing_support
