// Every connection the tool opens on a file, hardened against a hostile schema: each setting
// read back from real connections of every kind, the bound of steps per call of sqlite3_step
// met by a real statement, and the compaction that the bounds leave working.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "packages/audit/connection.hpp"
#include "packages/database/db.hpp"
#include "packages/database/sqlite.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

using Limits = constants::SqliteLimits;
using testing_support::Sqlite;
using testing_support::TempDir;

int flag(sqlite3* db, int option) {
    // Starts at a value that is neither on nor off, so a call that writes nothing cannot pass for
    // either.
    int value = -1;
    // A negative new value asks SQLite for the current state and leaves the setting unchanged.
    EXPECT_EQ(sqlite3_db_config(db, option, -1, &value), SQLITE_OK);
    return value;
}

std::string pragma(sqlite3* db, const std::string& name) {
    StatementHandle statement = prepare_statement(db, "PRAGMA " + name);
    EXPECT_TRUE(step(db, statement.get())) << name;
    // The text belongs to the statement and goes away with it. Returning a std::string copies it
    // before the handle finalizes the statement; a null column becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    return text == nullptr ? "" : text;
}

// kind only labels the failures. The checks do not stop at the first mismatch, so one run shows
// each setting that differs.
void expect_hardened(sqlite3* db, const std::string& kind) {
    const std::pair<int, int> flags[] = {
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},        {SQLITE_DBCONFIG_ENABLE_FKEY, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    for (const auto& [option, value] : flags) {
        EXPECT_EQ(flag(db, option), value) << kind << ", setting " << option;
    }
    // Asks for the same setting as the first flag, this time through SQL, as a statement on the
    // connection sees it.
    EXPECT_EQ(pragma(db, "trusted_schema"), "0") << kind;
    const std::pair<int, int> limits[] = {
        {SQLITE_LIMIT_LENGTH, Limits::LENGTH},
        {SQLITE_LIMIT_SQL_LENGTH, Limits::SQL_LENGTH},
        {SQLITE_LIMIT_EXPR_DEPTH, Limits::EXPR_DEPTH},
        {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, Limits::LIKE_PATTERN_LENGTH},
        {SQLITE_LIMIT_FUNCTION_ARG, Limits::FUNCTION_ARG},
        {SQLITE_LIMIT_ATTACHED, Limits::ATTACHED},
    };
    for (const auto& [limit, value] : limits) {
        // A negative value reads the limit without changing it. SQLite silently cuts a limit down
        // to the maximum of its build, so a constant above that maximum would show up here as a
        // difference.
        EXPECT_EQ(sqlite3_limit(db, limit, -1), value) << kind << ", limit " << limit;
    }
}

TEST(HardenedConnections, EveryKindOfConnectionHasEverySetting) {
    TempDir dir;
    Sqlite(dir / "data.db").exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, v)");
    const std::string path = (dir / "data.db").string();
    const std::string name = platform::sqlite_file_name(dir / "data.db");
    // The temporary connection lives until the end of the full expression, so its raw handle stays
    // valid during the call.
    expect_hardened(open_connection(name, SQLITE_OPEN_READWRITE).get(), "read and write");
    // The read-only connection of a locked copy on its source.
    expect_hardened(open_connection(name, SQLITE_OPEN_READONLY).get(), "read only");
    expect_hardened(Cursor(path).handle(), "cursor");
    expect_hardened(audit::open_for_reading(path).get(), "audit's reader");
    Connection scrub = audit::open_for_writing(path);
    expect_hardened(scrub.get(), "scrub's writer");
    EXPECT_EQ(pragma(scrub.get(), "ignore_check_constraints"), "1");

    // The tool's own connection on its copy: CHECKs are not evaluated on its writes, and its
    // journal is off, which defensive mode alone would have refused.
    Database database(path);
    database.connect();
    // Borrowed from the database object, so it may only be used while that object keeps its
    // connection, here up to abandon below.
    sqlite3* db = database.cursor().handle();
    expect_hardened(db, "the tool's own");
    EXPECT_EQ(pragma(db, "ignore_check_constraints"), "1");
    EXPECT_EQ(pragma(db, "journal_mode"), "off");
    database.abandon();
}

TEST(HardenedConnections, SqlThatCouldCorruptTheFileIsRefused) {
    TempDir dir;
    Sqlite(dir / "data.db").exec("CREATE TABLE rows (v)");
    Connection db = open_connection(platform::sqlite_file_name(dir / "data.db"), SQLITE_OPEN_READWRITE);
    execute(db.get(), "PRAGMA writable_schema = ON");
    EXPECT_THROW(execute(db.get(), "UPDATE sqlite_master SET sql = 'CREATE TABLE rows (w)'"), DatabaseError);
    EXPECT_THROW(execute(db.get(), "ATTACH ':memory:' AS other"), DatabaseError);
    EXPECT_THROW(execute(db.get(), "SELECT load_extension('/nonexistent/library')"), DatabaseError);
}

// Steps of SQLite's virtual machine that a recursive count takes for each number, about.
constexpr std::int64_t STEPS_PER_NUMBER = 17;

