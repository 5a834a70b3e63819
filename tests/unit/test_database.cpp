// The database layer on real SQLite files: connecting and releasing, the table list and its
// kinds, entries, updates, the transfers lookups and the agent files database.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packages/database/db.hpp"
#include "support/errors.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

namespace fs = std::filesystem;
using fs::path;
using testing_support::Sqlite;
using testing_support::TempDir;

// The parameter type fixes which kind of cell comes out: I(1) holds an integer and R(1.0) a real.
// The lookup and storage class tests depend on the two staying distinct.
CellValue I(std::int64_t v) {
    return v;
}
CellValue R(double v) {
    return v;
}
// Takes a std::string so that a literal such as T("1") becomes a text cell and not a pointer or a
// number.
CellValue T(const std::string& v) {
    return v;
}
// The empty alternative of CellValue stands for SQL NULL, so a NULL cell compares equal to this
// and to no number, text or blob.
const CellValue NUL = std::monostate{};

// Lists the tables afresh and moves the match out of that list, so the caller owns it. When no
// name matches exactly, the failure is recorded but the test goes on with a null pointer, which is
// why callers assert the result before using it.
std::unique_ptr<Table> table_named(Database& db, const std::string& name) {
    for (auto& table : db.tables()) {
        if (table->name() == name) return std::move(table);
    }
    ADD_FAILURE() << "no table " << name;
    return nullptr;
}

// Puts the kind of the cell in front of its text, because the integer 1 and the text '1' could
// otherwise look the same in a failure message.
std::string describe(const CellValue& v) {
    return std::string(cell_kind(v)) + " " + cell_to_string(v);
}

// job_runs rows in this order; the first row whose id equals the wanted one is found.
const char* const JOB_RUNS_SQL =
    "CREATE TABLE job_runs (id, name);"
    "INSERT INTO job_runs VALUES (1, 'int one'), (1.0, 'real one'), ('1', 'text one'), (NULL, 'null id'),"
    " (2.5, 'two and a half'), (9007199254740992.0, 'two to the 53'), (x'01', 'blob one'), ('', 'empty text'),"
    " (0, 'zero'), ('abc', 'lower abc');";

// One id to look up and the name of the job run it must find. Both the direct lookup and the
// transfers lookup run over the same cases, which holds them to one set of matching rules.
struct LookupCase {
    CellValue id;
    std::optional<std::string> name;  // nothing: EntryNotFoundException
};

// The position of a case matters: the transfers test numbers its folder ids by it. The pair around
// two to the 53 checks exactness: 9007199254740993 turned into a double rounds to 9007199254740992
// and would wrongly find 'two to the 53'. Negative zero finds 'zero' because the two are equal as
// numbers.
const std::vector<LookupCase>& lookup_cases() {
    static const std::vector<LookupCase> cases = {
        {I(1), "int one"},
        {R(1.0), "int one"},   // an integer equals a real of the same value; the first row wins
        {T("1"), "text one"},  // a text never equals a number
        {NUL, "null id"},
        {R(2.5), "two and a half"},
        {I(9007199254740992), "two to the 53"},
        {I(9007199254740993), std::nullopt},  // compared exactly, not through a double
        {Blob{{0x01}}, "blob one"},
        {T(""), "empty text"},
        {I(0), "zero"},
        {R(-0.0), "zero"},
        {T("2.5"), std::nullopt},
        {T("1.0"), std::nullopt},
        {T(" 1"), std::nullopt},
        {T("ABC"), std::nullopt},  // texts compare exactly
        {I(2), std::nullopt},
        {R(1.5), std::nullopt},
    };
    return cases;
}

// Looks up each id through the public call and compares only the name, which is enough because
// each row of job_runs has a name of its own.
TEST(ServerDatabase, GetJobRunComparesIdsAsStoredAndTakesTheFirstMatch) {
    TempDir temp;
    {
        Sqlite db(temp / "data.db");
        // The id column is declared without a type, so SQLite converts nothing on insert: 1, 1.0
        // and '1' stay an integer, a real and a text. With a declared INTEGER type they would all
        // become the integer 1 and the cases would mean nothing.
        db.exec(JOB_RUNS_SQL);
    }
    ServerDatabase database((temp / "data.db").string());
    database.connect();
    for (const LookupCase& c : lookup_cases()) {
        if (c.name) {
            const Entry entry = database.get_job_run(c.id);
            EXPECT_EQ(entry["name"], CellValue(*c.name)) << describe(c.id);
        } else {
            EXPECT_THROW(database.get_job_run(c.id), EntryNotFoundException) << describe(c.id);
        }
    }
    database.release();
}

