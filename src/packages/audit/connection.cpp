#include "packages/audit/connection.hpp"

#include "packages/database/sqlite.hpp"
#include "support/platform.hpp"

namespace sanitize::audit {
namespace {

ConnectionPtr open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const std::string name = platform::sqlite_file_name(platform::utf8_path(path));
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, platform::sqlite_vfs());
    ConnectionPtr db(raw);
    if (rc != SQLITE_OK) {
        throw_sqlite_error(raw, rc);
    }
    sqlite3_extended_result_codes(raw, 1);
    // The tool's own connection may still be closing a WAL copy, which checkpoints it under an
    // exclusive lock for a moment: a reader waits for that instead of failing.
    sqlite3_busy_timeout(raw, 10000);
    return db;
}

}  // namespace

StatementPtr prepare(sqlite3* db, const std::string& sql, bool must) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    StatementPtr statement(raw);
    if (rc != SQLITE_OK) {
        if (must) {
            throw_sqlite_error(db, rc);
        }
        return nullptr;
    }
    return statement;
}

bool step(sqlite3* db, sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw_sqlite_error(db, rc);
}

void execute(sqlite3* db, const std::string& sql) {
    StatementPtr statement = prepare(db, sql, true);
    while (step(db, statement.get())) {
    }
}

ConnectionPtr open_for_reading(const std::string& path) {
    return open(path, SQLITE_OPEN_READONLY);
}

ConnectionPtr open_for_writing(const std::string& path) {
    ConnectionPtr db = open(path, SQLITE_OPEN_READWRITE);
    // The copy's own triggers and foreign keys must not act on a rewrite: a trigger could
    // carry the original into another table, a cascade could change other rows.
    check(db.get(), sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr));
    check(db.get(), sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_FKEY, 0, nullptr));
    // What a rewrite frees is overwritten with zeros, so the file keeps no old value.
    execute(db.get(), "PRAGMA secure_delete = ON");
    return db;
}

}  // namespace sanitize::audit
