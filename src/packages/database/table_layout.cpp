#include "packages/database/table_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "packages/database/raw_reading.hpp"

namespace sanitize {

namespace {

struct ColumnInfo {
    std::string name;
    std::string type;
    // Zero outside the primary key, otherwise the column's position within it, counted from 1.
    std::int64_t pk = 0;
    std::int64_t hidden = 0;
    bool not_null = false;
};

// Null and values of other types become an empty string, so a caller cannot tell them from empty
// text.
std::string text_or_empty(const CellValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text != nullptr ? *text : std::string();
}

std::int64_t integer_or_zero(const CellValue& value) {
    const auto* number = std::get_if<std::int64_t>(&value);
    return number != nullptr ? *number : 0;
}

// Folds ASCII letters only, as SQLite does for identifiers: 'R' (82) becomes 'r' (114). Texts of
// different length compare unequal, because both ends are passed to std::equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Every row of a catalogue pragma about `object`, read to the end.
std::vector<std::vector<CellValue>> pragma_rows(Cursor& cursor, const std::string& sql, std::string_view object) {
    Statement& statement = cursor.prepare(sql);
    statement.run({CellValue(std::string(object))});
    std::vector<std::vector<CellValue>> rows;
    while (statement.step()) {
        std::vector<CellValue> row;
        row.reserve(static_cast<std::size_t>(statement.column_count()));
        for (int i = 0; i < statement.column_count(); ++i) {
            row.push_back(statement.column(i));
        }
        rows.push_back(std::move(row));
    }
    statement.reset();
    return rows;
}

// Whether `expression` can be selected from the table: the test for a rowid under that name.
bool selectable(Cursor& cursor, std::string_view table, std::string_view expression) {
    const std::string sql = "SELECT " + std::string(expression) + " FROM " + quote_identifier(table) + " LIMIT 0";
    return try_prepare(cursor.handle(), sql) != nullptr;
}

// The collating sequence that comparisons of the column use ("BINARY" unless declared).
std::string column_collation(Cursor& cursor, std::string_view table, std::string_view column) {
    const char* collation = nullptr;
    const int rc =
        sqlite3_table_column_metadata(cursor.handle(), "main", std::string(table).c_str(), std::string(column).c_str(),
                                      nullptr, &collation, nullptr, nullptr, nullptr);
    // An empty result means the lookup failed. The index check below then accepts no index as
    // proof.
    return rc == SQLITE_OK && collation != nullptr ? collation : "";
}

}  // namespace

// The 'main' argument keeps the lookup to the main database, so a temporary or attached table of
// the same name is not described instead. An unknown table gives an empty list.
std::vector<std::string> table_column_names(Cursor& cursor, std::string_view table) {
    std::vector<std::string> names;
    for (auto& row : pragma_rows(cursor, "SELECT name FROM pragma_table_xinfo(?, 'main')", table)) {
        names.push_back(text_or_empty(row[0]));
    }
    return names;
}

namespace {

// The values of pragma_table_xinfo's column "hidden".
constexpr std::int64_t STORED = 0;
constexpr std::int64_t VIRTUAL_TABLE_HIDDEN = 1;
constexpr std::int64_t VIRTUAL_GENERATED = 2;

// Calls visit(name, hidden) for each column of `table`, in order, until it returns false.
// Whether every column was visited; false also when the columns cannot be listed.
bool visit_columns(sqlite3* db, std::string_view table,
                   const std::function<bool(std::string_view name, std::int64_t hidden)>& visit) {
    StatementHandle info = try_prepare(db, "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main')");
    if (!info ||
        sqlite3_bind_text(info.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        return false;
    }
    int rc = SQLITE_OK;
    while ((rc = step_statement(info.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0));
        const std::string_view name(text == nullptr ? "" : text,
                                    static_cast<std::size_t>(sqlite3_column_bytes(info.get(), 0)));
        if (!visit(name, sqlite3_column_int64(info.get(), 1))) {
            return false;
        }
    }
    return rc == SQLITE_DONE;
}

}  // namespace

std::string stored_columns(sqlite3* db, std::string_view table, const std::function<bool(std::string_view)>& keep) {
    std::string list;
    bool left_out = false;
    const bool complete = visit_columns(db, table, [&](std::string_view name, std::int64_t hidden) {
        if (hidden == VIRTUAL_TABLE_HIDDEN) {
            return true;
        }
        if (hidden == VIRTUAL_GENERATED && !(keep && keep(name))) {
            left_out = true;
            return true;
        }
        list += (list.empty() ? "" : ", ") + quote_identifier(name);
        return true;
    });
    return complete && left_out && !list.empty() ? list : "*";
}

std::optional<std::string> columns_without_content(sqlite3* db, std::string_view table,
                                                   const std::function<bool(std::string_view)>& keep,
                                                   const std::vector<std::string_view>& streamed) {
    std::string list;
    std::size_t found = 0;
    const bool complete = visit_columns(db, table, [&](std::string_view name, std::int64_t hidden) {
        if (hidden == VIRTUAL_TABLE_HIDDEN) {
            return false;
        }
        if (hidden == VIRTUAL_GENERATED && !(keep && keep(name))) {
            return true;
        }
        const std::string quoted = quote_identifier(name);
        list += list.empty() ? "" : ", ";
        if (hidden == STORED && std::find(streamed.begin(), streamed.end(), name) != streamed.end()) {
            // typeof() reads the type of a cell, not what it holds.
            list.append("CASE WHEN typeof(").append(quoted).append(") IN ('text', 'blob') THEN NULL ELSE ");
            list.append(quoted).append(" END AS ").append(quoted);
            ++found;
        } else {
            list += quoted;
        }
        return true;
    });
    if (!complete || found != streamed.size()) {
        return std::nullopt;
    }
    return list;
}

bool TableLayout::is_computed(std::string_view column) const {
    return std::find(computed_columns.begin(), computed_columns.end(), column) != computed_columns.end();
}

bool TableLayout::is_not_null(std::string_view column) const {
    return std::find(not_null_columns.begin(), not_null_columns.end(), column) != not_null_columns.end();
}

TableLayout read_table_layout(Cursor& cursor, std::string_view table, std::string_view key) {
    TableLayout layout;
    std::vector<ColumnInfo> columns;
    for (auto& row :
         pragma_rows(cursor, "SELECT name, type, pk, hidden, \"notnull\" FROM pragma_table_xinfo(?, 'main')", table)) {
        columns.push_back(ColumnInfo{text_or_empty(row[0]), text_or_empty(row[1]), integer_or_zero(row[2]),
                                     integer_or_zero(row[3]), integer_or_zero(row[4]) != 0});
    }
    for (const ColumnInfo& column : columns) {
        // 1: hidden column of a virtual table; 2, 3: generated, virtual or stored.
        if (column.hidden != 0) {
            layout.computed_columns.push_back(column.name);
        }
        if (column.not_null) {
            layout.not_null_columns.push_back(column.name);
        }
    }
    const auto key_column =
        std::find_if(columns.begin(), columns.end(), [&](const ColumnInfo& column) { return column.name == key; });
    layout.has_key = key_column != columns.end();

    // The rowid, under the first of its names that no column takes for itself.
    bool has_rowid = false;
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const ColumnInfo& column : columns) {
        names.push_back(column.name);
    }
    if (const std::optional<std::string_view> name = free_rowid_name(names); name && selectable(cursor, table, *name)) {
        layout.row_address = {std::string(*name)};
        has_rowid = true;
    }
    if (!has_rowid) {
        std::map<std::int64_t, std::string> primary_key;
        for (const ColumnInfo& column : columns) {
            if (column.pk > 0) {
                primary_key.emplace(column.pk, column.name);
            }
        }
        for (auto& [position, name] : primary_key) {
            layout.row_address.push_back(quote_identifier(name));
            layout.address_columns.push_back(name);
        }
    }
    const auto indexes =
        pragma_rows(cursor, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?, 'main')", table);
    const bool pk_has_index =
        std::any_of(indexes.begin(), indexes.end(), [](const auto& index) { return text_or_empty(index[2]) == "pk"; });
    const std::size_t pk_columns = static_cast<std::size_t>(
        std::count_if(columns.begin(), columns.end(), [](const ColumnInfo& column) { return column.pk > 0; }));
    if (has_rowid && !pk_has_index && pk_columns == 1) {
        const auto only_key =
            std::find_if(columns.begin(), columns.end(), [](const ColumnInfo& column) { return column.pk > 0; });
        if (equal_ignoring_case(only_key->type, "INTEGER")) {
            layout.rowid_column = only_key->name;
        }
    }
    if (!layout.has_key) {
        return layout;
    }

