#include "packages/audit/search_plan.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>

#include "packages/database/raw_reading.hpp"
#include "packages/database/scan_guard.hpp"
#include "packages/database/sqlite_handles.hpp"
#include "packages/database/table_layout.hpp"

namespace sanitize::audit {
namespace {

// A table's pieces: no more than this many, however sparse its row ids are.
constexpr std::uint64_t MAX_UNITS_PER_TABLE = 1024;

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Reads a table's columns and splits it into pieces of about `rows_per_unit` rows by ranges
// of row ids, so that the threads share a large table. A table without row ids, or whose
// columns take every name of the row id, is one piece.
void plan_table(sqlite3* db, std::size_t t, TableInfo& table, const InspectOptions& options, std::vector<Unit>& units) {
    const std::size_t rows_per_unit = options.rows_per_unit;
    const std::string name = quote_identifier(table.name);
    // A virtual generated column holds nothing of the file: it is left out.
    const std::string stored = stored_columns(db, table.name);
    // The rowid under a name that no column of the table takes for itself.
    const std::optional<std::string_view> id_name = free_rowid_name(table_columns(db, table.name));
    StatementHandle rows;
    if (id_name) {
        rows = try_prepare(db, "SELECT " + std::string(*id_name) + ", " + stored + " FROM " + name);
    }
    if (!rows) {
        table.by_position = true;
        rows = prepare_statement(db, "SELECT " + stored + " FROM " + name);
    }
    const int first = table.by_position ? 0 : 1;
    const int count = sqlite3_column_count(rows.get());
    const RuleDeclaration* rule = options.rules ? options.rules(table.name) : nullptr;
    for (int c = first; c < count; ++c) {
        const char* column = sqlite3_column_name(rows.get(), c);
        table.columns.emplace_back(column == nullptr ? "" : column);
        table.rule_writes.push_back(
            rule != nullptr && std::any_of(rule->columns.begin(), rule->columns.end(), [&](std::string_view written) {
                return same_name(table.columns.back(), written);
            }));
    }
    const std::string whole = table.by_position ? "SELECT " + stored + " FROM " + name
                                                : "SELECT " + std::string(*id_name) + ", " + stored + " FROM " + name;

    if (!table.by_position) {
        // One query for each end: SQLite reads the first or last row id of the tree only when
        // min() or max() is alone in its query, and would read the whole table for both.
        const std::string id(*id_name);
        StatementHandle bounds = try_prepare(
            db, "SELECT (SELECT min(" + id + ") FROM " + name + "), (SELECT max(" + id + ") FROM " + name + ")");
        if (bounds && step(db, bounds.get()) && sqlite3_column_type(bounds.get(), 0) == SQLITE_INTEGER) {
            const std::int64_t low = sqlite3_column_int64(bounds.get(), 0);
            const std::int64_t high = sqlite3_column_int64(bounds.get(), 1);
            // Unsigned, so that the widest span of row ids fits.
            const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
            const std::uint64_t slices =
                std::min<std::uint64_t>(span / std::max<std::size_t>(rows_per_unit, 1) + 1, MAX_UNITS_PER_TABLE);
            if (slices > 1) {
                const std::string sql = "SELECT " + id + ", " + stored + " FROM " + name + " WHERE " + id +
                                        " BETWEEN ?1 AND ?2 " + "ORDER BY " + id;
                const std::uint64_t width = span / slices + 1;
                for (std::uint64_t i = 0; i < slices && i * width <= span; ++i) {
                    const std::uint64_t from = i * width;
                    const std::uint64_t to = std::min(from + (width - 1), span);
                    units.push_back(Unit{t, sql, true,
                                         static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + from),
                                         static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + to), true});
                }
                return;
            }
        }
        // In rowid order where the table has one to order by, so that every row's rowid can be
        // seen to follow the one before it.
        const std::string ordered = "SELECT " + id + ", " + stored + " FROM " + name + " ORDER BY " + id;
        if (try_prepare(db, ordered)) {
            units.push_back(Unit{t, ordered, false, 0, 0, true});
            return;
        }
    }
    units.push_back(Unit{t, whole, false, 0, 0});
}

// Whether a statement begins with the given words, in any letter case.
bool starts_with_words(std::string_view statement, std::string_view words) {
    return statement.size() >= words.size() &&
           std::equal(words.begin(), words.end(), statement.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
}

// Rows between two additions to the shared count of rows searched.
constexpr std::int64_t ROWS_PER_COUNT = 256;

// The virtual table that a shadow table belongs to (SQLite names it "<virtual table>_<part>"
// and tells which tables are shadow tables), or "" for any other table.
std::string shadow_owner(sqlite3* db, const std::string& table, const std::vector<std::string>& virtual_tables) {
    std::string owner;
    for (const std::string& candidate : virtual_tables) {
        if (table.size() > candidate.size() + 1 && table.compare(0, candidate.size(), candidate) == 0 &&
            table[candidate.size()] == '_' && candidate.size() > owner.size()) {
            owner = candidate;
        }
    }
    if (owner.empty()) {
        return owner;
    }
    StatementHandle kind = try_prepare(db, "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1");
    if (!kind ||
        sqlite3_bind_text(kind.get(), 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK ||
        !step(db, kind.get())) {
        return {};
    }
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(kind.get(), 0));
    return type != nullptr && std::string_view(type) == "shadow" ? owner : std::string();
}

}  // namespace

