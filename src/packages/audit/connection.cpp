#include "packages/audit/connection.hpp"

#include <string>

#include "support/platform.hpp"

namespace sanitize::audit {
namespace {

// In KiB, as SQLite takes a negative cache size.
constexpr int READER_CACHE_KIB = -512;

Connection open(const std::string& path, int flags) {
    Connection db = open_connection(platform::sqlite_file_name(platform::utf8_path(path)), flags | SQLITE_OPEN_NOMUTEX);
    // The tool's own connection may still be closing a WAL copy, which checkpoints it under an
    // exclusive lock for a moment: a reader waits for that instead of failing.
    sqlite3_busy_timeout(db.get(), 10000);
    return db;
}

}  // namespace

Connection open_for_reading(const std::string& path) {
    Connection db = open(path, SQLITE_OPEN_READONLY);
    // A search reads each page once, on as many threads as there are cores: a large cache
    // per reader would only add to the run's memory.
    execute(db.get(), "PRAGMA cache_size = " + std::to_string(READER_CACHE_KIB));
    return db;
}

Connection open_for_writing(const std::string& path) {
    // The copy's own triggers and foreign keys are off (harden_connection): a trigger could
    // carry the original into another table, a cascade could change other rows. Its CHECK
    // constraints are not evaluated on a rewrite, as on the tool's own connection.
    Connection db = open(path, SQLITE_OPEN_READWRITE);
    execute(db.get(), "PRAGMA ignore_check_constraints = ON");
    // What a rewrite frees is overwritten with zeros, so the file keeps no old value.
    execute(db.get(), "PRAGMA secure_delete = ON");
    return db;
}

}  // namespace sanitize::audit