// Builds one transfer for each case that has a match and expects the names in the order of the
// transfers. Then it takes the cases without a match one at a time, each in a new database, since
// a single one makes the whole call throw.
TEST(ServerDatabase, TransfersDataFindsJobRunsByTheSameRules) {
    TempDir temp;
    std::string expected_keys;
    {
        Sqlite db(temp / "data.db");
        db.exec(JOB_RUNS_SQL);
        // job_run_id has no type either, so the bound id keeps its storage class: R(1.0) is stored
        // as a real and T("1") as a text. A typed column could change the id before the lookup
        // sees it.
        db.exec("CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id, folderid)");
        int n = 0;
        for (const LookupCase& c : lookup_cases()) {
            // Counts the skipped cases too, so the number in the folder id is the position in
            // lookup_cases(). The seventh case has no match, so f6 is followed by f8. The loop
            // that builds the expected list must count the same way.
            ++n;
            if (c.name)
                db.exec("INSERT INTO transfers (job_run_id, folderid) VALUES (?, ?)",
                        {c.id, T("f" + std::to_string(n))});
        }
    }
    ServerDatabase database((temp / "data.db").string());
    database.connect();
    const TransfersInfo info = database.get_transfers_data();
    database.release();
    // Copied into a vector of pairs so that the comparison covers the order of the entries as well
    // as their content.
    std::vector<std::pair<std::string, CellValue>> got;
    for (const auto& [key, value] : info.entries())
        got.emplace_back(key.bytes, value);
    std::vector<std::pair<std::string, CellValue>> expected;
    int n = 0;
    for (const LookupCase& c : lookup_cases()) {
        ++n;
        // The folder ids were stored with a small f; the keys come back upper-cased.
        if (c.name) expected.emplace_back("F" + std::to_string(n), *c.name);
    }
    EXPECT_EQ(got, expected);

    // Each id that matches nothing fails the whole lookup.
    for (const LookupCase& c : lookup_cases()) {
        if (c.name) continue;
        TempDir one;
        {
            Sqlite db(one / "data.db");
            db.exec(JOB_RUNS_SQL);
            db.exec("CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id, folderid)");
            // The first transfer points at a run that exists, so the exception can only come from
            // the second one, and a partly filled result is not returned.
            db.exec("INSERT INTO transfers (job_run_id, folderid) VALUES (1, 'first'), (?, 'second')", {c.id});
        }
        ServerDatabase failing((one / "data.db").string());
        failing.connect();
        EXPECT_THROW(failing.get_transfers_data(), EntryNotFoundException) << describe(c.id);
        failing.release();
    }
}

// Covers the three steps that make a key: cutting to forty characters, upper-casing, and merging
// keys that become equal through it.
TEST(ServerDatabase, TransfersDataKeysAreTheFirstFortyCharactersUpperCased) {
    TempDir temp;
    // Tells characters from bytes. Forty characters are the 39 letters and one whole accented
    // letter, 41 bytes in all; a cut at forty bytes would split that letter in the middle.
    const std::string accented = std::string(39, 'b') + "\xc3\xa9\xc3\xa9";  // 41 characters, 43 bytes
    {
        Sqlite db(temp / "data.db");
        db.exec(
            "CREATE TABLE job_runs (id, name); INSERT INTO job_runs VALUES (1, 'one'), (2, 'two'), (3, 'three');"
            "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id, folderid);");
        // Four transfers give three keys, because 'abc' and 'ABC' are the same key once
        // upper-cased. The last row belongs to run 3, so its name has to replace the one that run
        // 1 left there.
        db.exec("INSERT INTO transfers (job_run_id, folderid) VALUES (1, 'abc'), (2, ?), (3, ?), (3, 'ABC')",
                {T(std::string(45, 'd')), T(accented)});
    }
    ServerDatabase database((temp / "data.db").string());
    database.connect();
    const TransfersInfo info = database.get_transfers_data();
    database.release();
    ASSERT_EQ(info.size(), 3U);
    EXPECT_EQ(info.entries()[0].first.bytes, "ABC");
    EXPECT_EQ(info.entries()[0].second, T("three")) << "a later transfer takes the earlier key's place";
    // The stored folder id has 45 letters, so five are cut off.
    EXPECT_EQ(info.entries()[1].first.bytes, std::string(40, 'D'));
    // The bytes c3 89 are the capital of the accented letter c3 a9, so upper-casing has to reach
    // beyond ASCII.
    EXPECT_EQ(info.entries()[2].first.bytes, std::string(39, 'B') + "\xc3\x89");
    for (const auto& entry : info.entries())
        EXPECT_FALSE(entry.first.is_blob);
}

// An empty transfers table gives an empty result without asking for job_runs, while a direct
// request for that table or for a run still raises. A database that has no runs table is therefore
// acceptable as long as no transfer refers to a run.
TEST(ServerDatabase, TransfersWithoutRowsNeedNoJobRunsTable) {
    TempDir temp;
    {
        Sqlite db(temp / "data.db");
        db.exec("CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id, folderid)");
    }
    ServerDatabase database((temp / "data.db").string());
    database.connect();
    EXPECT_EQ(database.get_transfers_data().size(), 0U);
    EXPECT_THROW(database.get_job_runs_table(), TableNotFoundException);
    EXPECT_THROW(database.get_job_run(I(1)), TableNotFoundException);
    database.release();
}

