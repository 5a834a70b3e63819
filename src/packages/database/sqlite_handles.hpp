#pragma once
// The owners of SQLite's handles and the guard of a transaction. Every connection and every
// prepared statement of the tool has one of these owners, and every transaction is begun,
// committed and rolled back here. A failed call becomes a DatabaseError that carries
// SQLite's own message and extended result code.
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sanitize {

[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc);
inline void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) {
        throw_sqlite_error(db, rc);
    }
}

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
// A connection, closed when its owner goes.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
// A prepared statement, finalized when its owner goes.
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct BlobCloser {
    void operator()(sqlite3_blob* blob) const noexcept { sqlite3_blob_close(blob); }
};
// A handle of incremental reads of one cell, closed when its owner goes: until then it counts
// as a statement in progress, which a COMMIT refuses.
using BlobHandle = std::unique_ptr<sqlite3_blob, BlobCloser>;

// A connection to the file that SQLite knows by `name` (platform::sqlite_file_name), through
// the tool's VFS, with extended result codes, hardened by harden_connection. Raises
// DatabaseError when it does not open.
Connection open_connection(const std::string& name, int flags);

// Every file the tool opens comes from outside, and its schema may be hostile: the schema's
// triggers, foreign key actions and extension loading are off, functions of the schema are
// held to the innocuous ones (trusted_schema off), SQL that could corrupt the file is
// refused (defensive), the lengths of values and statements are bounded
// (constants::SqliteLimits), and no call of sqlite3_step may take more than
// MAX_STEPS_PER_ROW steps of SQLite's virtual machine. Raises DatabaseError.
void harden_connection(sqlite3* db);

// sqlite3_step with the count of its steps begun anew; SQLite's result code. SQLITE_INTERRUPT
// when it went over the bound of steps, which step_budget_spent() then tells.
int step_statement(sqlite3_stmt* statement) noexcept;
// Whether the last step_statement of this thread was ended by the bound of steps.
bool step_budget_spent() noexcept;
// The message of an error raised for a step ended by the bound of steps.
std::string step_budget_message();

// While it lives, what this thread runs is held to no bound of steps, and `report` (when given
// and not empty; it must outlive this) is called every STEPS_PER_CHECK steps: for VACUUM, which copies the file's
// records and index entries as they are in one step, however large the file, evaluating nothing of the schema. Raises
// the connection's bound of attached databases to the one that VACUUM attaches for its target, and sets it back after.
class UnboundedSteps {
public:
    explicit UnboundedSteps(sqlite3* db, const std::function<void()>* report = nullptr);
    UnboundedSteps(const UnboundedSteps&) = delete;
    UnboundedSteps& operator=(const UnboundedSteps&) = delete;
    ~UnboundedSteps();

private:
    sqlite3* m_db;
};

// A prepared statement of `sql`, or nullptr and SQLite's result code in `rc`.
StatementHandle prepare_statement(sqlite3* db, std::string_view sql, int& rc) noexcept;
// A prepared statement of `sql`. Raises DatabaseError when it does not prepare.
StatementHandle prepare_statement(sqlite3* db, std::string_view sql);
// A prepared statement of `sql`, or nullptr when it does not prepare (a table without row
// ids, a virtual table whose module is not at hand).
StatementHandle try_prepare(sqlite3* db, std::string_view sql) noexcept;
// Steps to the next row: true while there is one. Raises DatabaseError.
bool step(sqlite3* db, sqlite3_stmt* statement);
// The message of a value or row longer than the bound of a value's length, from SQLite's own
// message and result code.
std::string too_big_message(std::string_view sqlite_message, int code);
// Runs a statement without parameters to its end.
void execute(sqlite3* db, std::string_view sql);

// SQLite's first complaint about the structure of the file (its pages, its b-trees and the
// order of their keys), or nothing when it finds the file sound. A check that SQLite cannot
// even finish on the file is a complaint too; any other failure raises DatabaseError.
std::optional<std::string> first_damage(sqlite3* db);

// When a transaction takes its lock: at its first read or write, or the write lock at once.
enum class TransactionKind { Deferred, Immediate };

// The steps of a transaction, of which the guard below is made. A transaction that spans the
// calls of many callers (the tool's own on its copy) is run with them directly.
void begin_transaction(sqlite3* db, TransactionKind kind = TransactionKind::Deferred);
void commit_transaction(sqlite3* db);
// Rolls back the transaction that is open, if one is; never raises.
void rollback_transaction(sqlite3* db) noexcept;
bool in_transaction(sqlite3* db) noexcept;

// BEGIN when made, COMMIT by commit(), ROLLBACK when it goes uncommitted: an error on the
// way leaves nothing half done. It must go before its connection is closed, so it is declared
// after the connection's owner; its destructor never raises.
class Transaction {
public:
    explicit Transaction(sqlite3* db, TransactionKind kind = TransactionKind::Deferred);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    // Raises DatabaseError when COMMIT fails; the guard then rolls back whatever SQLite left
    // open.
    void commit();

private:
    sqlite3* m_db;
    bool m_committed = false;
};

}  // namespace sanitize
