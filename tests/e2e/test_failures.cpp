// Runs that fail, and what they leave: one error line, exit status 1, no half-made copy of
// the database in progress, earlier folders intact, the source untouched. Also what a
// successful copy must not carry over: replaced or deleted values, trigger side effects,
// and statement text built from hostile table and column names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

using sanitize::CellValue;

// These two fix the type of a stored cell: I(1) is an integer and T("1") a text. One failure case
// below turns on exactly this difference.
CellValue I(std::int64_t v) { return v; }
CellValue T(const std::string& v) { return v; }

// The one line of stderr that is not a log line, which must start with the error kind,
// optionally followed by ": message" and/or " (context)".
std::string error_line(const RunResult& result) {
    const auto lines = other_lines(result.err);
    // Returns a description instead of a line, so the caller's check of the error kind fails and
    // prints the whole of stderr with it.
    if (lines.size() != 1) return "expected one error line, got " + std::to_string(lines.size()) + ":\n" + result.err;
    return lines[0];
}

bool starts_with_kind(const std::string& line, const std::string& start) {
    if (line.rfind(start, 0) != 0) return false;
    // A start with a colon already reaches into the message, so the prefix is enough. A bare kind
    // must end there: "TypeError" accepts "TypeError: ..." and "TypeError (...)" but not a longer
    // word that begins the same way. '\0' stands for the end of the line.
    if (start.find(':') != std::string::npos) return true;
    const char next = line.size() > start.size() ? line[start.size()] : '\0';
    return next == '\0' || next == ':' || next == ' ';
}

// A finished folder (the source root) and a failing one (site/), handled after it.
class FailingRun {
public:
    explicit FailingRun(const std::function<void(const fs::path&)>& build_failing) {
        // The folder that succeeds. Its transfers info is compared later as {"GOOD": "Good run"},
        // so these two arguments and that text must change together.
        make_simple_db(m_space.source() / "data.db", "good", "Good run");
        // The folder must exist before `build_failing` is called, because the builders write their
        // database straight to a path inside it.
        fs::create_directories(m_space.source() / "site");
        build_failing(failing_source());
        // Taken after both databases are built and before the tool runs, so a later difference
        // can't come from the fixture itself.
        m_before = tree_fingerprint(m_space.source());
        m_result = m_space.run();
    }
    const Workspace& space() const { return m_space; }
    const RunResult& result() const { return m_result; }
    fs::path failing_source() const { return m_space.source() / "site" / "data.db"; }
    bool source_unchanged() const { return tree_fingerprint(m_space.source()) == m_before; }

    // Everything that a failed run must leave as stated, reported as one text ("" when so).
    std::string check_leftovers(bool copy_kept) const {
        // Collects each broken expectation as a line of text instead of stopping at the first, so
        // one failure shows the whole state. `copy_kept` is true when the failure comes after the
        // failing folder's database was finished.
        std::string problems;
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok) problems += what + "\n";
        };
        const fs::path out = m_space.output();
        const fs::path site = out / "site";
        expect(m_result.status == 1, "exit status " + std::to_string(m_result.status) + " instead of 1");
        // A crash also ends a run, so an orderly failure is told apart by the absence of a signal.
        expect(m_result.signal == 0, "ended by signal " + std::to_string(m_result.signal));
        expect(source_unchanged(), "the source tree was changed");
        // The folder finished before the failure keeps its copy and its transfers info.
        expect(integrity_of(out / "data.sanitized0.db") == "ok", "the earlier folder's copy is not sound");
        expect(read_file(out / "transfers_info.json") == R"({"GOOD": "Good run"})",
               "the earlier folder's transfers_info.json changed: " + read_file(out / "transfers_info.json"));
        // The failing folder: no transfers info, no temporary or journal files.
        expect(!fs::exists(site / "transfers_info.json"), "transfers_info.json written for the failing folder");
        // Matches these parts anywhere in a file name of the failing folder, so a file left by
        // SQLite or a half-written copy is found whatever its full name is.
        for (const char* leftover : {".incomplete", "-journal", "-wal", "-shm", ".tmp"}) {
            expect(entries_containing(site, leftover).empty(), std::string("a '") + leftover + "' file remains");
        }
        const auto copies = entries_containing(site, ".sanitized");
        if (copy_kept) {
            // Compares the whole list, so a second copy beside the expected one fails as well as a
            // missing one.
            expect(copies == std::vector<std::string>{"data.sanitized0.db"}, "the finished copy is missing");
            expect(integrity_of(site / "data.sanitized0.db") == "ok", "the finished copy is not sound");
        } else {
            // The message is built before expect() looks at the condition, so front() has to be
            // avoided here for an empty list, where it would be undefined.
            expect(copies.empty(), "a copy of the failing database remains: " +
                                       (copies.empty() ? std::string() : copies.front()));
        }
        // output.log: every line logged before the failure, as on stderr, and no error.
        const std::string log = m_space.log();
        // The log must hold the same lines in the same order as stderr once the error line is
        // taken out, so a log cut short by the failure would show.
        expect(lines_of(log) == log_lines(m_result.err), "output.log differs from the log lines on stderr");
        expect(count_lines_containing(log, "Processing '" + failing_source().string() + "'...") == 1,
               "no Processing line for the failing database");
        // "Done" must appear once when the copy was finished and not at all when the failure came
        // earlier.
        expect(count_lines_containing(log, "Done with '" + failing_source().string() + "'") == (copy_kept ? 1U : 0U),
               "wrong number of Done lines for the failing database");
        expect(count_lines_containing(log, "Original transfers data saved to '" + (site / "").string()) == 0,
               "transfers info of the failing folder logged as saved");
        return problems;
    }