// Names match in full and with their case, and only real tables count: the view named job_runs in
// the third case is not taken for the table.
TEST(ServerDatabase, TableLookupsFindOnlyTheExactNames) {
    struct Case {
        const char* sql;
        bool has_transfers;
        bool has_job_runs;
    };
    const Case cases[] = {
        {"CREATE TABLE transfers (id); CREATE TABLE job_runs (id);", true, true},
        {"CREATE TABLE Transfers (id); CREATE TABLE JOB_RUNS (id);", false, false},
        {"CREATE TABLE transfers_old (id); CREATE VIEW job_runs AS SELECT 1 AS id;", false, false},
        {"CREATE TABLE jobs (id);", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        TempDir temp;
        {
            Sqlite db(temp / "data.db");
            if (*c.sql) db.exec(c.sql);
        }
        ServerDatabase database((temp / "data.db").string());
        database.connect();
        if (c.has_transfers) {
            EXPECT_EQ(database.get_transfers_table()->class_name(), "TransfersTable") << c.sql;
        } else {
            EXPECT_THROW(database.get_transfers_table(), TableNotFoundException) << c.sql;
            // Reading the transfers data goes through the same table, so its absence raises the
            // same exception here and does not give an empty result.
            EXPECT_THROW(database.get_transfers_data(), TableNotFoundException) << c.sql;
        }
        if (c.has_job_runs) {
            EXPECT_EQ(database.get_job_runs_table()->class_name(), "JobRunsTable") << c.sql;
        } else {
            EXPECT_THROW(database.get_job_runs_table(), TableNotFoundException) << c.sql;
        }
        database.release();
    }
}

// The list follows the order in which SQLite recorded the tables. sqlite_sequence comes second
// because the AUTOINCREMENT column of profiles makes SQLite create it at that moment, and ANALYZE
// adds sqlite_stat1 at the end. The kind is chosen by the exact name, so cpu_jobs and the name
// with a trailing blank are unknown tables.
TEST(Database, TablesComeInCatalogueOrderWithTheirKinds) {
    TempDir temp;
    {
        Sqlite db(temp / "data.db");
        db.exec(
            "CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, settings TEXT);"
            "CREATE TABLE CpuJobs (id);"
            "CREATE TABLE cpu_jobs (id);"
            "CREATE TABLE transfer_clients (id);"
            "CREATE TABLE acl_passwords (id);"
            "CREATE TABLE \"transfers \" (id);"
            "CREATE TABLE job_runs (id, name);"
            "CREATE INDEX job_runs_by_name ON job_runs (name);"
            "CREATE VIEW named_runs AS SELECT name FROM job_runs;"
            "CREATE TRIGGER no_op AFTER INSERT ON job_runs BEGIN SELECT 1; END;"
            "CREATE TABLE CpuClientWorkers (id);"
            "INSERT INTO profiles (settings) VALUES ('{}');"
            "INSERT INTO job_runs VALUES (1, 'a');"
            "ANALYZE;");
    }
    Database database((temp / "data.db").string());
    database.connect();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& table : database.tables()) {
        got.emplace_back(table->name(), std::string(table->class_name()));
        EXPECT_EQ(table->type(), "table");
        EXPECT_EQ(table->tbl_name(), table->name());
        // Each ordinary table has a page of its own in the file. SQLite records root page 0 for
        // views and triggers, so this also shows that neither got into the list.
        EXPECT_GT(table->rootpage(), 0);
        EXPECT_EQ(table->to_string(), std::string(table->class_name()) + ": name=" + table->name());
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"profiles", "ProfilesTable"},
        {"sqlite_sequence", "SqliteSequenceTable"},
        {"CpuJobs", "CpuJobsTable"},
        {"cpu_jobs", "UnknownTable"},
        {"transfer_clients", "TransferClients"},
        {"acl_passwords", "AclPasswordsTable"},
        {"transfers ", "UnknownTable"},
        {"job_runs", "JobRunsTable"},
        {"CpuClientWorkers", "CpuClientWorkersTable"},
        {"sqlite_stat1", "UnknownTable"},
    };
    EXPECT_EQ(got, expected);
    std::vector<std::string> indices;
    // Only the index made by CREATE INDEX appears, since an INTEGER PRIMARY KEY is the row id
    // itself and needs no separate index.
    for (const Index& index : database.indices())
        indices.push_back(index.name());
    EXPECT_EQ(indices, std::vector<std::string>{"job_runs_by_name"});
    database.release();
}

TEST(Database, EveryTableListRequestWarnsAgainAboutUnknownTables) {
    TempDir temp;
    {
        Sqlite db(temp / "data.db");
        db.exec("CREATE TABLE custom_reports (id); CREATE TABLE Profiles (id); CREATE TABLE tags (id);");
    }
    Database database((temp / "data.db").string());
    // The capture has to start before connect, because connecting already writes one warning for
    // each unknown table. With the two calls of tables() that makes the three lines expected
    // below.
    testing::internal::CaptureStderr();
    database.connect();
    database.tables();
    database.tables();
    const std::string err = testing::internal::GetCapturedStderr();
    database.release();
    // Profiles counts as unknown although profiles is a known name, because the case of the
    // letters matters.
    for (const char* name : {"custom_reports", "Profiles"}) {
        EXPECT_EQ(testing_support::count_lines_containing(
                      err, std::string("WARNING [Table] Unknown table '") + name +
                               "'. It won't be sanitized. Make sure it doesn't have sensitive data"),
                  3U)
            << name << "\n"
            << err;
    }
    // A table that is not reported as unknown must stay out of the log altogether, so the warnings
    // are not simply written for each table in the file.
    EXPECT_EQ(testing_support::count_lines_containing(err, "'tags'"), 0U) << err;
}

// SQLite opens a file without looking at its content and notices a wrong header only at the first
// read. Connecting therefore has to read something, or the error would turn up later in some
// unrelated call.
TEST(Database, ANonDatabaseFailsAtConnectAndStaysUnchanged) {
    TempDir temp;
    const std::string content = std::string(2048, 'z') + " not a database";
    testing_support::write_file(temp / "data.db", content);
    ServerDatabase database((temp / "data.db").string());
    try {
        database.connect();
        ADD_FAILURE() << "connect accepted a file that is not a database";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("file is not a database"), std::string::npos) << error.what();
    }
    // The file is compared byte by byte, so neither a header nor any other data may have been
    // written before the failure.
    EXPECT_EQ(testing_support::read_file(temp / "data.db"), content);
}

// SQLite treats a file of zero bytes as a new database, so connecting succeeds and the missing
// table is what gets reported.
TEST(Database, AnEmptyFileIsAnEmptyDatabaseWithoutTransfers) {
    TempDir temp;
    testing_support::write_file(temp / "data.db", "");
    ServerDatabase database((temp / "data.db").string());
    database.connect();
    EXPECT_TRUE(database.tables().empty());
    EXPECT_THROW(database.get_transfers_data(), TableNotFoundException);
}

// A table (id, name, url) with three rows of mixed storage classes.
void make_hooks(const path& file) {
    // The columns have no declared type, so the values keep the storage class they are inserted
    // with: row 2 holds a NULL and a blob, row 3 a real and an integer.
    Sqlite db(file);
    db.exec(
        "CREATE TABLE web_links (id, name, url);"
        "INSERT INTO web_links VALUES (1, 'first', 'http://a/'), (2, NULL, x'00ff'), (3, 2.5, 7);");
}