// Adds rows to sorted ranges, joining those that touch.
void add_rows(std::vector<RowRange>& ranges, RowRange rows) {
    constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
    if (!ranges.empty() && rows.first <= ranges.back().last + (ranges.back().last < HIGHEST ? 1 : 0) &&
        rows.last >= ranges.back().first) {
        ranges.back().first = std::min(ranges.back().first, rows.first);
        ranges.back().last = std::max(ranges.back().last, rows.last);
        return;
    }
    ranges.push_back(rows);
}

// The ranges sorted, and joined where they touch or overlap.
void sort_ranges(std::vector<RowRange>& ranges) {
    if (std::is_sorted(ranges.begin(), ranges.end(),
                       [](const RowRange& a, const RowRange& b) { return a.last < b.first; })) {
        return;
    }
    std::vector<RowRange> unsorted = std::move(ranges);
    std::sort(unsorted.begin(), unsorted.end(), [](const RowRange& a, const RowRange& b) { return a.first < b.first; });
    ranges.clear();
    for (const RowRange& rows : unsorted) {
        add_rows(ranges, rows);
    }
}

void search_unit(const Searched& sets, sqlite3* db, const TableInfo& table, const Unit& unit, UnitResult& result,
                 const InspectOptions& options, std::atomic<std::uint64_t>& searched,
                 const std::function<void()>* tick) {
    const bool collect_cells = options.collect_cells;
    const bool every_row_id = options.every_row_id;
    StatementHandle rows = prepare_statement(db, unit.sql);
    if (unit.ranged) {
        check(db, sqlite3_bind_int64(rows.get(), 1, unit.first_id));
        check(db, sqlite3_bind_int64(rows.get(), 2, unit.last_id));
    }
    const int first = table.by_position ? 0 : 1;
    const int count = sqlite3_column_count(rows.get());
    std::int64_t position = 0;
    ScanGuard guard(db, table.name);
    while (step(db, rows.get())) {
        if (unit.by_rowid) {
            guard.row(sqlite3_column_int64(rows.get(), 0));
        } else {
            guard.row();
        }
        result.has_rows = true;
        ++position;
        // The schema's rows are no rows of the user's to count.
        if (position % ROWS_PER_COUNT == 0 && !table.schema) {
            searched.fetch_add(ROWS_PER_COUNT, std::memory_order_relaxed);
            if (tick != nullptr) {
                (*tick)();
            }
        }
        const std::int64_t id = table.by_position ? position : sqlite3_column_int64(rows.get(), 0);
        for (int c = first; c < count; ++c) {
            const int type = sqlite3_column_type(rows.get(), c);
            if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
                continue;
            }
            const std::string_view cell = cell_bytes(rows.get(), c);
            bool any = false;
            const bool rule_writes = table.rule_writes[static_cast<std::size_t>(c - first)];
            search_cell(sets, cell, type == SQLITE_BLOB, rule_writes, [&](Finding kind, const Chain& chain) {
                any = true;
                Group& group = result.groups[GroupKey{static_cast<std::size_t>(c - first), kind, chain.code()}];
                result.chains.emplace(chain.code(), chain);
                ++group.rows;
                if (group.ids.size() < SHOWN_ROW_IDS) {
                    group.ids.push_back(id);
                }
                if (every_row_id) {
                    add_rows(group.ranges, RowRange{id, id});
                }
            });
            if (any && collect_cells) {
                result.cells.push_back(FoundCell{unit.table, id, static_cast<std::size_t>(c - first)});
            }
        }
    }
    if (!table.schema) {
        searched.fetch_add(static_cast<std::uint64_t>(position % ROWS_PER_COUNT), std::memory_order_relaxed);
    }
}

// Whether a virtual table yields a row; one whose module is not at hand, or that cannot be
// scanned (a contentless FTS4 table), counts as holding rows.
bool virtual_table_holds_rows(sqlite3* db, const std::string& table) {
    StatementHandle rows = try_prepare(db, "SELECT 1 FROM " + quote_identifier(table) + " LIMIT 1");
    return !rows || step_statement(rows.get()) != SQLITE_DONE;
}

// Reads the catalogue on the given connection and splits the tables into pieces.
SearchPlan plan_search(sqlite3* db, const InspectOptions& options, bool count_rows) {
    SearchPlan inspection;
    std::vector<std::string> virtual_tables;
    {
        for (CatalogueTable& table : catalogue_tables(db)) {
            // A virtual table's rows live in its shadow tables, which are searched themselves.
            if (starts_with_words(table.sql, "CREATE VIRTUAL")) {
                virtual_tables.push_back(std::move(table.name));
                continue;
            }
            inspection.tables.push_back(TableInfo{std::move(table.name), {}, {}, false, {}, false});
        }
    }
    for (TableInfo& table : inspection.tables) {
        table.owner = shadow_owner(db, table.name, virtual_tables);
    }
    inspection.tables.push_back(TableInfo{"sqlite_master", {}, {}, false, {}, true});
    for (std::size_t t = 0; t < inspection.tables.size(); ++t) {
        plan_table(db, t, inspection.tables[t], options, inspection.units);
        if (count_rows && !inspection.tables[t].schema) {
            StatementHandle count =
                try_prepare(db, "SELECT count(*) FROM " + quote_identifier(inspection.tables[t].name));
            if (count && step(db, count.get())) {
                inspection.rows_total += static_cast<std::uint64_t>(sqlite3_column_int64(count.get(), 0));
            }
        }
    }
    return inspection;
}

}  // namespace sanitize::audit
