#pragma once
// What ends every loop over a table's rows, whatever the file holds. A sound file gives each
// row once; a damaged one can give a scan the same rows again and again, or rows out of the
// order of their keys, and a loop that trusts it never ends or writes a copy that cannot hold
// them. The check of the copy turns such files away first; this guard stands in every scan
// in case a file gets past it.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sanitize {

class ScanGuard {
public:
    // A scan of table `table` of the database of connection `db` (its schema "main"). The
    // most rows the table can give follow from the file's pages: every row is at least one
    // cell of a page, and no page holds more cells than SQLite allows in one.
    ScanGuard(sqlite3* db, std::string_view table);

    // One more row of the scan. Raises DatabaseError, naming the table, past the most rows
    // its file has room for.
    void row();
    // One more row of a scan in rowid order, with its rowid: raises DatabaseError, naming the
    // table, when it is not above the rowid before it.
    void row(std::int64_t rowid);

    std::uint64_t most_rows() const { return m_most_rows; }

private:
    std::string m_table;
    std::uint64_t m_most_rows = 0;
    std::uint64_t m_rows = 0;
    std::optional<std::int64_t> m_last_rowid;
};

}  // namespace sanitize