// Reading and writing treat an unknown name differently: a read raises MissingColumnError, while a
// write is dropped without an error. Code that sets a column which this table lacks therefore
// leaves the entry unchanged.
TEST(Entry, ColumnsInOrderMissingColumnRaisesUnknownWriteIsDropped) {
    TempDir temp;
    make_hooks(temp / "data.db");
    Database database((temp / "data.db").string());
    database.connect();
    auto table = table_named(database, "web_links");
    ASSERT_TRUE(table);
    std::vector<Entry> entries = table->read_all();
    ASSERT_EQ(entries.size(), 3U);
    // The second row is the one with a NULL and a blob, so a column that holds NULL is also shown
    // to be present and not missing.
    Entry& entry = entries[1];
    EXPECT_EQ(entry.columns(), (std::vector<std::string>{"id", "name", "url"}));
    EXPECT_EQ(entry["name"], NUL);
    EXPECT_EQ(entry["url"], CellValue(Blob{{0x00, 0xff}}));
    EXPECT_TRUE(entry.has("url"));
    EXPECT_FALSE(entry.has("URL"));
    // Names must match to the letter, so another case, an empty name and a trailing blank all
    // count as missing.
    for (const char* missing : {"URL", "token", "", "id "}) {
        EXPECT_THROW((void)entry[missing], MissingColumnError) << "'" << missing << "'";
    }

    // A snapshot of the whole row, so that a dropped write which landed in some other column would
    // show as well.
    const std::vector<CellValue> before = entry.values();
    entry.set("token", T("NEWTOKEN"));
    entry.set("Url", T("NEWURL"));
    EXPECT_EQ(entry.values(), before) << "a write to a name that is not a column must change nothing";
    EXPECT_FALSE(entry.has("token"));
    EXPECT_EQ(entry.fields().names.size(), 3U);

    entry.set("url", T("http://b/"));
    EXPECT_EQ(entry["url"], T("http://b/"));
    EXPECT_EQ(entry.columns(), (std::vector<std::string>{"id", "name", "url"})) << "a write keeps the member's place";
    database.release();
}

// A cell read from the file on its own is the cell a statement reads, and is held to the same
// checks; an update of the row it read last leaves the next reads right.
TEST(ColumnReader, ReadsTheCellsAStatementReadsWithTheSameChecks) {
    // The cells are chosen for their edges: a text of 300002 bytes that spans many pages, a blob
    // with zero bytes inside, an empty blob, and a text that is not valid UTF-8. Each must come
    // back whole or raise.
    TempDir temp;
    const path file = temp / "cells.db";
    {
        Sqlite db(file);
        // The id is an INTEGER PRIMARY KEY and so the row id itself, which is why the reads below
        // can name their rows as 1 to 4.
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, c);");
        // The cast keeps the bytes 41 ff and only marks them as text. The byte ff cannot occur in
        // UTF-8, so row 4 holds a text that SQLite stores but that cannot be decoded.
        db.exec("INSERT INTO t VALUES (1, ?), (2, ?), (3, ?), (4, CAST(x'41ff' AS TEXT))",
                {T(std::string(300000, 'a') + "\xc3\xa9"), Blob{{0x00, 0xff, 0x00}}, Blob{}});
    }
    Cursor cursor(file.string());
    EXPECT_TRUE(ColumnReader::reads_text_of(cursor.handle()));
    ColumnReader reader(cursor.handle(), "t", "c");
    EXPECT_EQ(reader.read(1, true), T(std::string(300000, 'a') + "\xc3\xa9"));
    EXPECT_EQ(reader.read(2, false), CellValue(Blob{{0x00, 0xff, 0x00}}));
    EXPECT_EQ(reader.read(3, false), CellValue(Blob{}));
    try {
        (void)reader.read(4, true);
        ADD_FAILURE() << "text that is not UTF-8 was read";
    } catch (const DatabaseError& error) {
        // The message names the column, so a user can find the cell that cannot be read.
        EXPECT_NE(std::string(error.what()).find("could not decode to UTF-8 column 'c'"), std::string::npos)
            << error.what();
    }

    // The handle on row 2 ends with the update of that row; the reads after it open another.
    cursor.begin_if_needed();
    (void)reader.read(2, false);
    // SQLite ends an open blob handle when its row is changed, and this update also turns the cell
    // from a blob into a text. The next read has to notice both, and must return the new value and
    // not an error or the old bytes.
    cursor.execute("UPDATE t SET c = ? WHERE id = 2", {T("now text")});
    EXPECT_EQ(reader.read(2, true), T("now text"));
    EXPECT_EQ(reader.read(1, true), T(std::string(300000, 'a') + "\xc3\xa9"));

    // No value past the bound of a value's length, as SQLite reads none into a row.
    sqlite3_limit(cursor.handle(), SQLITE_LIMIT_LENGTH, 1000);
    // The text in row 1 has 300002 bytes, well over the limit of 1000 just set, although the same
    // cell was read without trouble before.
    try {
        (void)reader.read(1, true);
        ADD_FAILURE() << "a cell past the bound of a value's length was read";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("string or blob too big: a value or row of more than"),
                  std::string::npos)
            << error.what();
    }
    // The refused read must not spoil the reader: a short cell of another row can still be read
    // afterwards.
    EXPECT_EQ(reader.read(2, true), T("now text"));
}

