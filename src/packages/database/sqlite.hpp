#pragma once
// The tool's statements and its connection to the copy, on the owners of SQLite's handles:
// values bound and read as cell values, statements kept and reused by their text.
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/database/entry.hpp"
#include "packages/database/sqlite_handles.hpp"

namespace sanitize {

// Sets up the library for a process whose threads each use their own connections: without
// the count of allocated memory, which every allocation of every thread would update under
// one lock. Call before any connection is opened; a later call changes nothing.
void configure_sqlite() noexcept;

// "name" with every embedded quote doubled: the only way a name reaches statement text.
std::string quote_identifier(std::string_view name);

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    // Starts a new run: resets the statement and binds the parameters in order.
    void run(const std::vector<CellValue>& parameters = {});
    // Whether SQLite takes its own copy of a bound text or blob, or reads the caller's, which
    // must then stay as it is until the statement is reset.
    enum class Binding { Copied, Borrowed };
    void bind(int index, const CellValue& value, Binding binding = Binding::Copied);
    void reset() noexcept;
    // Steps to the next row: true while there is one. Raises DatabaseError.
    bool step();
    int column_count() const;
    // The columns of the current result, shared by every entry made from it.
    const Columns& columns();
    // The value of a column of the current row. Text must be valid UTF-8.
    CellValue column(int index) const;
    // The whole current row as an entry.
    Entry entry();
    sqlite3_stmt* handle() const { return m_stmt.get(); }

private:
    sqlite3* m_db;
    StatementHandle m_stmt;
    Columns m_columns;
};

// The text and blob cells of one column of a rowid table, each read from the file with
// SQLite's incremental blob reads where it lies: a cell of a hundred megabytes is then held
// once, in the value made of it, not also in SQLite's row first. The checks of a read through
// a statement hold: the bound of a value's length and valid UTF-8 text.
class ColumnReader {
public:
    ColumnReader(sqlite3* db, std::string table, std::string column);
    // The cell of the row, which holds text (`text`) or a blob. Raises DatabaseError.
    CellValue read(std::int64_t rowid, bool text);
    // Whether the database keeps its text as UTF-8, as these reads hand it out.
    static bool reads_text_of(sqlite3* db);

private:
    sqlite3* m_db;
    std::string m_table;
    std::string m_column;
    BlobHandle m_blob;
};

// The connection and the shared cursor of one database: every statement on the file runs
// here. Prepared statements are kept and reused by their text.
class Cursor {
public:
    explicit Cursor(const std::string& path);
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    sqlite3* handle() const { return m_db.get(); }
    // A prepared statement for this text, reused across calls.
    Statement& prepare(const std::string& sql);
    // Runs a statement to its end (no result rows wanted).
    void execute(const std::string& sql, const std::vector<CellValue>& parameters = {});
    // Begins the copy's transaction before its first change. It spans the work of every
    // table, and ends with the copy (committed or rolled back), not with a scope: so it has
    // no guard, and runs the guard's steps itself.
    void begin_if_needed();
    bool in_transaction() const;
    // Ends every statement's run, so that COMMIT and VACUUM find none in progress.
    void reset_all() noexcept;
    void commit();
    void rollback() noexcept;
    void close() noexcept;

private:
    Connection m_db;
    std::unordered_map<std::string, std::unique_ptr<Statement>> m_statements;
};

}  // namespace sanitize