private:
    Workspace m_space;
    // Fingerprint of the source tree before the run; source_unchanged() computes a new one and
    // compares.
    std::string m_before;
    RunResult m_result;
};

struct FailureCase {
    // Shown by SCOPED_TRACE, as the cases share a single test and would otherwise be hard to tell
    // apart.
    const char* what;
    std::function<void(const fs::path&)> build;
    // Given without a colon, this is just the error kind; with one, it also fixes the start of the
    // message, as starts_with_kind() explains by its two branches.
    std::string error_start;
};

void sql_db(const fs::path& path, const std::string& sql) {
    Sqlite db(path);
    db.exec(sql);
}

// Gives a database a usable job_runs table, so that the error of a case can come only from what is
// wrong with its transfers table.
const std::string JOB_RUNS = "CREATE TABLE job_runs (id, name); INSERT INTO job_runs VALUES (1, 'Run');";

TEST(Failures, EachFailureEndsTheRunAndLeavesNoHalfMadeCopy) {
    const FailureCase cases[] = {
        {"no transfers table",
         [](const fs::path& p) { sql_db(p, JOB_RUNS + "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT);"); },
         "TableNotFoundException: no table named 'transfers' ("},
        {"Transfers in another case",
         [](const fs::path& p) {
             // SQLite itself would accept either spelling in a statement. The expected error shows
             // that the tool looks for the exact name.
             sql_db(p, JOB_RUNS + "CREATE TABLE Transfers (id INTEGER PRIMARY KEY, job_run_id, folderid);"
                                  "INSERT INTO Transfers VALUES (1, 1, 'abc');");
         },
         "TableNotFoundException: no table named 'transfers' ("},
        {"empty file", [](const fs::path& p) { write_file(p, ""); },
         "TableNotFoundException: no table named 'transfers' ("},
        {"transfers without job_runs",
         [](const fs::path& p) { make_server_db(p, {}, {{I(1), T("abc")}}, "DROP TABLE job_runs;"); },
         "TableNotFoundException: no table named 'job_runs' ("},
        {"job run id matching nothing",
         [](const fs::path& p) { make_server_db(p, {{I(1), T("Run")}}, {{I(1), T("abc")}, {I(2), T("def")}}); },
         "EntryNotFoundException: row 2 of table 'transfers' (id 2): no row of table 'job_runs' has the id 2 ("},
        {"text job run id against a number",
         [](const fs::path& p) { make_server_db(p, {{I(1), T("Run")}}, {{T("1"), T("abc")}}); },
         "EntryNotFoundException: row 1 of table 'transfers' (id 1): no row of table 'job_runs' has the id '1' ("},
        {"null folder id",
         [](const fs::path& p) { make_server_db(p, {{I(1), T("Run")}}, {{I(1), std::monostate{}}}); },
         "TypeError"},
        {"integer folder id", [](const fs::path& p) { make_server_db(p, {{I(1), T("Run")}}, {{I(1), I(1234)}}); },
         "TypeError"},
        {"real folder id", [](const fs::path& p) { make_server_db(p, {{I(1), T("Run")}}, {{I(1), 12.5}}); },
         "TypeError"},
        {"no folderid column",
         [](const fs::path& p) {
             sql_db(p, JOB_RUNS + "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id);"
                                  "INSERT INTO transfers VALUES (1, 1);");
         },
         "MissingColumnError"},
        {"no job_run_id column",
         [](const fs::path& p) {
             sql_db(p, JOB_RUNS + "CREATE TABLE transfers (id INTEGER PRIMARY KEY, folderid);"
                                  "INSERT INTO transfers VALUES (1, 'abc');");
         },
         "MissingColumnError"},
        {"no name column in job_runs",
         [](const fs::path& p) {
             // Replaces the fixture's job_runs by one whose row has a matching id but no name, so
             // the lookup of the job run isn't what fails.
             make_server_db(p, {}, {{I(1), T("abc")}},
                            "DROP TABLE job_runs; CREATE TABLE job_runs (id); INSERT INTO job_runs VALUES (1);");
         },
         "MissingColumnError"},
        {"not a database",
         [](const fs::path& p) { write_file(p, std::string(4096, 'x') + "plain text that is not a database"); },
         "DatabaseError: file is not a database"},
        {"invalid UTF-8 in a transfers row",
         [](const fs::path& p) {
             // The byte 0xFF can't occur in UTF-8. The cast stores the two bytes as text, so
             // reading the row has to decode them; as a blob they would be no error.
             make_server_db(p, {{I(1), T("Run")}}, {{I(1), T("abc")}},
                            "UPDATE transfers SET rw_secret = CAST(x'ff41' AS TEXT);");
         },
         "DatabaseError"},
        {"a rule fails after other tables were changed",
         [](const fs::path& p) {
             // The text in `profiles` doesn't parse as JSON, while bootstrap_tokens and transfers
             // are tables whose values get replaced. The failed run must not leave their partly
             // handled copy behind.
             make_server_db(p, {{I(1), T("Run")}}, {{I(1), T("abc")}},
                            "CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT);"
                            "INSERT INTO bootstrap_tokens VALUES (1, 'TOKENOFTHESOURCE');"
                            "CREATE TABLE profiles (id INTEGER PRIMARY KEY, settings TEXT);"
                            "INSERT INTO profiles VALUES (1, 'this is not json');");
         },
         "JsonDecodeError"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new workspace with its own good folder, so nothing left by one case can
        // help or hurt the next.
        FailingRun run(c.build);
        const std::string line = error_line(run.result());
        EXPECT_TRUE(starts_with_kind(line, c.error_start)) << "error line: " << line;
        EXPECT_EQ(run.check_leftovers(false), "") << "stderr:\n" << run.result().err;
    }
}

TEST(Failures, ABlobFolderIdFailsAtTheTransfersInfoAndKeepsTheFinishedCopy) {
    FailingRun run([](const fs::path& p) {
        // Job run 1 exists, so the row passes the lookup, and the blob becomes an error only when
        // the folder ids are written as JSON. The database is finished by then, hence
        // check_leftovers(true), unlike the null and number ids above.
        make_server_db(p, {{I(1), T("Run")}}, {{I(1), sanitize::Blob{{'a', 'b', 'c'}}}});
    });
    const std::string line = error_line(run.result());
    EXPECT_TRUE(starts_with_kind(line, "JsonEncodeError")) << line;
    EXPECT_EQ(run.check_leftovers(true), "") << "stderr:\n" << run.result().err;
}

TEST(Failures, ErrorLinesAreSingleLinesWithoutCellValues) {
    // A folder id holding a line break and a secret-looking text must not leak into the report.
    FailingRun run([](const fs::path& p) {
        // No job run has the id 99, so the error is about this very row. Printing its folder id
        // would split the report at the line break, which error_line() refuses, and would show the
        // text searched for below.
        make_server_db(p, {{I(1), T("Run")}}, {{I(99), T("SECRETFOLDER\nSECONDLINE")}});
    });
    const std::string line = error_line(run.result());
    EXPECT_TRUE(starts_with_kind(line, "EntryNotFoundException")) << line;
    EXPECT_EQ(run.result().err.find("SECRETFOLDER"), std::string::npos) << run.result().err;
}

// The raw bytes of a file contain a text.
bool file_contains(const fs::path& path, const std::string& text) {
    // Reads the file without SQLite, so a text in a free page or in the unused part of a page is
    // found although no query returns it.
    return read_file(path).find(text) != std::string::npos;
}

TEST(CopyContent, NoReplacedOrDeletedValueRemainsInTheCopyFile) {
    Workspace space;
    std::string deleted_rows;
    // Rows that are inserted and then deleted, to leave their text in the file without being part
    // of any table.
    for (int i = 0; i < 40; ++i) {
        deleted_rows += "INSERT INTO scratch (note) VALUES ('DELETEDSECRET123 row " + std::to_string(i) + "');";
    }
    make_server_db(space.source() / "data.db", {{I(1), T("Run")}}, {{I(1), T("FOLDERIDSECRET0123456789")}},
                   "PRAGMA secure_delete = OFF;"
                   "CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT);"
                   "INSERT INTO bootstrap_tokens VALUES (1, 'BOOTSTRAPTOKENSECRET42');"
                   "CREATE TABLE scratch (id INTEGER PRIMARY KEY, note TEXT);" +
                       deleted_rows +
                       "DELETE FROM scratch;"
                       "INSERT INTO transfers (job_run_id, folderid, rw_secret) VALUES (1, 'x', 'DELETEDTRANSFER777');"
                       "DELETE FROM transfers WHERE folderid = 'x';");
    const fs::path source = space.source() / "data.db";
    const std::vector<std::string> secrets = {"BOOTSTRAPTOKENSECRET42", "FOLDERIDSECRET0123456789",
                                              "GRWSECRETOFTHESOURCE",   "HROSECRETOFTHESOURCE",
                                              "DELETEDSECRET123",       "DELETEDTRANSFER777"};
    for (const std::string& secret : secrets) {
        // Stops the test if the source lacks a text, because its absence from the copy would then
        // prove nothing.
        ASSERT_TRUE(file_contains(source, secret)) << "the fixture must hold " << secret << " in its bytes";
    }
    const std::string before = tree_fingerprint(space.source());
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;

    const fs::path copy = space.output() / "data.sanitized0.db";
    ASSERT_EQ(integrity_of(copy), "ok");
    for (const std::string& secret : secrets) {
        EXPECT_FALSE(file_contains(copy, secret)) << secret << " is still in the bytes of the copy";
    }
    Sqlite db(copy);
    // The counts show that the texts are gone because values were replaced and free space was
    // dropped, not because tables or live rows were lost: one token and one transfer are still
    // there.
    EXPECT_EQ(std::get<std::int64_t>(db.scalar("SELECT COUNT(*) FROM scratch")), 0);
    EXPECT_EQ(std::get<std::int64_t>(db.scalar("SELECT COUNT(*) FROM bootstrap_tokens")), 1);
    EXPECT_EQ(std::get<std::int64_t>(db.scalar("SELECT COUNT(*) FROM transfers")), 1);
    EXPECT_EQ(entries_containing(space.output(), "-journal"), std::vector<std::string>{});
    EXPECT_EQ(tree_fingerprint(space.source()), before);
}

TEST(CopyContent, TriggersOfTheDatabaseDoNotFireButStayInTheSchema) {
    Workspace space;
    // Both triggers write the old value into token_audit when a row is updated. If they fired
    // while the tool replaces values, the originals would move into a table that no rule covers.
    make_server_db(space.source() / "data.db", {{I(1), T("Run")}}, {{I(1), T("abc")}},
                   "CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT);"
                   "INSERT INTO bootstrap_tokens VALUES (1, 'TOKENONE'), (2, 'TOKENTWO');"
                   "CREATE TABLE token_audit (id INTEGER PRIMARY KEY, old_value TEXT);"
                   "CREATE TRIGGER audit_tokens AFTER UPDATE ON bootstrap_tokens BEGIN "
                   "  INSERT INTO token_audit (old_value) VALUES (OLD.token); END;"
                   "CREATE TRIGGER audit_transfers BEFORE UPDATE ON transfers BEGIN "
                   "  INSERT INTO token_audit (old_value) VALUES (OLD.rw_secret); END;");
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;

    const fs::path copy = space.output() / "data.sanitized0.db";
    Sqlite db(copy);
    EXPECT_EQ(std::get<std::int64_t>(db.scalar("SELECT COUNT(*) FROM token_audit")), 0)
        << "a trigger carried original values into the copy";
    // The bytes are searched before the update at the end of the test, which makes a trigger write
    // an old value into the copy on purpose.
    EXPECT_FALSE(file_contains(copy, "TOKENONE"));
    EXPECT_FALSE(file_contains(copy, "GRWSECRETOFTHESOURCE"));
    EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::vector<CellValue>>{{T("audit_tokens")}, {T("audit_transfers")}}));
    // Shows that the row was really changed; otherwise silent triggers would be no surprise.
    EXPECT_NE(db.text("SELECT token FROM bootstrap_tokens WHERE id = 1"), "TOKENONE");
    // The triggers still work for whoever uses the copy afterwards.
    db.exec("UPDATE bootstrap_tokens SET token = 'later' WHERE id = 2");
    // One update, one row: the trigger fired once, and the table was empty before it.
    EXPECT_EQ(std::get<std::int64_t>(db.scalar("SELECT COUNT(*) FROM token_audit")), 1);
}