// count(*) gives its single row only after the recursion has ended, so all the counting falls into
// one call of step. Bound to 10, the query returns 10.
std::string counting_query() {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT count(*) FROM c";
}

TEST(HardenedConnections, ACallOfStepOverTheBoundEndsWithTheBoundNamed) {
    TempDir dir;
    Sqlite(dir / "data.db").exec("CREATE TABLE rows (v)");
    Connection db = open_connection(platform::sqlite_file_name(dir / "data.db"), SQLITE_OPEN_READWRITE);
    StatementHandle statement = prepare_statement(db.get(), counting_query());
    // Asks for about a tenth more numbers than the bound allows. With a bound of 17000 this would
    // be 17000 / 17 * 11 / 10 = 1100 numbers, or some 18700 steps. Dividing first keeps the
    // intermediate product small.
    sqlite3_bind_int64(statement.get(), 1, Limits::MAX_STEPS_PER_ROW / STEPS_PER_NUMBER * 11 / 10);
    try {
        step(db.get(), statement.get());
        // Reached only if step returns normally, whatever its result.
        ADD_FAILURE() << "a statement of more steps than the bound ran to its end";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "a statement did more than " + std::to_string(Limits::MAX_STEPS_PER_ROW) +
                      " steps of SQLite's virtual machine for one row (a limit of the tool against hostile schemas)");
    }
    // The connection goes on.
    sqlite3_reset(statement.get());
    // A statement that has been stepped must be reset before SQLite accepts a new binding, so this
    // has to follow the reset.
    sqlite3_bind_int64(statement.get(), 1, 10);
    EXPECT_TRUE(step(db.get(), statement.get()));
    EXPECT_EQ(sqlite3_column_int64(statement.get(), 0), 10);
}

// The bound is one call's: rows that each stay under it pass, however many steps they take
// together.
TEST(HardenedConnections, RowsUnderTheBoundPassWhateverTheirSum) {
    TempDir dir;
    Sqlite(dir / "data.db").exec("CREATE TABLE rows (v)");
    Connection db = open_connection(platform::sqlite_file_name(dir / "data.db"), SQLITE_OPEN_READWRITE);
    // About six tenths of the bound for each row. With a bound of 17000 this would be 600 numbers
    // or some 10200 steps a row, and 20400 for the two rows together, which is over the bound.
    const std::int64_t per_row = Limits::MAX_STEPS_PER_ROW / STEPS_PER_NUMBER * 6 / 10;
    // The inner count refers to n, which is 0 and then 1, so it has to be computed for each row.
    // Without that reference SQLite could compute it once and reuse the result, and the second row
    // would cost almost nothing.
    StatementHandle statement = prepare_statement(
        db.get(),
        "SELECT (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1 + n) SELECT count(*) "
        "FROM c) FROM (SELECT 0 AS n UNION ALL SELECT 1)");
    sqlite3_bind_int64(statement.get(), 1, per_row);
    int rows = 0;
    while (step(db.get(), statement.get())) {
        ++rows;
    }
    EXPECT_EQ(rows, 2);
}

TEST(HardenedConnections, CompactionIsNotBoundAndGivesBackTheBoundOfAttachments) {
    TempDir dir;
    {
        Sqlite source(dir / "data.db");
        source.exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, v);");
        // Enough rows that the copy takes many steps and the report is called at least once.
        source.exec(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50000) "
            "INSERT INTO rows (v) SELECT hex(randomblob(10)) FROM c");
    }
    Connection db = open_connection(platform::sqlite_file_name(dir / "data.db"), SQLITE_OPEN_READWRITE);
    int reports = 0;
    // Handed over by address below, so it is declared outside the block and outlives the object
    // that uses it.
    const std::function<void()> report = [&reports] { ++reports; };
    {
        // Lifts the bounds for as long as it lives. The statement is declared after it and is
        // therefore finalized before the bounds come back.
        const UnboundedSteps copying(db.get(), &report);
        // VACUUM attaches its target database internally, so it needs one slot for an attachment.
        EXPECT_EQ(sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, -1), 1);
        StatementHandle vacuum = prepare_statement(db.get(), "VACUUM INTO ?1");
        const std::string target = platform::sqlite_file_name(dir / "compact.db");
        sqlite3_bind_text(vacuum.get(), 1, target.c_str(), -1, SQLITE_TRANSIENT);
        // VACUUM INTO returns no rows, so false here means that it ran to its end.
        EXPECT_FALSE(step(db.get(), vacuum.get()));
    }
    EXPECT_GT(reports, 0);
    EXPECT_EQ(sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, -1), Limits::ATTACHED);
    // With the limit restored there is no slot for the internal attachment, so a plain VACUUM is
    // refused again.
    EXPECT_THROW(execute(db.get(), "VACUUM"), DatabaseError);
    // The || '' turns the count into text for the comparison. All 50000 rows must have reached the
    // copy.
    EXPECT_EQ(Sqlite(dir / "compact.db").text("SELECT count(*) || '' FROM rows"), "50000");
}

}  // namespace
}  // namespace sanitize