TEST(Table, UpdateSetsTheGivenColumnsOnlyOnMatchingRows) {
    TempDir temp;
    make_hooks(temp / "data.db");
    {
        Database database((temp / "data.db").string());
        database.connect();
        auto table = table_named(database, "web_links");
        ASSERT_TRUE(table);
        // The filter decides which rows are hit and the fields decide what is written; the two are
        // independent, so the entry passed in need not be the row that the filter names.
        std::vector<Entry> entries = table->read_all();
        // No row with id 42: nothing changes, nothing raised.
        EXPECT_NO_THROW(table->update(Filter{"id", I(42)}, entries[0].fields()));
        // An id of another storage class matches no integer id either.
        EXPECT_NO_THROW(table->update(Filter{"id", T("1")}, entries[1].fields()));
        // Written back as read: every storage class kept.
        Entry second = entries[1];
        table->update(Filter{"id", second["id"]}, second.fields());
        Entry third = entries[2];
        // The table has no token column, so this write is dropped and the update below must not
        // mention it. Otherwise SQLite would refuse the statement.
        third.set("token", T("dropped"));
        third.set("url", T("http://new/"));
        table->update(Filter{"id", third["id"]}, third.fields());
        database.release();
    }
    Sqlite db(temp / "data.db");
    // The storage class is read next to each value, so that a number written back as a text would
    // not go unnoticed.
    EXPECT_EQ(db.query("SELECT id, typeof(id), name, typeof(name), url, typeof(url) FROM web_links ORDER BY rowid"),
              (std::vector<std::vector<CellValue>>{
                  {I(1), T("integer"), T("first"), T("text"), T("http://a/"), T("text")},
                  {I(2), T("integer"), NUL, T("null"), Blob{{0x00, 0xff}}, T("blob")},
                  {I(3), T("integer"), R(2.5), T("real"), T("http://new/"), T("text")},
              }));
}

// An entry's write-back sets the columns a rule set and nothing else: a row it left alone
// costs no statement, and an untouched column keeps its bytes.
TEST(Table, UpdateOfAnEntrySetsOnlyTheColumnsThatWereSet) {
    // Checks three things: an entry with nothing set writes nothing, an entry with one column set
    // writes that column alone, and fields built by hand write all they hold.
    TempDir temp;
    make_hooks(temp / "data.db");
    {
        Database database((temp / "data.db").string());
        database.connect();
        auto table = table_named(database, "web_links");
        ASSERT_TRUE(table);
        std::vector<Entry> entries = table->read_all();
        sqlite3* handle = database.cursor().handle();
        // sqlite3_total_changes counts each row an UPDATE touches, even when the new values equal
        // the old ones. An unchanged count therefore proves that no row was rewritten.
        const int before = sqlite3_total_changes(handle);
        table->update(Filter{"id", I(1)}, entries[0].fields());
        EXPECT_EQ(sqlite3_total_changes(handle), before) << "a row left as it was is not updated";
        // The url of row 3 changes behind the entry's back: only what the entry set is written.
        database.cursor().execute("UPDATE web_links SET url = 'changed' WHERE id = 3");
        // Only the name is set, so the url written just before must survive. Writing the whole
        // entry back would restore the 7 that was read earlier.
        entries[2].set("name", T("third"));
        table->update(Filter{"id", I(3)}, entries[2].fields());
        // Fields made by hand name every column they hold.
        const std::vector<std::string> names{"id", "name", "url"};
        const std::vector<CellValue> values{I(2), T("second"), T("http://c/")};
        table->update(Filter{"id", I(2)}, Fields{names, values});
        database.release();
    }
    Sqlite db(temp / "data.db");
    EXPECT_EQ(db.query("SELECT id, name, url FROM web_links ORDER BY rowid"),
              (std::vector<std::vector<CellValue>>{{I(1), T("first"), T("http://a/")},
                                                   {I(2), T("second"), T("http://c/")},
                                                   {I(3), T("third"), T("changed")}}));
}

// Both the table and a column have a double quote in their names, which must be doubled inside an
// SQL identifier. The table keep is there to show that the text after the quote was taken as part
// of the name and not run as a statement.
TEST(Table, UpdateChangesEveryMatchingRowAndQuotesNames) {
    TempDir temp;
    {
        Sqlite db(temp / "data.db");
        db.exec(
            "CREATE TABLE \"odd\"\"; DROP TABLE keep; --\" (id, \"va\"\"l\");"
            "INSERT INTO \"odd\"\"; DROP TABLE keep; --\" VALUES (1, 'a'), (1, 'b'), (2, 'c');"
            "CREATE TABLE keep (id); INSERT INTO keep VALUES (1);");
    }
    {
        Database database((temp / "data.db").string());
        database.connect();
        // The plain name with one quote, as the catalogue holds it; the doubled quote in the
        // script above is only its SQL spelling.
        auto table = table_named(database, "odd\"; DROP TABLE keep; --");
        ASSERT_TRUE(table);
        EXPECT_EQ(table->class_name(), "UnknownTable");
        std::vector<Entry> entries = table->read_all();
        ASSERT_EQ(entries.size(), 3U);
        EXPECT_EQ(entries[0].columns(), (std::vector<std::string>{"id", "va\"l"}));
        entries[0].set("va\"l", T("x'); DROP TABLE keep; --"));
        // Two rows have id 1, and both take the value that was set on the first entry. The row
        // with id 2 keeps its own.
        table->update(Filter{"id", I(1)}, entries[0].fields());
        database.release();
    }
    Sqlite db(temp / "data.db");
    EXPECT_EQ(db.query("SELECT * FROM \"odd\"\"; DROP TABLE keep; --\" ORDER BY rowid"),
              (std::vector<std::vector<CellValue>>{
                  {I(1), T("x'); DROP TABLE keep; --")}, {I(1), T("x'); DROP TABLE keep; --")}, {I(2), T("c")}}));
    EXPECT_EQ(db.query("SELECT * FROM keep"), (std::vector<std::vector<CellValue>>{{I(1)}}));
}