TEST(CopyContent, HostileTableAndColumnNamesAreOnlyNames) {
    // Put between double quotes without doubling its own, this name would end at the first quote
    // and the rest would run as a statement that drops `jobs`.
    const std::string hostile = "a\"; DROP TABLE jobs; --";
    Workspace space;
    // Each way of quoting gets a name that could break it: a double quote, a closing bracket and a
    // backtick. The two values in bootstrap_tokens try the same with a single quote, one in a
    // column that is replaced and one in a column that is kept.
    make_server_db(space.source() / "data.db", {{I(1), T("Run")}}, {{I(1), T("abc")}},
                   "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT);"
                   "INSERT INTO jobs VALUES (1, 'Project sync'), (2, 'Nightly backup');"
                   "CREATE TABLE \"a\"\"; DROP TABLE jobs; --\" (id INTEGER PRIMARY KEY, v TEXT);"
                   "INSERT INTO \"a\"\"; DROP TABLE jobs; --\" VALUES (1, 'kept as it is');"
                   "CREATE TABLE \"weird]name\" (id INTEGER PRIMARY KEY, `back``tick` TEXT);"
                   "INSERT INTO \"weird]name\" VALUES (1, 'also kept');"
                   "CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT, \"note\"\"; DROP TABLE jobs; --\" TEXT);"
                   "INSERT INTO bootstrap_tokens VALUES (1, 'x''); DROP TABLE jobs; --', 'x''); DELETE FROM jobs; --');");
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_GE(count_lines_containing(space.log(), "Unknown table '" + hostile +
                                                      "'. It won't be sanitized. Make sure it doesn't have sensitive data"),
              1U)
        << space.log();
    EXPECT_GE(count_lines_containing(space.log(), "Unknown table 'weird]name'."), 1U) << space.log();

    Sqlite source(space.source() / "data.db");
    Sqlite copy(space.output() / "data.sanitized0.db");
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
    // Every table but the two with rules is exactly as in the source.
    for (const auto& row : source.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        const std::string name = std::get<std::string>(row[0]);
        if (name == "bootstrap_tokens" || name == "transfers") continue;
        std::string quoted = "\"";
        // Doubles each double quote, as SQL asks for inside a quoted name: a"; becomes "a""; with
        // the opening quote in front.
        for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        quoted += "\"";
        EXPECT_EQ(copy.query("SELECT * FROM " + quoted + " ORDER BY rowid"),
                  source.query("SELECT * FROM " + quoted + " ORDER BY rowid"))
            << name;
    }
    // Compares the names of the whole schema, so an object dropped or created by an injected
    // statement would show even if the loop above never met it.
    EXPECT_EQ(copy.query("SELECT name FROM sqlite_master ORDER BY name"),
              source.query("SELECT name FROM sqlite_master ORDER BY name"));
    // Reads the hostile column by its quoted name. Its value has to come back unchanged, while the
    // token beside it must have been replaced.
    EXPECT_EQ(copy.text("SELECT \"note\"\"; DROP TABLE jobs; --\" FROM bootstrap_tokens"), "x'); DELETE FROM jobs; --");
    EXPECT_NE(copy.text("SELECT token FROM bootstrap_tokens"), "x'); DROP TABLE jobs; --");
    // The injected texts try both DROP and DELETE; two rows left in `jobs` show that neither was
    // carried out.
    EXPECT_EQ(std::get<std::int64_t>(copy.scalar("SELECT COUNT(*) FROM jobs")), 2);
}

}  // namespace
}  // namespace testing_support
