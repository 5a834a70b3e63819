#include "packages/database/table.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <span>

#include "loggers.hpp"
#include "packages/database/registry.hpp"
#include "support/errors.hpp"
#include "support/log.hpp"
#include "support/progress.hpp"

namespace sanitize {

DataStructure::DataStructure(const CatalogueRow& row, Cursor& cursor) : m_row(row), m_cursor(cursor) {}

namespace {

// The first `count` columns of a result: the table's own, without the address after them.
Columns leading_columns(Statement& statement, std::size_t count) {
    const auto& all = *statement.columns();
    return std::make_shared<const std::vector<std::string>>(all.begin(),
                                                            all.begin() + static_cast<std::ptrdiff_t>(count));
}

// "row 12", "row 3, 'a'": a row's address as a user finds it, for messages.
std::string row_words(const CellValue* address, std::size_t width) {
    if (width == 0) {
        return "a row";
    }
    std::string text = "row ";
    for (std::size_t i = 0; i < width; ++i) {
        text += (i == 0 ? "" : ", ") + cell_to_string(address[i]);
    }
    return text;
}

// An error of one row's work names the row, unless its message does already.
void name_the_row(Error& error, const std::string& row) {
    if (std::string_view(error.what()).find(row) == std::string_view::npos) {
        error.add_context(row);
    }
}

// The columns of a scan read on their own: for each, its place in the row, the result column
// that tells its type, and its reader.
struct StreamedColumns {
    std::vector<std::size_t> places;
    int first_type = 0;
    std::vector<ColumnReader> readers;
};

// One result row of a scan that selects the table's columns and the row's address (at the
// positions `at`): the entry of the first `count` columns, and the address appended to
// `address`; the cells of `streamed` are read from the file by the row's rowid, the first of
// the address. A cell that cannot be read names its row.
Entry read_addressed_row(Statement& statement, const Columns& columns, std::size_t count, const std::vector<int>& at,
                         std::vector<CellValue>& address, StreamedColumns* streamed = nullptr) {
    const std::size_t first = address.size();
    for (const int position : at) {
        address.push_back(statement.column(position));
    }
    std::vector<CellValue> values;
    values.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            values.push_back(statement.column(static_cast<int>(i)));
        }
        for (std::size_t s = 0; streamed != nullptr && s < streamed->places.size(); ++s) {
            const auto* type = reinterpret_cast<const char*>(
                sqlite3_column_text(statement.handle(), streamed->first_type + static_cast<int>(s)));
            const std::string_view kind = type == nullptr ? "" : type;
            if (kind == "text" || kind == "blob") {
                values[streamed->places[s]] =
                    streamed->readers[s].read(sqlite3_column_int64(statement.handle(), at.front()), kind == "text");
            }
        }
    } catch (Error& error) {
        name_the_row(error, row_words(address.data() + first, at.size()));
        throw;
    }
    return Entry(columns, std::move(values));
}

}  // namespace

RowReader::RowReader(Statement& statement, ScanGuard guard, std::size_t count, std::vector<int> at,
                     std::uint64_t* counted)
    : m_statement(&statement),
      m_counted(counted),
      m_guard(std::move(guard)),
      m_count(count),
      m_at(std::move(at)),
      m_columns(leading_columns(statement, count)) {}

std::optional<Entry> RowReader::next() {
    if (m_done) {
        return std::nullopt;
    }
    if (!m_statement->step()) {
        m_done = true;
        m_statement->reset();
        return std::nullopt;
    }
    m_guard.row();
    progress::row_done();
    if (m_counted != nullptr) {
        ++*m_counted;
    }
    if (m_at.empty()) {
        return m_statement->entry();
    }
    m_address.clear();
    return read_addressed_row(*m_statement, m_columns, m_count, m_at, m_address);
}

std::uint64_t Table::row_count() {
    Statement& count = m_cursor.prepare("SELECT count(*) FROM " + quote_identifier(name()));
    count.run();
    const std::uint64_t total = count.step() ? static_cast<std::uint64_t>(std::get<std::int64_t>(count.column(0))) : 0;
    count.reset();
    return total;
}

void Table::begin_scan() {
    m_most_rows = std::max(m_most_rows, m_scan_rows);
    m_scan_rows = 0;
    // A rule that reads its rows several times shows one count over all of them, which
    // never goes backwards. Counted only for the display: without a terminal the scan is all
    // the work.
    if (progress::enabled() && m_progress_scans++ == 0) {
        progress::begin_step(name(), progress::Unit::Rows, row_count() * row_scans());
    }
}