// Covers the three ways a connection can end. Leaving the scope without a call must undo the
// changes just as abandon does, so an exception on the way cannot leave a half-changed file
// behind.
TEST(Database, ChangesLastOnlyThroughRelease) {
    struct Case {
        const char* how;
        bool kept;
    };
    for (const Case c : {Case{"release", true}, Case{"abandon", false}, Case{"destroyed", false}}) {
        TempDir temp;
        make_hooks(temp / "data.db");
        {
            Database database((temp / "data.db").string());
            database.connect();
            auto table = table_named(database, "web_links");
            ASSERT_TRUE(table);
            Entry entry = table->read_all()[0];
            entry.set("name", T("changed"));
            table->update(Filter{"id", I(1)}, entry.fields());
            // In the third case neither call is made, and the closing brace ends the object with
            // its change still uncommitted.
            if (std::string(c.how) == "release") database.release();
            if (std::string(c.how) == "abandon") database.abandon();
        }
        Sqlite db(temp / "data.db");
        EXPECT_EQ(db.text("SELECT name FROM web_links WHERE id = 1"), c.kept ? "changed" : "first") << c.how;
        // SQLite takes a leftover rollback journal as a sign of an unfinished transaction, so none
        // may remain beside the file.
        EXPECT_FALSE(fs::exists(temp / "data.db-journal")) << c.how;
    }
}

// The path must match in full and with its case: '/a' is not found by way of '/a/b'. The table
// name is quoted, as the one with a double quote in it shows.
TEST(AgentFilesDatabase, CheckPathExists) {
    TempDir temp;
    {
        Sqlite db(temp / "agent.db");
        db.exec(
            "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT);"
            "INSERT INTO files (path) VALUES ('/a/b'), ('/c'), ('/d');"
            "CREATE TABLE \"other\"\"files\" (path TEXT); INSERT INTO \"other\"\"files\" VALUES ('/x');"
            "CREATE TABLE no_path (id);");
    }
    AgentFilesDatabase database((temp / "agent.db").string());
    database.connect();
    struct Case {
        const char* path;
        const char* table;
        bool exists;
    };
    const Case cases[] = {
        {"/a/b", "files", true},      {"/a", "files", false},          {"/A/B", "files", false},
        {"/x", "other\"files", true}, {"/a/b", "other\"files", false}, {"/a/b", "missing_table", false},
        {"/a/b", "FILES_", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(database.check_path_exists(c.path, c.table), c.exists) << c.path << " in " << c.table;
    }
    // A table that does not exist merely gives false, but one without a path column is an error.
    EXPECT_THROW(database.check_path_exists("/a/b", "no_path"), DatabaseError);

    // Takes the reader by value and runs it to its end, so each call needs a new one from
    // get_files.
    auto count = [](RowReader reader) {
        std::size_t n = 0;
        while (reader.next())
            ++n;
        return n;
    };
    EXPECT_EQ(count(database.get_files()), 3U);
    EXPECT_EQ(count(database.get_files(2)), 2U);
    // A limit of 0 means no rows; only leaving the argument out reads them all.
    EXPECT_EQ(count(database.get_files(0)), 0U);
    database.release();
}

}  // namespace
}  // namespace sanitize

