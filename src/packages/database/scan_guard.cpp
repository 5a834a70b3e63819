#include "packages/database/scan_guard.hpp"

#include <limits>

#include "packages/database/sqlite_handles.hpp"
#include "support/errors.hpp"

namespace sanitize {

namespace {

// SQLite's own bound on the cells of one page: a page header of 8 bytes, and for every cell
// a pointer of 2 bytes and at least 4 bytes of its own.
constexpr std::uint64_t PAGE_HEADER_BYTES = 8;
constexpr std::uint64_t LEAST_BYTES_PER_CELL = 6;

std::uint64_t pragma_number(sqlite3* db, const char* sql) {
    StatementHandle statement = prepare_statement(db, sql);
    if (!step(db, statement.get())) {
        return 0;
    }
    const sqlite3_int64 value = sqlite3_column_int64(statement.get(), 0);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

ScanGuard::ScanGuard(sqlite3* db, std::string_view table) : m_table(table) {
    const std::uint64_t pages = pragma_number(db, "PRAGMA main.page_count");
    const std::uint64_t page_size = pragma_number(db, "PRAGMA main.page_size");
    // With pages of 4096 bytes this is (4096 - 8) / 6 = 681 cells, so 10 pages allow 6810 rows.
    // The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t cells =
        page_size > PAGE_HEADER_BYTES ? (page_size - PAGE_HEADER_BYTES) / LEAST_BYTES_PER_CELL : 0;
    // Dividing first detects an overflow before the product is made; the bound then becomes the
    // largest number instead of a small wrapped one.
    m_most_rows = cells != 0 && pages > std::numeric_limits<std::uint64_t>::max() / cells
                      ? std::numeric_limits<std::uint64_t>::max()
                      : pages * cells;
}

void ScanGuard::row() {
    if (++m_rows > m_most_rows) {
        throw DatabaseError("table '" + m_table + "' gives more rows than its file has room for (" +
                            std::to_string(m_most_rows) + "): the file is damaged");
    }
}

void ScanGuard::row(std::int64_t rowid) {
    // An equal rowid fails too, since a rowid occurs once in a table. The first row has nothing to
    // compare with.
    if (m_last_rowid && rowid <= *m_last_rowid) {
        throw DatabaseError("the rows of table '" + m_table + "' cannot be read in rowid order: rowid " +
                            std::to_string(rowid) + " comes after rowid " + std::to_string(*m_last_rowid) +
                            ": the file is damaged");
    }
    m_last_rowid = rowid;
    row();
}

}  // namespace sanitize