    // A rowid table's single INTEGER PRIMARY KEY column is the rowid itself; every other
    // primary key has an index of its own, checked below.
    if (has_rowid && !pk_has_index && pk_columns == 1 && key_column->pk == 1 &&
        equal_ignoring_case(key_column->type, "INTEGER")) {
        layout.key_is_unique = true;
        return layout;
    }
    const std::string collation = column_collation(cursor, table, key);
    for (const auto& index : indexes) {
        if (integer_or_zero(index[1]) == 0 || integer_or_zero(index[3]) != 0) {
            continue;
        }
        // The key columns of the index (key = 1); the rowid or primary key that follows
        // them in the index is not part of what must be unique.
        std::vector<std::pair<std::string, std::string>> keyed;
        for (auto& row : pragma_rows(cursor, "SELECT name, coll, key FROM pragma_index_xinfo(?, 'main')",
                                     text_or_empty(index[0]))) {
            if (integer_or_zero(row[2]) != 0) {
                keyed.emplace_back(is_null(row[0]) ? std::string() : text_or_empty(row[0]), text_or_empty(row[1]));
            }
        }
        if (keyed.size() == 1 && !keyed[0].first.empty() && keyed[0].first == key && !collation.empty() &&
            equal_ignoring_case(keyed[0].second, collation)) {
            layout.key_is_unique = true;
            return layout;
        }
    }
    return layout;
}

}  // namespace sanitize
