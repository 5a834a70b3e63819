/*
 * Reads cell bytes, catalogue entries and column names from raw SQLite statements. The two byte
 * readers return views into memory that SQLite owns, so the functions that collect rows copy each
 * view into a string before they step again. Column names collected this way can go to
 * free_rowid_name to find a name that still reaches the rowid.
 */
#include "packages/database/raw_reading.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "packages/database/sqlite_handles.hpp"

namespace sanitize {
namespace {

// The size test comes first because std::equal would otherwise read past a shorter `b`. The casts
// matter as well: toupper is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string_view cell_bytes(sqlite3_stmt* statement, int column) {
    // Asked before the value is fetched, because SQLite leaves the type undefined after a
    // conversion. Numbers return empty instead of being turned into text.
    const int type = sqlite3_column_type(statement, column);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        return {};
    }
    const auto* data =
        static_cast<const char*>(type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                                     : sqlite3_column_blob(statement, column));
    // The length is asked after the pointer, so it belongs to the form just fetched. SQLite gives
    // a null pointer for a blob of zero length.
    return data == nullptr ? std::string_view()
                           : std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Has no type test, unlike cell_bytes, so SQLite renders a number as text here.
std::string_view column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string_view()
                           : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::vector<CatalogueTable> catalogue_tables(sqlite3* db) {
    std::vector<CatalogueTable> tables;
    StatementHandle catalogue =
        prepare_statement(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    while (step(db, catalogue.get())) {
        // Only a NULL name skips the row; a NULL statement is kept as an empty string.
        if (sqlite3_column_type(catalogue.get(), 0) == SQLITE_NULL) {
            continue;
        }
        tables.push_back(
            CatalogueTable{std::string(column_text(catalogue.get(), 0)), std::string(column_text(catalogue.get(), 1))});
    }
    return tables;
}

std::vector<std::string> table_columns(sqlite3* db, std::string_view table, bool hidden) {
    std::vector<std::string> columns;
    StatementHandle info = try_prepare(db, hidden ? "SELECT name FROM pragma_table_xinfo(?1, 'main')"
                                                  : "SELECT name FROM pragma_table_info(?1, 'main')");
    // The name is bound as a parameter and so needs no quoting. SQLITE_TRANSIENT makes SQLite take
    // its own copy, so the view need not outlive the call. A failed prepare or bind gives an empty
    // list, not an error.
    if (!info ||
        sqlite3_bind_text(info.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        return columns;
    }
    while (step(db, info.get())) {
        columns.emplace_back(column_text(info.get(), 0));
    }
    return columns;
}

// With columns "_rowid_" and "ROWID" the result is "oid". The returned view points at a string
// literal and stays valid after the call.
std::optional<std::string_view> free_rowid_name(std::span<const std::string> columns) {
    constexpr std::array<std::string_view, 3> NAMES{"_rowid_", "rowid", "oid"};
    for (std::string_view name : NAMES) {
        if (std::none_of(columns.begin(), columns.end(),
                         [&](const std::string& column) { return same_name(column, name); })) {
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace sanitize
