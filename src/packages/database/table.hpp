#pragma once
// Catalogue objects, and table objects with the operations that every table kind shares. The
// kinds and their registry are in registry.hpp; each changing kind's rule is in tables/.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/database/entry.hpp"
#include "packages/database/scan_guard.hpp"
#include "packages/database/sqlite.hpp"
#include "packages/database/table_layout.hpp"

namespace sanitize {

// Condition column names.
struct By {
    static constexpr std::string_view ID = "id";
};

// An equality condition on one column.
struct Filter {
    std::string key;
    CellValue value;
};

// One row of the schema catalogue (sqlite_master).
struct CatalogueRow {
    std::string type;
    std::string name;
    std::string tbl_name;
    std::int64_t rootpage = 0;
    std::optional<std::string> sql;
};

// Base of catalogue objects: the catalogue fields and the shared cursor (held, not owned).
class DataStructure {
public:
    DataStructure(const CatalogueRow& row, Cursor& cursor);
    virtual ~DataStructure() = default;

    const std::string& type() const { return m_row.type; }
    const std::string& name() const { return m_row.name; }
    const std::string& tbl_name() const { return m_row.tbl_name; }
    std::int64_t rootpage() const { return m_row.rootpage; }
    const std::optional<std::string>& sql() const { return m_row.sql; }

protected:
    CatalogueRow m_row;
    Cursor& m_cursor;
};

class Index : public DataStructure {
public:
    using DataStructure::DataStructure;
};

// Lazy iteration over a table's rows: the next row is fetched when it is wanted. While it
// runs, no other statement on the same table should start. Each row fetched adds one to
// `counted`, when given; `guard` ends a scan that a damaged file would keep going.
class RowReader {
public:
    RowReader(Statement& statement, ScanGuard guard, std::uint64_t* counted = nullptr)
        : m_statement(&statement), m_counted(counted), m_guard(std::move(guard)) {}
    // A reader of a statement that selects the table's first `count` columns and each row's
    // address at the positions `at`: the entries hold those columns, and a cell that cannot
    // be read names its row.
    RowReader(Statement& statement, ScanGuard guard, std::size_t count, std::vector<int> at,
              std::uint64_t* counted = nullptr);
    std::optional<Entry> next();

private:
    Statement* m_statement;
    std::uint64_t* m_counted;
    ScanGuard m_guard;
    bool m_done = false;
    std::size_t m_count = 0;
    std::vector<int> m_at;
    Columns m_columns;
    std::vector<CellValue> m_address;
};

// What the rules did to one table: the rows they read (the most that one reading of the
// table gave), and the cells whose value they changed, by column: the columns in which they
// changed any, in the order first changed. A write of the value the cell held changes nothing.
struct RuleOutcome {
    std::uint64_t rows_read = 0;
    std::vector<std::pair<std::string, std::uint64_t>> changed_cells;

    // Puts the columns a rule writes first, in their order, with the cells it changed (none
    // for a column that it changed nowhere); the other columns follow.
    void name_columns(const std::vector<std::string_view>& written);
};

class Table : public DataStructure {
public:
    using DataStructure::DataStructure;

    virtual std::string_view class_name() const = 0;
    virtual void sanitize() = 0;

    // Sets the given columns, in order, on the rows where the condition holds.
    void update(const Filter& condition, const Fields& columns);
    // Every row of the table, in the order SQLite returns them.
    RowReader rows();
    // Every row, read to the end before returning, so statements may run afterwards.
    std::vector<Entry> read_all();
    // Hands every row to `visit`, which may change it and pass it to write_back. Rows come
    // in row order; every write-back acts as one update keyed on the row's id, made in that
    // order after every row has been read (rows that share an id all end with the values
    // of the last of them written back). The table is held in memory only when its id can
    // repeat.
    void for_each_entry(const std::function<void(Entry&)>& visit);
    // The update keyed on the entry's id that writes all of its columns; a row whose id is
    // null is updated through its own rowid (or primary key).
    void write_back(const Entry& entry);
    // Hands every row to `visit` in one scan, each addressed by its own rowid (or primary
    // key), whatever its id; `write_visited` updates the row being visited, leaving its id and
    // primary key as they are. A table without either cannot be scanned so (DatabaseError).
    void for_each_row(const std::function<void(Entry&)>& visit);
    void write_visited(const Entry& entry);
    // Whether the column is part of what names a row (its rowid or primary key): a rule's
    // write to it through write_visited is dropped.
    bool names_the_row(std::string_view column);
    // The visited row's address as a user finds it ("row 12"), for messages.
    std::string visited_row() const;
    // The rowid of the row being visited by for_each_entry(), when what write_back() writes
    // lands in that row alone (no other row shares its id); nothing otherwise.
    std::optional<std::int64_t> visited_rowid();
    // What the table's rule did to it so far, counted from its own writes.
    RuleOutcome outcome() const;
    // The rows the table holds, counted by SQLite.
    std::uint64_t row_count();
    // Whether the schema declares the column NOT NULL.
    bool declared_not_null(std::string_view column) { return layout().is_not_null(column); }
    // Logs "[<class name>]: <message>" on the Table logger.
    void trace(std::string_view message) const;
    // "<class name>: name=<table name>"
    std::string to_string() const;

protected:
    // How many times the rule reads all rows of its table: the display counts them as one.
    virtual unsigned row_scans() const { return 1; }
    // Whether the rule reads the column: its id, and what its declaration names.
    virtual bool reads_column(std::string_view column) const;
    // Columns whose cells may be very large (the settings of a profile that lists millions of
    // addresses): where the table allows it, their text and blobs are read from the file on
    // their own as a scan hands out its rows, not first into SQLite's row.
    virtual std::vector<std::string_view> large_columns() const { return {}; }

private:
    struct Pass;
    // What an update leaves of the row's own identity.
    enum class Identity { Set, OwnIdAndKey, OwnKey };

