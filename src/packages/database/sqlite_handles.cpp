#include "packages/database/sqlite_handles.hpp"

#include "support/errors.hpp"
#include "support/platform.hpp"

namespace sanitize {

void throw_sqlite_error(sqlite3* db, int rc) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    throw DatabaseError(message + " (SQLite error " + std::to_string(code) + ")");
}

Connection open_connection(const std::string& name, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, platform::sqlite_vfs());
    // Owned before anything is checked: a connection that failed to open is closed too.
    Connection db(raw);
    if (rc != SQLITE_OK) {
        throw_sqlite_error(db.get(), rc);
    }
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
}

StatementHandle prepare_statement(sqlite3* db, std::string_view sql, int& rc) noexcept {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Null when it failed.
    return StatementHandle(raw);
}

StatementHandle prepare_statement(sqlite3* db, std::string_view sql) {
    int rc = SQLITE_OK;
    StatementHandle statement = prepare_statement(db, sql, rc);
    check(db, rc);
    return statement;
}

StatementHandle try_prepare(sqlite3* db, std::string_view sql) noexcept {
    int rc = SQLITE_OK;
    return prepare_statement(db, sql, rc);
}

bool step(sqlite3* db, sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // With prepare_v2 the step's code is the error itself.
    throw_sqlite_error(db, rc);
}

void execute(sqlite3* db, std::string_view sql) {
    StatementHandle statement = prepare_statement(db, sql);
    while (step(db, statement.get())) {
    }
}

namespace {
// Every page once, each b-tree's structure and key order, and every index against its table:
// an update finds its row through an index, and a copy takes the indexes as they are.
constexpr std::string_view STRUCTURE_CHECK = "PRAGMA integrity_check(1)";
// The line that heads the complaints about one attached database.
constexpr std::string_view DATABASE_HEADING = "*** ";
}  // namespace

std::optional<std::string> first_damage(sqlite3* db) {
    try {
        StatementHandle statement = prepare_statement(db, STRUCTURE_CHECK);
        while (step(db, statement.get())) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
            std::string_view complaint = text != nullptr ? text : "";
            if (complaint == "ok") {
                return std::nullopt;
            }
            // The heading of a database's complaints may share a row with the first of them,
            // on a line of its own. A name in a complaint may hold a line break: only the
            // heading's is taken off.
            if (complaint.starts_with(DATABASE_HEADING)) {
                const std::size_t end = complaint.find('\n');
                complaint.remove_prefix(end == std::string_view::npos ? complaint.size() : end + 1);
            }
            if (!complaint.empty()) {
                return std::string(complaint);
            }
        }
    } catch (const DatabaseError& error) {
        if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_CORRUPT) {
            return std::string(error.what());
        }
        throw;
    }
    return std::nullopt;
}

void begin_transaction(sqlite3* db, TransactionKind kind) {
    const char* sql = kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

void commit_transaction(sqlite3* db) {
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
}

void rollback_transaction(sqlite3* db) noexcept {
    if (in_transaction(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

bool in_transaction(sqlite3* db) noexcept {
    return db != nullptr && sqlite3_get_autocommit(db) == 0;
}

Transaction::Transaction(sqlite3* db, TransactionKind kind) : m_db(db) {
    begin_transaction(db, kind);
}

Transaction::~Transaction() {
    if (!m_committed) {
        rollback_transaction(m_db);
    }
}

void Transaction::commit() {
    commit_transaction(m_db);
    m_committed = true;
}

}  // namespace sanitize
