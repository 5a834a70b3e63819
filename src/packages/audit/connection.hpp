#pragma once
// The audit's own connections to a finished copy and its statements: it reads (and a scrub
// writes) on connections apart from the tool's, each used by one thread only.
#include <sqlite3.h>

#include <memory>
#include <string>

namespace sanitize::audit {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;

// A prepared statement; a DatabaseError when it does not prepare and `must`, else nothing.
StatementPtr prepare(sqlite3* db, const std::string& sql, bool must);
// Steps to the next row: true while there is one. Raises DatabaseError.
bool step(sqlite3* db, sqlite3_stmt* statement);
// Runs a statement without parameters to its end.
void execute(sqlite3* db, const std::string& sql);

// A connection that only reads the copy at `path`; only the thread it is handed to uses it,
// so SQLite's own lock around every call is left out.
ConnectionPtr open_for_reading(const std::string& path);
// A connection that reads and writes it, and overwrites what it deletes.
ConnectionPtr open_for_writing(const std::string& path);

}  // namespace sanitize::audit