RowReader Table::rows() {
    begin_scan();
    const AddressPlan plan = address_plan(0, false);
    Statement& statement =
        m_cursor.prepare("SELECT " + scan_columns() + plan.tail + " FROM " + quote_identifier(name()));
    statement.run();
    const std::size_t count = static_cast<std::size_t>(statement.column_count()) - plan.tail_width;
    return RowReader(statement, ScanGuard(m_cursor.handle(), name()), count, plan.at, &m_scan_rows);
}

std::vector<Entry> Table::read_all() {
    std::vector<Entry> entries;
    RowReader reader = rows();
    while (auto entry = reader.next()) {
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// What one for_each_entry knows about the rows it hands out.
struct Table::Pass {
    // The address (rowid or primary key values) of the row being visited.
    std::vector<CellValue> address;
    // Read-first passes: every row, its address, its group of equal ids (0 for a null id,
    // which stands for itself) and whether it was written back.
    bool deferred = false;
    std::vector<Entry> entries;
    std::vector<CellValue> addresses;  // address of row i at [i * width, (i + 1) * width)
    std::vector<std::int64_t> groups;
    std::vector<bool> written;
    std::size_t current = 0;
};

const TableLayout& Table::layout() {
    if (!m_layout) {
        m_layout = read_table_layout(m_cursor, name(), By::ID);
    }
    return *m_layout;
}

bool Table::reads_column(std::string_view column) const {
    if (column == By::ID) {
        return true;
    }
    const RuleDeclaration* rule = TablesFactory::find(name());
    const auto named = [&](std::span<const std::string_view> columns) {
        return std::find(columns.begin(), columns.end(), column) != columns.end();
    };
    return rule != nullptr && (named(rule->columns) || named(rule->reads));
}

const std::string& Table::scan_columns() {
    if (!m_scan_columns) {
        m_scan_columns =
            stored_columns(m_cursor.handle(), name(), [this](std::string_view column) { return reads_column(column); });
    }
    return *m_scan_columns;
}

void Table::update(const Filter& condition, const Fields& columns) {
    run_update(columns, {quote_identifier(condition.key)}, {condition.value});
}

void Table::run_update(const Fields& columns, const std::vector<std::string>& where,
                       const std::vector<CellValue>& where_values, Identity own_identity) {
    if (!m_update_ready || m_update_columns != columns.names || m_update_where != where ||
        m_update_own_identity != own_identity || m_update_changed != columns.changed) {
        const TableLayout& shape = layout();
        auto identity = [&](const std::string& column) {
            if (own_identity == Identity::Set) {
                return false;
            }
            return (own_identity == Identity::OwnIdAndKey && column == By::ID) ||
                   (own_identity == Identity::OwnKey && column == shape.rowid_column) ||
                   std::find(shape.address_columns.begin(), shape.address_columns.end(), column) !=
                       shape.address_columns.end();
        };
        std::string sql = "UPDATE " + quote_identifier(name()) + " SET ";
        m_update_settable.assign(columns.names.size(), false);
        m_changed_slots.assign(columns.names.size(), NO_SLOT);
        bool first = true;
        for (std::size_t i = 0; i < columns.names.size(); ++i) {
            if (!columns.was_set(i) || shape.is_computed(columns.names[i]) || identity(columns.names[i])) {
                continue;
            }
            m_update_settable[i] = true;
            if (!first) {
                sql += ", ";
            }
            first = false;
            sql += quote_identifier(columns.names[i]);
            sql += " = ?";
        }
        for (std::size_t i = 0; i < where.size(); ++i) {
            sql += i == 0 ? " WHERE " : " AND ";
            sql += where[i];
            sql += " = ?";
        }
        m_update_sql = first ? std::string() : std::move(sql);
        m_update_columns = columns.names;
        m_update_where = where;
        m_update_own_identity = own_identity;
        m_update_changed = columns.changed;
        m_update_nothing = first;
        m_update_ready = true;
    }
    if (m_update_nothing) {
        return;  // the row is as it was read
    }
    m_cursor.begin_if_needed();
    Statement& statement = m_cursor.prepare(m_update_sql);
    statement.reset();
    // The values outlive the statement's run, which ends in a reset that lets them go even when
    // a step fails: SQLite reads them where they lie, and a cell of a hundred megabytes is not
    // copied once more to be written.
    try {
        int index = 1;
        for (std::size_t i = 0; i < columns.values.size(); ++i) {
            if (m_update_settable[i]) {
                statement.bind(index++, columns.values[i], Statement::Binding::Borrowed);
            }
        }
        for (const CellValue& value : where_values) {
            statement.bind(index++, value, Statement::Binding::Borrowed);
        }
        while (statement.step()) {
        }
    } catch (...) {
        statement.reset();
        throw;
    }
    statement.reset();
    count_changed_cells(columns);
}

std::size_t Table::changed_slot(const std::string& column) {
    for (std::size_t slot = 0; slot < m_changed_rows.size(); ++slot) {
        if (m_changed_rows[slot].first == column) {
            return slot;
        }
    }
    m_changed_rows.emplace_back(column, std::vector<bool>());
    return m_changed_rows.size() - 1;
}

void Table::count_changed_cells(const Fields& columns) {
    // The row's place in its scan names it in every scan: a cell that several scans change
    // counts once.
    const std::size_t place =
        m_update_place ? *m_update_place : static_cast<std::size_t>(m_scan_rows > 0 ? m_scan_rows - 1 : 0);
    const auto mark = [&](std::size_t column) {
        if (column >= m_update_settable.size() || !m_update_settable[column]) {
            return;
        }
        if (m_changed_slots[column] == NO_SLOT) {
            m_changed_slots[column] = changed_slot(columns.names[column]);
        }
        std::vector<bool>& rows = m_changed_rows[m_changed_slots[column]].second;
        if (rows.size() <= place) {
            rows.resize(std::max(place + 1, rows.size() * 2));
        }
        rows[place] = true;
    };
    for (std::uint64_t bits = columns.differs; bits != 0; bits &= bits - 1) {
        mark(static_cast<std::size_t>(std::countr_zero(bits)));
    }
    if (columns.wide_differs != nullptr) {
        for (const std::uint32_t column : *columns.wide_differs) {
            mark(column);
        }
    }
}

void RuleOutcome::name_columns(const std::vector<std::string_view>& written) {
    std::vector<std::pair<std::string, std::uint64_t>> named;
    for (const std::string_view column : written) {
        auto counted = std::find_if(changed_cells.begin(), changed_cells.end(),
                                    [&](const auto& cells) { return cells.first == column; });
        if (counted == changed_cells.end()) {
            named.emplace_back(std::string(column), 0);
        } else {
            named.push_back(std::move(*counted));
            changed_cells.erase(counted);
        }
    }
    std::move(changed_cells.begin(), changed_cells.end(), std::back_inserter(named));
    changed_cells = std::move(named);
}

RuleOutcome Table::outcome() const {
    RuleOutcome outcome;
    outcome.rows_read = std::max(m_most_rows, m_scan_rows);
    for (const auto& [column, rows] : m_changed_rows) {
        outcome.changed_cells.emplace_back(column,
                                           static_cast<std::uint64_t>(std::count(rows.begin(), rows.end(), true)));
    }
    return outcome;
}
void Table::write_back(const Entry& entry) {
    const CellValue& key = entry[By::ID];
    if (m_pass != nullptr && m_pass->deferred) {
        m_pass->written[m_pass->current] = true;
        return;
    }
    if (!is_null(key)) {
        update(Filter{std::string(By::ID), key}, entry.fields());
        return;
    }
    // "id = NULL" matches no row, not even this one: the row is found by its address.
    if (m_pass == nullptr || m_pass->address.empty()) {
        throw DatabaseError("a row of table '" + name() +
                            "' has a null id and no rowid or primary key to update it by");
    }
    run_update(entry.fields(), layout().row_address, m_pass->address);
}

void Table::for_each_entry(const std::function<void(Entry&)>& visit) {
    const TableLayout& shape = layout();
    // Without an id column the first write-back raises the missing-column error, as it
    // does for any table the rule cannot key on.
    if (!shape.has_key || shape.key_is_unique) {
        stream_entries(visit);
    } else {
        read_then_visit(visit);
    }
}

namespace {

// One more row of a scan: the guard sees its rowid (in the column given), or that it came; the
// display counts it.
void scanned_row(ScanGuard& guard, Statement& statement, std::optional<int> rowid_column) {
    if (rowid_column) {
        guard.row(sqlite3_column_int64(statement.handle(), *rowid_column));
    } else {
        guard.row();
    }
    progress::row_done();
}

// Marks the columns in which `now` differs from `read` as the differing ones of `fields`.
void mark_differences(const std::vector<CellValue>& now, const std::vector<CellValue>& read, Fields& fields,
                      std::vector<std::uint32_t>& wide_differs) {
    fields.differs = 0;
    wide_differs.clear();
    for (std::size_t c = 0; c < now.size() && c < read.size(); ++c) {
        if (same_cell(now[c], read[c])) {
            continue;
        }
        if (c < 64) {
            fields.differs |= std::uint64_t{1} << c;
        } else {
            wide_differs.push_back(static_cast<std::uint32_t>(c));
        }
    }
    fields.wide_differs = &wide_differs;
}

// For each row read whose id others share, the values it was read with; nothing for the others.
std::vector<std::vector<CellValue>> values_of_shared_ids(const std::vector<Entry>& entries,
                                                         const std::vector<std::int64_t>& groups) {
    std::vector<std::size_t> group_rows(entries.size() + 1, 0);
    for (const std::int64_t group : groups) {
        ++group_rows[static_cast<std::size_t>(group)];
    }
    std::vector<std::vector<CellValue>> shared_read(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (groups[i] > 0 && group_rows[static_cast<std::size_t>(groups[i])] > 1) {
            shared_read[i] = entries[i].values();
        }
    }
    return shared_read;
}

std::string address_list(const std::vector<std::string>& address) {
    std::string list;
    for (const std::string& column : address) {
        list += ", " + column;
    }
    return list;
}
}  // namespace

Table::AddressPlan Table::address_plan(std::size_t more, bool required) {
    const TableLayout& shape = layout();
    AddressPlan plan;
    plan.tail = address_list(shape.row_address);
    plan.tail_width = shape.row_address.size();
    StatementHandle probe =
        try_prepare(m_cursor.handle(), "SELECT " + scan_columns() + " FROM " + quote_identifier(name()));
    const int own = probe ? sqlite3_column_count(probe.get()) : 0;
    const int limit = sqlite3_limit(m_cursor.handle(), SQLITE_LIMIT_COLUMN, -1);
    if (own + static_cast<int>(plan.tail_width + more) <= limit) {
        for (std::size_t i = 0; i < plan.tail_width; ++i) {
            plan.at.push_back(own + static_cast<int>(i));
        }
        return plan;
    }
    // As wide as SQLite allows: the address must come from the table's own columns.
    std::vector<std::string> holders = shape.address_columns;
    if (holders.empty() && !shape.rowid_column.empty()) {
        holders = {shape.rowid_column};
    }
    std::vector<int> at;
    for (const std::string& holder : holders) {
        for (int c = 0; c < own; ++c) {
            const char* column = sqlite3_column_name(probe.get(), c);
            if (column != nullptr && holder == column) {
                at.push_back(c);
                break;
            }
        }
    }
    if ((holders.empty() || at.size() != holders.size()) && !required) {
        return {};
    }
    if (holders.empty() || at.size() != holders.size()) {
        throw DatabaseError("table '" + name() + "' has " + std::to_string(own) +
                            " columns, and no column of its own holds the rowid that addresses its rows: reading "
                            "both would pass SQLite's limit of " +
                            std::to_string(limit) + " columns in one result");
    }
    plan.tail.clear();
    plan.tail_width = 0;
    plan.at = std::move(at);
    return plan;
}

void Table::stream_entries(const std::function<void(Entry&)>& visit) {
    // Safe while the scan goes on: the id of every row is its own (the rowid, or held
    // unique by an index), so an update keyed on it changes the visited row only, and no
    // row that the scan has yet to deliver. SQLite keeps the scan's place by rowid or key,
    // which no update changes.
    const std::vector<std::string>& address = layout().row_address;
    // In rowid order, asked for: a covering index could otherwise give the rows in the order
    // of a column the rule changes as it goes.
    const bool by_rowid = addressed_by_rowid();
    begin_scan();
    ScanGuard guard(m_cursor.handle(), name());
    const std::vector<std::string_view> large = by_rowid ? large_columns() : std::vector<std::string_view>();
    std::optional<std::string> streamed_list = large.empty() ? std::nullopt : streamed_scan_columns();
    AddressPlan plan = address_plan(streamed_list ? large.size() : 0);
    if (streamed_list && plan.tail_width == 0) {
        // As wide as SQLite allows: no room for the types of the cells read on their own.
        streamed_list.reset();
        plan = address_plan(0);
    }
    std::string types;
    for (std::size_t i = 0; streamed_list && i < large.size(); ++i) {
        types += ", typeof(" + quote_identifier(large[i]) + ")";
    }
    Statement& statement =
        m_cursor.prepare("SELECT " + (streamed_list ? *streamed_list : scan_columns()) + plan.tail + types + " FROM " +
                         quote_identifier(name()) + (by_rowid ? " ORDER BY " + address.front() : std::string()));
    statement.run();
    const std::size_t type_count = streamed_list ? large.size() : 0;
    const std::size_t count = static_cast<std::size_t>(statement.column_count()) - plan.tail_width - type_count;
    const Columns columns = leading_columns(statement, count);
    StreamedColumns streamed;
    if (streamed_list) {
        streamed.first_type = static_cast<int>(count + plan.tail_width);
        for (const std::string_view column : large) {
            const auto place = std::find(columns->begin(), columns->end(), column);
            streamed.places.push_back(static_cast<std::size_t>(place - columns->begin()));
            streamed.readers.emplace_back(m_cursor.handle(), name(), std::string(column));
        }
    }
    Pass pass;
    m_pass = &pass;
    try {
        while (statement.step()) {
            scanned_row(guard, statement, by_rowid ? std::optional(plan.at.front()) : std::nullopt);
            ++m_scan_rows;
            pass.address.clear();
            Entry entry = read_addressed_row(statement, columns, count, plan.at, pass.address,
                                             streamed_list ? &streamed : nullptr);
            try {
                visit(entry);
            } catch (Error& error) {
                name_the_row(error, row_words(pass.address.data(), pass.address.size()));
                throw;
            }
        }
    } catch (...) {
        m_pass = nullptr;
        statement.reset();
        throw;
    }
    m_pass = nullptr;
    statement.reset();
}

std::optional<std::string> Table::streamed_scan_columns() {
    const std::vector<std::string_view> large = large_columns();
    // A table of its own pages (not a view or a virtual table), whose rows the rowid names and
    // whose text SQLite keeps in the encoding it hands out.
    if (rootpage() <= 0 || !addressed_by_rowid() || !ColumnReader::reads_text_of(m_cursor.handle())) {
        return std::nullopt;
    }
    const TableLayout& shape = layout();
    if (std::any_of(large.begin(), large.end(), [&](std::string_view column) { return shape.is_computed(column); })) {
        return std::nullopt;
    }
    return columns_without_content(
        m_cursor.handle(), name(), [this](std::string_view column) { return reads_column(column); }, large);
}

void Table::read_then_visit(const std::function<void(Entry&)>& visit) {
    if (layout().row_address.empty()) {
        // Nothing addresses a single row (a virtual table without rowid): the updates run
        // keyed on the id, one after another in row order, once every row has been read.
        std::vector<Entry> entries = read_all();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            m_update_place = i;
            visit(entries[i]);
        }
        m_update_place.reset();
        return;
    }
    Pass pass;
    pass.deferred = true;
    read_ranked_rows(pass);
    pass.written.assign(pass.entries.size(), false);
    // A row that shares its id with others may end with another row's values: what it held
    // is kept, to tell which of its cells those change.
    const std::vector<std::vector<CellValue>> shared_read = values_of_shared_ids(pass.entries, pass.groups);
    visit_read_rows(pass, visit);
    write_read_rows_back(pass, shared_read);
}

void Table::read_ranked_rows(Pass& pass) {
    const std::vector<std::string>& address = layout().row_address;
    const bool by_rowid = addressed_by_rowid();
    begin_scan();
    ScanGuard guard(m_cursor.handle(), name());
    // Rows in the order of their address (the order of a plain scan of the table), each
    // with the rank of its id among the distinct ids: equal ids, as the column compares
    // them, share a rank.
    std::string order;
    for (const std::string& column : address) {
        order += order.empty() ? column : ", " + column;
    }
    const AddressPlan plan = address_plan(1);
    Statement& statement =
        m_cursor.prepare("SELECT " + scan_columns() + plan.tail + ", dense_rank() OVER (ORDER BY " +
                         quote_identifier(By::ID) + ") FROM " + quote_identifier(name()) + " ORDER BY " + order);
    statement.run();
    const std::size_t count = static_cast<std::size_t>(statement.column_count()) - plan.tail_width - 1;
    const Columns columns = leading_columns(statement, count);
    try {
        while (statement.step()) {
            scanned_row(guard, statement, by_rowid ? std::optional(plan.at.front()) : std::nullopt);
            ++m_scan_rows;
            Entry entry = read_addressed_row(statement, columns, count, plan.at, pass.addresses);
            const CellValue rank = statement.column(static_cast<int>(count + plan.tail_width));
            pass.groups.push_back(is_null(entry[By::ID]) ? 0 : std::get<std::int64_t>(rank));
            pass.entries.push_back(std::move(entry));
        }
    } catch (...) {
        statement.reset();
        throw;
    }
    statement.reset();
}

void Table::visit_read_rows(Pass& pass, const std::function<void(Entry&)>& visit) {
    const std::size_t width = layout().row_address.size();
    m_pass = &pass;
    try {
        for (pass.current = 0; pass.current < pass.entries.size(); ++pass.current) {
            try {
                visit(pass.entries[pass.current]);
            } catch (Error& error) {
                name_the_row(error, row_words(pass.addresses.data() + pass.current * width, width));
                throw;
            }
        }
    } catch (...) {
        m_pass = nullptr;
        throw;
    }
    m_pass = nullptr;
}

void Table::write_read_rows_back(Pass& pass, const std::vector<std::vector<CellValue>>& shared_read) {
    const std::vector<std::string>& address = layout().row_address;
    const std::size_t width = address.size();
    // Each write-back keyed on an id sets every row of that id, so every row of a group
    // ends with the values of the group's last row written back. Each row is then set
    // through its own address, in row order: one update per row, whatever the table's
    // indexes. A row keeps its own id (equal to the group's under the column's comparison,
    // though perhaps not in its bytes) and primary key: they name the row, and another
    // row's would break a unique index that compares them more strictly.
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> last(pass.entries.size() + 1, NONE);
    for (std::size_t i = 0; i < pass.entries.size(); ++i) {
        if (pass.written[i] && pass.groups[i] > 0) {
            last[static_cast<std::size_t>(pass.groups[i])] = i;
        }
    }
    std::vector<CellValue> row_address(width);
    std::vector<std::uint32_t> wide_differs;
    for (std::size_t i = 0; i < pass.entries.size(); ++i) {
        const std::size_t source =
            pass.groups[i] == 0 ? (pass.written[i] ? i : NONE) : last[static_cast<std::size_t>(pass.groups[i])];
        if (source == NONE) {
            continue;
        }
        std::copy_n(pass.addresses.begin() + static_cast<std::ptrdiff_t>(i * width), width, row_address.begin());
        // A row that takes another row's values takes all of them.
        Fields fields = pass.entries[source].fields();
        if (source != i) {
            fields.changed = ~std::uint64_t{0};
            mark_differences(pass.entries[source].values(), shared_read[i], fields, wide_differs);
        }
        m_update_place = i;
        run_update(fields, address, row_address, source != i ? Identity::OwnIdAndKey : Identity::Set);
    }
    m_update_place.reset();
}

void Table::for_each_row(const std::function<void(Entry&)>& visit) {
    if (layout().row_address.empty()) {
        throw DatabaseError("table '" + name() + "' has no rowid or primary key to update its rows by");
    }
    stream_entries(visit);
}

bool Table::addressed_by_rowid() {
    const TableLayout& shape = layout();
    return shape.row_address.size() == 1 && shape.address_columns.empty();
}

bool Table::names_the_row(std::string_view column) {
    const TableLayout& shape = layout();
    return column == shape.rowid_column ||
           std::find(shape.address_columns.begin(), shape.address_columns.end(), column) != shape.address_columns.end();
}

void Table::write_visited(const Entry& entry) {
    if (m_pass == nullptr || m_pass->address.empty()) {
        throw DatabaseError("no row of table '" + name() + "' is being visited");
    }
    run_update(entry.fields(), layout().row_address, m_pass->address, Identity::OwnKey);
}

std::optional<std::int64_t> Table::visited_rowid() {
    if (m_pass == nullptr || m_pass->deferred || m_pass->address.size() != 1 || !layout().address_columns.empty()) {
        return std::nullopt;
    }
    if (const auto* rowid = std::get_if<std::int64_t>(&m_pass->address.front())) {
        return *rowid;
    }
    return std::nullopt;
}

std::string Table::visited_row() const {
    if (m_pass == nullptr) {
        return "a row";
    }
    return row_words(m_pass->address.data(), m_pass->address.size());
}

void Table::trace(std::string_view message) const {
    std::string line = "[";
    line += class_name();
    line += "]: ";
    line += message;
    log::TABLE.info(line);
}

std::string Table::to_string() const {
    return std::string(class_name()) + ": name=" + name();
}

}  // namespace sanitize
