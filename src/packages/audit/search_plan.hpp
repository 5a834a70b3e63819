#pragma once
// The planner of the audit's search of one copy: the catalogue's tables, each split into
// pieces of rows that the workers take in turn, and the search of one piece, whose findings
// are grouped by column, kind and forms with their row ids.
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/cell_search.hpp"

namespace sanitize::audit {

// Row ids shown per warning; the count covers all of them.
inline constexpr std::size_t SHOWN_ROW_IDS = 10;

struct Group {
    std::size_t rows = 0;
    // The ids the warning shows, and with InspectOptions::every_row_id all of them.
    std::vector<std::int64_t> ids;
    std::vector<RowRange> ranges;
};

// Adds rows to sorted ranges, joining those that touch.
void add_rows(std::vector<RowRange>& ranges, RowRange rows);
// The ranges sorted, and joined where they touch or overlap.
void sort_ranges(std::vector<RowRange>& ranges);

struct TableInfo {
    std::string name;
    std::vector<std::string> columns;
    // Whether the table's rule writes the column: only there may a whole cell be a value a
    // rule wrote, which is looked up before the cell is searched.
    std::vector<bool> rule_writes;
    bool by_position = false;  // no rowid: rows are numbered from 1 in scan order
    // For a shadow table, the virtual table whose rows it holds (a full-text table's
    // content, say); it counts as that table.
    std::string owner;
    // The catalogue itself (names, bodies of views and triggers, DEFAULT and CHECK clauses):
    // searched, but what it holds cannot be rewritten in place.
    bool schema = false;
};

// One piece of the search: a whole table, or the rows of one range of its row ids. The
// pieces of a table follow each other in row order.
struct Unit {
    std::size_t table = 0;
    std::string sql;
    bool ranged = false;
    std::int64_t first_id = 0;
    std::int64_t last_id = 0;
    // Whether the rows come in rowid order, each with its rowid first.
    bool by_rowid = false;
};

// A cell with a finding: its table and column by number, its row by row id (or position).
struct FoundCell {
    std::size_t table = 0;
    std::int64_t row = 0;
    std::size_t column = 0;
};

// What one warning is about: a column, a kind, and the forms the value was found in.
struct GroupKey {
    std::size_t column = 0;
    Finding kind = Finding::ReplacedValue;
    unsigned chain = 0;
    // clang-tidy 14 takes the 0 of a defaulted comparison's result for a null pointer.
    auto operator<=>(const GroupKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

// What the search of one piece found, by column, kind and forms; the row ids in row order.
struct UnitResult {
    bool has_rows = false;
    std::map<GroupKey, Group> groups;
    std::map<unsigned, Chain> chains;
    // Every cell with a finding, when they are collected.
    std::vector<FoundCell> cells;
    std::exception_ptr error;
};

// The tables of a copy and their pieces, in catalogue order; the rows of all tables when they
// were counted.
struct SearchPlan {
    std::vector<TableInfo> tables;
    std::vector<Unit> units;
    std::uint64_t rows_total = 0;
};

// Reads the catalogue on the given connection and splits the tables into pieces (with
// `count_rows`, counting the rows of every table for the display).
SearchPlan plan_search(sqlite3* db, const InspectOptions& options, bool count_rows);

// Searches the rows of one piece on the given connection. `searched` counts the rows for the
// display; `tick`, when given, is called now and then.
void search_unit(const Searched& sets, sqlite3* db, const TableInfo& table, const Unit& unit, UnitResult& result,
                 const InspectOptions& options, std::atomic<std::uint64_t>& searched,
                 const std::function<void()>* tick);

// Whether a virtual table yields a row; one whose module is not at hand, or that cannot be
// scanned (a contentless FTS4 table), counts as holding rows.
bool virtual_table_holds_rows(sqlite3* db, const std::string& table);

}  // namespace sanitize::audit
