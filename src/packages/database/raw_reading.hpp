#pragma once
// Reading a copy through SQLite's own calls, for the code that works beside the tables'
// objects (the audit, the scrub, the draft of a rules file): a cell's bytes where SQLite holds
// them, the catalogue's tables, a table's columns, and the name under which a table's rowid
// can be read.
#include <sqlite3.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize {

// The bytes of a text or blob cell of the statement's row, where SQLite holds them (until the
// statement steps); empty for any other type.
std::string_view cell_bytes(sqlite3_stmt* statement, int column);
// The text of a column (a name, a statement of the catalogue); empty for NULL.
std::string_view column_text(sqlite3_stmt* statement, int column);

// A table of the catalogue: its name and the statement that made it.
struct CatalogueTable {
    std::string name;
    std::string sql;
};
// The catalogue's tables (virtual and shadow tables included), in catalogue order.
std::vector<CatalogueTable> catalogue_tables(sqlite3* db);
// The names of a table's columns in order (with `hidden`, also the hidden columns of a virtual
// table and the generated ones); none when the table cannot be read.
std::vector<std::string> table_columns(sqlite3* db, std::string_view table, bool hidden = true);

// The first of the rowid's names ("_rowid_", "rowid", "oid") that no column takes for itself,
// in any letter case; nothing when every one is taken.
std::optional<std::string_view> free_rowid_name(std::span<const std::string> columns);

}  // namespace sanitize
