#include "packages/database/sqlite_handles.hpp"

#include "support/errors.hpp"
#include "support/platform.hpp"

namespace sanitize {

namespace {

// Errors of the file beneath the database rather than of a statement: the system's reason
// and the file's name belong in their message.
bool file_error(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
}

// "<SQLite's message> (SQLite error <code>[: <the system's reason>])". SQLite says "database
// or disk is full" for a page limit and for the disk alike; the tool sets no page limit, so
// it is the disk, which goes first. (SQLite keeps no system error for a short write.)
std::string sqlite_error_text(sqlite3* db, int rc) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string text = message + " (SQLite error " + std::to_string(code);
    bool full = (code & 0xff) == SQLITE_FULL;
    if (db != nullptr && file_error(code)) {
        if (const int system_error = sqlite3_system_errno(db); system_error != 0) {
            std::string reason = platform::system_error_reason(system_error);
            constexpr std::string_view FULL = "the disk is full (";
            if (reason.starts_with(FULL) && reason.ends_with(")")) {
                full = true;
                reason = reason.substr(FULL.size(), reason.size() - FULL.size() - 1);
            }
            text += ": " + reason;
        }
    }
    text += ")";
    return full ? "the disk is full: " + text : text;
}

}  // namespace

void throw_sqlite_error(sqlite3* db, int rc) {
    std::string text = sqlite_error_text(db, rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    if (db != nullptr && file_error(code)) {
        const char* file = sqlite3_db_filename(db, "main");
        if (file != nullptr && file[0] != '\0') {
            text += " in '" + std::string(file) + "'";
        }
    }
    throw DatabaseError(text);
}

Connection open_connection(const std::string& name, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, platform::sqlite_vfs());
    // Owned before anything is checked: a connection that failed to open is closed too.
    Connection db(raw);
    if (rc != SQLITE_OK) {
        throw DatabaseError("cannot open '" + name + "': " + sqlite_error_text(db.get(), rc));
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