    const TableLayout& layout();
    // The select list of a scan of the rows: "*", unless a virtual generated column that the
    // rule does not read is left out.
    const std::string& scan_columns();
    // Whether a row is addressed by its rowid (not by primary key values, not unaddressed).
    bool addressed_by_rowid();
    // Where a scan of the table's columns and `more` columns after them finds each row's
    // address: columns of its own after the table's (`tail`, positions from the first of
    // them), or, where those would pass SQLite's limit of columns in one result, the table's
    // columns that hold it (its INTEGER PRIMARY KEY, the primary key of a table without
    // rowid; positions in the row). When no column holds it, raises DatabaseError naming the
    // table and the limit, or, where the address only names rows in messages (`required`
    // false), gives none.
    struct AddressPlan {
        std::string tail;
        std::size_t tail_width = 0;
        std::vector<int> at;
    };
    AddressPlan address_plan(std::size_t more, bool required = true);
    // Begins a scan of this table: its rows are counted anew, and the terminal's progress
    // display starts, when it is shown.
    void begin_scan();
    // Marks the cells of an update just made whose value changed, in their columns.
    void count_changed_cells(const Fields& columns);
    // The place of a column in m_changed_rows, which it takes when it has none.
    std::size_t changed_slot(const std::string& column);
    // Sets the given columns that were set and that an update can set (generated and hidden
    // ones are left to SQLite) on the rows where every `where` expression (statement text: a
    // quoted column or the rowid) equals its value. With none to set, nothing is run.
    // With `own_identity` other than Set, the row keeps its own primary key values (and with
    // OwnIdAndKey its id): the update
    // sets one row with the values of another row of the same id.
    void run_update(const Fields& columns, const std::vector<std::string>& where,
                    const std::vector<CellValue>& where_values, Identity own_identity = Identity::Set);
    // The select list of a scan that reads large_columns() on their own, or nothing where the
    // table is not one whose cells such reads can reach.
    std::optional<std::string> streamed_scan_columns();
    void stream_entries(const std::function<void(Entry&)>& visit);
    void read_then_visit(const std::function<void(Entry&)>& visit);
    // Reads every row into the pass, with its address and the rank of its id among the ids.
    void read_ranked_rows(Pass& pass);
    // Hands every row read to `visit`, in row order; a failure names the row.
    void visit_read_rows(Pass& pass, const std::function<void(Entry&)>& visit);
    // Sets every row written back, and every row that shares its id, through its own address.
    void write_read_rows_back(Pass& pass, const std::vector<std::vector<CellValue>>& shared_read);

    std::optional<TableLayout> m_layout;
    std::optional<std::string> m_scan_columns;
    // Scans of the rows begun so far, for the display.
    unsigned m_progress_scans = 0;
    // Rows of the scan under way, and the most rows of the scans before it.
    std::uint64_t m_scan_rows = 0;
    std::uint64_t m_most_rows = 0;
    // Every column in which an update changed a cell, in the order first changed, with the
    // rows (by their place in a scan of the table, from 0) where it did; for each column of
    // the last update's list, its slot there (NO_SLOT until it has one). The place of the row
    // being written, where it is not the last row read.
    static constexpr std::size_t NO_SLOT = static_cast<std::size_t>(-1);
    std::vector<std::pair<std::string, std::vector<bool>>> m_changed_rows;
    std::vector<std::size_t> m_changed_slots;
    std::optional<std::size_t> m_update_place;
    // The for_each_entry in progress, if any.
    Pass* m_pass = nullptr;
    // The text of the last update: the rows of one scan share their column list.
    std::vector<std::string> m_update_columns;
    std::vector<std::string> m_update_where;
    Identity m_update_own_identity = Identity::Set;
    std::uint64_t m_update_changed = 0;
    bool m_update_nothing = false;
    bool m_update_ready = false;
    std::string m_update_sql;
    std::vector<bool> m_update_settable;
};

}  // namespace sanitize
