// The owners of SQLite's handles and the transaction guard, on real files: a guard commits
// only when told to, rolls back whatever else ends its scope, and takes the lock its kind
// says; failures carry SQLite's own message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packages/database/sqlite_handles.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;

Connection open_file(const std::filesystem::path& path) {
    return open_connection(platform::sqlite_file_name(path), SQLITE_OPEN_READWRITE);
}

struct GuardCase {
    const char* name;
    // What runs inside the guard's scope after a row is added; it may raise.
    std::function<void(sqlite3*, Transaction&)> then;
    bool raises;
    bool kept;
};

TEST(Transaction, KeepsTheRowsOnlyWhenCommitted) {
    const GuardCase cases[] = {
        {"committed", [](sqlite3*, Transaction& transaction) { transaction.commit(); }, false, true},
        {"never committed", [](sqlite3*, Transaction&) {}, false, false},
        {"left by an error",
         [](sqlite3* db, Transaction& transaction) {
             execute(db, "INSERT INTO missing VALUES (1)");
             transaction.commit();
         },
         true, false},
        // COMMIT refuses a child row without its parent; the guard rolls it back.
        {"refused at COMMIT",
         [](sqlite3* db, Transaction& transaction) {
             execute(db, "INSERT INTO child VALUES (1, 42)");
             transaction.commit();
         },
         true, false},
    };
    for (const GuardCase& c : cases) {
        TempDir dir;
        Sqlite(dir / "data.db")
            .exec(
                "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                "CREATE TABLE child (id INTEGER PRIMARY KEY,"
                " parent REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
                "CREATE TABLE rows (v);");
        Connection db = open_file(dir / "data.db");
        execute(db.get(), "PRAGMA foreign_keys = ON");
        bool raised = false;
        try {
            Transaction transaction(db.get());
            execute(db.get(), "INSERT INTO rows VALUES ('added')");
            c.then(db.get(), transaction);
        } catch (const DatabaseError&) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises) << c.name;
        EXPECT_FALSE(in_transaction(db.get())) << c.name;
        // What another connection sees is what reached the file.
        Sqlite reader(dir / "data.db");
        EXPECT_EQ(reader.text("SELECT count(*) || '' FROM rows"), c.kept ? "1" : "0") << c.name;
        EXPECT_EQ(reader.text("SELECT count(*) || '' FROM child"), "0") << c.name;
    }
}

TEST(Transaction, AnImmediateOneHoldsTheWriteLockFromTheStart) {
    for (const TransactionKind kind : {TransactionKind::Deferred, TransactionKind::Immediate}) {
        TempDir dir;
        Sqlite(dir / "data.db").exec("CREATE TABLE rows (v)");
        Connection db = open_file(dir / "data.db");
        Connection other = open_file(dir / "data.db");
        Transaction transaction(db.get(), kind);
        const int rc = sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, kind == TransactionKind::Immediate ? SQLITE_BUSY : SQLITE_OK);
        rollback_transaction(other.get());
        transaction.commit();
    }
}

TEST(SqliteHandles, FailuresCarrySqlitesMessage) {
    TempDir dir;
    Sqlite(dir / "data.db").exec("CREATE TABLE rows (v)");
    Connection db = open_file(dir / "data.db");
    const std::string sql = "SELECT * FROM missing";
    try {
        prepare_statement(db.get(), sql);
        ADD_FAILURE() << "a statement on a missing table prepared";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(error.what(), "no such table: missing (SQLite error 1)");
    }
    int rc = SQLITE_OK;
    EXPECT_EQ(prepare_statement(db.get(), sql, rc), nullptr);
    EXPECT_EQ(rc, SQLITE_ERROR);
    EXPECT_EQ(try_prepare(db.get(), sql), nullptr);
    EXPECT_NE(try_prepare(db.get(), "SELECT v FROM rows"), nullptr);

    EXPECT_THROW(open_file(dir / "absent.db"), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

// A file that does not open is named, with the system's reason beside SQLite's words.
TEST(SqliteHandles, AFileThatDoesNotOpenIsNamedWithTheSystemsReason) {
    TempDir dir;
    const std::filesystem::path absent = dir / "no folder" / "data.db";
    try {
        open_file(absent);
        ADD_FAILURE() << "a file in a missing folder opened";
    } catch (const DatabaseError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("cannot open '"), std::string::npos) << message;
        EXPECT_NE(message.find("data.db'"), std::string::npos) << message;
        EXPECT_NE(message.find("unable to open database file (SQLite error 14"), std::string::npos) << message;
    }
}

// SQLite's first complaint about a file whose rows a cut left out of order; nothing about a
// sound one.
TEST(FirstDamage, IsSqlitesFirstComplaintAboutTheFile) {
    TempDir folder;
    const auto path = folder / "data.db";
    {
        Sqlite db(path);
        db.exec(
            "PRAGMA page_size = 1024; CREATE TABLE notes (id INTEGER PRIMARY KEY, note TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)"
            " INSERT INTO notes SELECT i, 'note ' || i FROM n;");
        EXPECT_EQ(first_damage(db.handle()), std::nullopt);
    }
    // The notes' page, its cells at its end, is cut in their middle: what is left reads as zeros.
    std::string bytes = testing_support::read_file(path);
    testing_support::write_file(path, bytes.substr(0, bytes.size() - 60));
    Sqlite db(path);
    const std::optional<std::string> damage = first_damage(db.handle());
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(damage->find("***"), std::string::npos) << *damage;
    EXPECT_EQ(damage->find('\n'), std::string::npos) << *damage;
    EXPECT_NE(damage->find("page 2"), std::string::npos) << *damage;
}

}  // namespace
}  // namespace sanitize
