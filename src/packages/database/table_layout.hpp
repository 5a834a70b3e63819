#pragma once
// What a table's schema tells about writing its rows back: which columns an update may set,
// how one row is addressed on its own, and whether the key column can hold a value twice.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/database/sqlite.hpp"

namespace sanitize {

struct TableLayout {
    // Columns that SQLite computes (generated) or that a virtual table hides: an update
    // cannot set them.
    std::vector<std::string> computed_columns;
    // The columns that address exactly one row, as statement text: the rowid (under a
    // name that no column shadows) or, for a table without rowid, its primary key columns
    // quoted. Empty when the table has neither.
    std::vector<std::string> row_address;
    // The primary key columns that make up the address of a table without rowid, by name.
    std::vector<std::string> address_columns;
    // The column that is the rowid itself (a rowid table's single INTEGER PRIMARY KEY), or
    // empty.
    std::string rowid_column;
    // Whether the key column exists and can never hold the same value in two rows: it is
    // the table's INTEGER PRIMARY KEY (the rowid itself), or exactly one unique index
    // (a PRIMARY KEY or UNIQUE constraint) covers it alone, compared as the column compares.
    bool key_is_unique = false;
    bool has_key = false;
    // Columns declared NOT NULL: a rule may not set them to null.
    std::vector<std::string> not_null_columns;

    bool is_computed(std::string_view column) const;
    bool is_not_null(std::string_view column) const;
};

// The names of every column of table `table` as the catalogue declares them (hidden and
// generated ones included), in column order.
std::vector<std::string> table_column_names(Cursor& cursor, std::string_view table);

// The select list of the columns of table `table` that SELECT * gives, but for the virtual
// generated ones that `keep` does not ask for: "*" when none is left out, else each column
// quoted, in column order. A virtual generated column holds nothing of the file; SQLite
// computes it on each read, which a hostile schema can make as costly as it likes. "*" too
// when the catalogue does not tell the columns (a virtual table whose module is not at hand).
std::string stored_columns(sqlite3* db, std::string_view table, const std::function<bool(std::string_view)>& keep = {});

// The select list of stored_columns() written out column by column, where each of `streamed`
// (columns stored in the table itself, not computed) stands as null where it holds text or a
// blob, which SQLite then never reads: such cells are read from the file on their own
// (ColumnReader). Nothing when one of them is no such column, or the catalogue does not tell
// the columns.
std::optional<std::string> columns_without_content(sqlite3* db, std::string_view table,
                                                   const std::function<bool(std::string_view)>& keep,
                                                   const std::vector<std::string_view>& streamed);

// Reads the layout of table `table` from the catalogue pragmas; `key` is the column the
// rules update by.
TableLayout read_table_layout(Cursor& cursor, std::string_view table, std::string_view key);

}  // namespace sanitize