namespace sanitize {
namespace {

// The compacted copy: every live row with its own row id (an in-place VACUUM renumbers the
// rows of a table without an INTEGER PRIMARY KEY), nothing of a replaced or deleted value,
// a sound file, and the journal mode of the copy it was made from.
TEST(Database, ReleaseIntoWritesTheLiveRowsWithTheirRowIds) {
    // Runs once in each journal mode, because with a write-ahead log the committed change may
    // still lie outside the main file when the copy is made.
    for (const bool wal : {false, true}) {
        TempDir temp;
        const fs::path path = temp / "data.db";
        {
            testing_support::Sqlite db(path);
            if (wal) {
                // WAL mode is recorded in the file itself, so it outlasts this connection and the
                // database under test opens the file in that mode.
                db.exec("PRAGMA journal_mode = WAL");
            }
            // Deleting row 2 leaves the gap that the test needs: the remaining rows are 1, 3 and
            // 4, and a copy that numbered them anew would show 1, 2 and 3.
            db.exec(
                "CREATE TABLE notes (body TEXT); CREATE TABLE kept (id INTEGER PRIMARY KEY, body TEXT);"
                "INSERT INTO notes VALUES ('first'), ('DELETEDSECRETVALUE'), ('REPLACEDSECRETVALUE'), ('last');"
                "INSERT INTO kept VALUES (7, 'seven');"
                "DELETE FROM notes WHERE rowid = 2;");
        }
        const fs::path compacted = temp / "compacted.db";
        bool committed_first = false;
        {
            Database database(path.string());
            database.connect();
            // Opens the transaction by hand, since the update goes straight to the cursor. The
            // change stays uncommitted until release_into is called.
            database.cursor().begin_if_needed();
            database.cursor().execute("UPDATE notes SET body = 'fresh' WHERE rowid = 3");
            // The callback opens a second connection, which can see the new value only if the
            // commit came first. Calling it earlier would leave the flag false.
            database.release_into(compacted.string(), [&] {
                // The change is in the file when readers are let in.
                committed_first = testing_support::Sqlite(path).scalar("SELECT body FROM notes WHERE rowid = 3") ==
                                  CellValue(std::string("fresh"));
            });
        }
        EXPECT_TRUE(committed_first);
        testing_support::Sqlite db(compacted);
        EXPECT_EQ(db.scalar("SELECT group_concat(rowid || ':' || body, ',') FROM notes"),
                  CellValue(std::string("1:first,3:fresh,4:last")));
        EXPECT_EQ(db.scalar("SELECT body FROM kept WHERE id = 7"), CellValue(std::string("seven")));
        EXPECT_EQ(db.scalar("PRAGMA integrity_check"), CellValue(std::string("ok")));
        EXPECT_EQ(db.scalar("PRAGMA journal_mode"), CellValue(std::string(wal ? "wal" : "delete")));
        // The raw bytes are searched because old values can linger in free space that no query
        // shows.
        const std::string bytes = testing_support::read_file(compacted);
        for (const char* gone : {"DELETEDSECRETVALUE", "REPLACEDSECRETVALUE"}) {
            EXPECT_EQ(bytes.find(gone), std::string::npos) << gone << (wal ? " (WAL)" : "");
        }
    }
}

// The target is taken as a file name, never as a URI or as SQL, and an existing file is never
// overwritten.
TEST(Database, ReleaseIntoTakesTheNameAsItIsAndKeepsAnExistingFile) {
    // Uses a directory whose name contains 'file:' and a file name with a single quote, which
    // would end an SQL string if the path were pasted into a statement.
    TempDir temp;
    const fs::path path = temp / "data.db";
    {
        testing_support::Sqlite db(path);
        db.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');");
    }
    fs::create_directories(temp / "file:odd");
    const fs::path odd = temp / "file:odd" / "it's.db";
    {
        Database database(path.string());
        database.connect();
        database.release_into(odd.string());
    }
    EXPECT_EQ(testing_support::Sqlite(odd).scalar("SELECT body FROM notes"), CellValue(std::string("x")));
    {
        Database database(path.string());
        database.connect();
        // The second call meets the file that the first one wrote. It has to raise, and the count
        // below shows that the file still holds its one row.
        EXPECT_THROW(database.release_into(odd.string()), DatabaseError);
    }
    EXPECT_EQ(testing_support::Sqlite(odd).scalar("SELECT count(*) FROM notes"), CellValue(std::int64_t{1}));
}

// What a rule did to its table, counted from its own writes, agrees with the table before and
// after: each cell counts once, whatever number of scans wrote it, and only where its value or
// storage class changed; a column written with the values it held is not listed.
struct ChangedCellsCase {
    // Also becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::string sql;  // table t and its rows
    // Runs on the open table between the two snapshots and makes its changes through the table's
    // own scans and write-backs, which is where the counts come from.
    std::function<void(Table&)> rule;
    std::uint64_t rows_read;
    // Compared as a list, so the order counts and a column without changes must be absent, not
    // listed with 0.
    std::vector<std::pair<std::string, std::uint64_t>> changed_cells;
};

// Sets the column on each entry without looking at what it holds, so it is left to the table to
// tell a real change from a repeated value.
void set_all(Table& table, const std::string& column, const CellValue& value) {
    table.for_each_entry([&](Entry& entry) {
        entry.set(column, value);
        table.write_back(entry);
    });
}

// With the id in front, c69 is the 71st column. A record of written columns that fitted into one
// 64-bit word could not hold it, while c3 near the front would still be counted.
std::string wide_table_sql() {
    std::string sql = "CREATE TABLE t (id INTEGER PRIMARY KEY";
    for (int c = 0; c < 70; ++c) {
        sql += ", c" + std::to_string(c);
    }
    return sql + "); INSERT INTO t (id, c3, c69) VALUES (1, 'a', 'b'), (2, 'a', 'b');";
}

// In the storage class case all four rows are set to the integer 1. The first held it already,
// while the text '1', the real 1.0 and the NULL each change, which gives 3. Other cases carry
// their reasoning beside their rules.
const std::vector<ChangedCellsCase>& changed_cells_cases() {
    static const std::vector<ChangedCellsCase> cases = {
        {"AWriteOfTheValueHeldIsNoChange",
         "CREATE TABLE t (id INTEGER PRIMARY KEY, a, b); INSERT INTO t VALUES (1, 'x', 'y'), (2, 'z', 'y');",
         [](Table& table) {
             // Row 1 already has 'x' and row 2 changes from 'z', so a counts once. Both rows
             // already hold 'y', so b does not appear at all.
             table.for_each_entry([&](Entry& entry) {
                 entry.set("a", T("x"));
                 entry.set("b", T("y"));
                 table.write_back(entry);
             });
         },
         2,
         {{"a", 1}}},
        {"AnotherStorageClassIsAChange",
         "CREATE TABLE t (id INTEGER PRIMARY KEY, n); INSERT INTO t VALUES (1, 1), (2, '1'), (3, 1.0), (4, NULL);",
         [](Table& table) { set_all(table, "n", I(1)); },
         4,
         {{"n", 3}}},
        {"ACellThatSeveralScansWriteCountsOnce",
         "CREATE TABLE t (id INTEGER PRIMARY KEY, a); INSERT INTO t VALUES (1, 'p'), (2, 'q'), (3, 'r');",
         [](Table& table) {
             // A scan that only reads. Together with the two below, three rows are passed three
             // times, yet rows_read must be 3 and not 9.
             RowReader reader = table.rows();
             while (reader.next()) {
             }
             // The first pass writes row 1, the second writes rows 1 and 2. That is three writes
             // but only two cells that differ from the start.
             for (const CellValue& last : {I(1), I(2)}) {
                 table.for_each_entry([&](Entry& entry) {
                     if (cells_equal(entry["id"], last) || cells_equal(entry["id"], I(1))) {
                         entry.set("a", T("new"));
                         table.write_back(entry);
                     }
                 });
             }
         },
         3,
         {{"a", 2}}},
        {"RowsThatShareAnIdTakeTheLastWrittenValues",
         "CREATE TABLE t (id, a); INSERT INTO t VALUES (1, 'p'), (1, 'q'), (2, 'r'), (3, 's');",
         [](Table& table) {
             // The write-back finds its rows by id, so writing 'p' for the first row also turns
             // the 'q' of the second into 'p'. Row 3 changes from 'r' to 'p' and row 4 keeps 's',
             // so two cells change. The first write matters although its own row already held 'p'.
             table.for_each_entry([&](Entry& entry) {
                 // The second row of id 1 is left alone, and takes the first one's values.
                 if (cells_equal(entry["a"], T("q"))) {
                     return;
                 }
                 entry.set("a", cells_equal(entry["id"], I(3)) ? T("s") : T("p"));
                 table.write_back(entry);
             });
         },
         4,
         {{"a", 2}}},
        {"AColumnPastTheSixtyFourthCounts",
         wide_table_sql(),
         [](Table& table) {
             table.for_each_entry([&](Entry& entry) {
                 // Row 1 is read but left alone, so each of the two columns counts one change and
                 // not two.
                 if (cells_equal(entry["id"], I(2))) {
                     entry.set("c3", T("new"));
                     entry.set("c69", T("new"));
                     table.write_back(entry);
                 }
             });
         },
         2,
         {{"c3", 1}, {"c69", 1}}},
    };
    return cases;
}

class ChangedCells : public ::testing::TestWithParam<ChangedCellsCase> {};

// Checks the counts twice: against the numbers written in the case, and against a comparison of
// the table before and after. A wrong expectation in a case therefore fails as well.
TEST_P(ChangedCells, CountedFromTheRulesWritesAgreeWithTheTable) {
    const ChangedCellsCase& c = GetParam();
    TempDir temp;
    const std::string select = "SELECT * FROM t ORDER BY rowid";
    std::vector<std::vector<CellValue>> before;
    std::vector<std::string> columns;
    {
        Sqlite db(temp / "data.db");
        db.exec(c.sql);
        before = db.query(select);
        // Ordered by cid, which is the order of SELECT *, so the same number addresses a column's
        // name and its cells in the snapshots.
        for (const auto& row : db.query("SELECT name FROM pragma_table_info('t') ORDER BY cid")) {
            columns.push_back(std::get<std::string>(row[0]));
        }
    }
    {
        Database database((temp / "data.db").string());
        database.connect();
        auto table = table_named(database, "t");
        ASSERT_TRUE(table);
        c.rule(*table);
        const RuleOutcome outcome = table->outcome();
        EXPECT_EQ(outcome.rows_read, c.rows_read);
        EXPECT_EQ(outcome.changed_cells, c.changed_cells);
        database.release();
    }
    const std::vector<std::vector<CellValue>> after = Sqlite(temp / "data.db").query(select);
    // The rows are compared by position, which works only if the rule neither added nor removed
    // any. A different count has to stop the test before the loops index past the end.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t column = 0; column < columns.size(); ++column) {
        std::uint64_t differing = 0;
        for (std::size_t row = 0; row < before.size(); ++row) {
            // same_cell looks at the storage class too: 1.0 replaced by 1 differs here, although a
            // lookup by id treats the two as equal.
            differing += same_cell(before[row][column], after[row][column]) ? 0 : 1;
        }
        std::uint64_t counted = 0;
        for (const auto& [name, cells] : c.changed_cells) {
            // A column that the case does not list stays at 0, so an unexpected change in any
            // column fails the comparison.
            counted += name == columns[column] ? cells : 0;
        }
        EXPECT_EQ(differing, counted) << "column " << columns[column];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedCells, ::testing::ValuesIn(changed_cells_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sanitize

namespace sanitize {
namespace {

// Without the check of the copy in front, the rule of a table whose last page a cut left with
// rows out of order would read them again and again as it writes: the scan itself ends it.
TEST(TableScan, RowsOutOfRowidOrderEndTheRuleNamingTheTable) {
    // Builds a sound file whose last page belongs to api_tokens, cuts that page at two places, and
    // expects the rule to stop with an error that names the table.
    TempDir folder;
    const fs::path file = folder / "data.db";
    std::int64_t last_page = 0;
    std::int64_t page_size = 0;
    {
        Sqlite db(file);
        db.exec(testing_support::read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
        // Making the table anew as the last step is meant to put its rows at the end of the file,
        // where a cut can damage them and nothing else. The check of the file size below confirms
        // that it worked.
        db.exec(
            "BEGIN; ALTER TABLE api_tokens RENAME TO old_tokens;"
            "CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);"
            "INSERT INTO api_tokens SELECT * FROM old_tokens; DROP TABLE old_tokens; COMMIT;");
        page_size = std::get<std::int64_t>(db.scalar("PRAGMA page_size"));
        // SQLite numbers pages from 1, so page 5 of a file with pages of 4096 bytes begins at byte
        // 16384.
        last_page =
            (std::get<std::int64_t>(db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'api_tokens'")) - 1) *
            page_size;
    }
    const std::string sound = testing_support::read_file(file);
    // Holds only if the root page of api_tokens is the last page of the file. Otherwise the cuts
    // would damage something else and the test would prove nothing.
    ASSERT_EQ(last_page + page_size, static_cast<std::int64_t>(sound.size()));
    // A table page has its header and cell pointers at the front and fills its cells from the
    // back. Both cuts leave the front in place and lose cells at the end, the first nearly all of
    // the page and the second half of it.
    for (const std::int64_t into : {std::int64_t{128}, page_size / 2}) {
        SCOPED_TRACE("cut " + std::to_string(into) + " bytes into the last page");
        // Each turn cuts the sound bytes kept in memory, not the file that the turn before had
        // already shortened.
        testing_support::write_file(file, sound.substr(0, static_cast<std::size_t>(last_page + into)));
        ServerDatabase db(file.string());
        db.connect();
        // Connecting and listing still work, because the catalogue lies on earlier pages. The
        // damage shows only when the rows are read.
        std::unique_ptr<Table> tokens = table_named(db, "api_tokens");
        ASSERT_NE(tokens, nullptr);
        try {
            tokens->sanitize();
            FAIL() << "the rule ran through";
        } catch (const DatabaseError& error) {
            EXPECT_NE(std::string(error.what()).find("table 'api_tokens' cannot be read in rowid order"),
                      std::string::npos)
                << error.what();
        }
        // Drops whatever the rule wrote before it stopped, so nothing of the broken run is
        // committed.
        db.abandon();
    }
}

}  // namespace
}  // namespace sanitize
