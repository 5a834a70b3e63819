#include "packages/database/db.hpp"

#include <cmath>
#include <cstring>
#include <exception>

#include "constants.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace sanitize {

// ---------------------------------------------------------------- transfers info

void TransfersInfo::set(TransfersKey key, CellValue value) {
    auto found = m_index.find(key);
    if (found != m_index.end()) {
        m_entries[found->second].second = std::move(value);
        return;
    }
    m_index.emplace(key, m_entries.size());
    m_entries.emplace_back(std::move(key), std::move(value));
}

void TransfersInfo::merge(TransfersInfo&& other) {
    if (m_entries.empty()) {
        *this = std::move(other);
        return;
    }
    for (auto& [key, value] : other.m_entries) {
        set(std::move(key), std::move(value));
    }
}

std::string TransfersInfo::to_json() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : m_entries) {
        if (key.is_blob) {
            throw JsonEncodeError("a transfers info key taken from a blob folder id has no JSON form");
        }
        if (!first) out += ", ";
        first = false;
        json::dump_string(out, key.bytes);
        out += ": ";
        switch (value.index()) {
            case 0: out += "null"; break;
            case 1: out += std::to_string(std::get<std::int64_t>(value)); break;
            case 2: json::dump_real(out, std::get<double>(value)); break;
            case 3: json::dump_string(out, std::get<std::string>(value)); break;
            default: throw JsonEncodeError("a job run name stored as a blob has no JSON form");
        }
    }
    out += '}';
    return out;
}

TransfersKey transfers_key(const CellValue& folder_id) {
    if (const auto* text = std::get_if<std::string>(&folder_id)) {
        return TransfersKey{false, utf8::to_upper(utf8::prefix_chars(*text, 40))};
    }
    if (const auto* blob = std::get_if<Blob>(&folder_id)) {
        std::string bytes(blob->bytes.begin(), blob->bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                        std::min<std::size_t>(40, blob->bytes.size())));
        for (char& c : bytes) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        return TransfersKey{true, std::move(bytes)};
    }
    throw TypeError(std::string("a folder id must be text, not ") + cell_kind(folder_id));
}

// ---------------------------------------------------------------- Database

Database::Database(std::string db_path) : m_db_path(std::move(db_path)) {}

Database::~Database() { abandon(); }

Cursor& Database::cursor() {
    if (!m_cursor) throw DatabaseError("the database is not connected");
    return *m_cursor;
}

void Database::connect() {
    m_cursor = std::make_unique<Cursor>(m_db_path);
    sqlite3* db = m_cursor->handle();
    // The copy's own triggers must not fire on the tool's updates: an audit trigger would
    // carry the original values into another table.
    check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr));
    check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 0, nullptr));
    // Replaced values are overwritten with zeros in the file, not merely unlinked.
    m_cursor->execute("PRAGMA secure_delete = ON");
    _get_tables();
}

void Database::release() {
    if (!m_cursor) return;
    m_cursor->commit();
    // Rebuilds the file from the live rows only: nothing of a replaced value, and nothing of
    // the rows and pages that the source had already freed, is left behind.
    m_cursor->execute("VACUUM");
    m_cursor->close();
    m_cursor.reset();
}

void Database::abandon() noexcept {
    if (!m_cursor) return;
    m_cursor->rollback();
    m_cursor->close();
    m_cursor.reset();
}

Statement& Database::execute(const std::string& sql, const std::vector<CellValue>& parameters) {
    Statement& statement = cursor().prepare(sql);
    statement.run(parameters);
    return statement;
}

std::vector<CatalogueRow> Database::_get_data_from_master(std::string_view type) {
    Statement& statement = execute("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master WHERE type = ?",
                                   {CellValue(std::string(type))});
    std::vector<CatalogueRow> rows;
    auto text = [](const CellValue& v) {
        if (const auto* s = std::get_if<std::string>(&v)) return *s;
        return cell_to_string(v);
    };
    while (statement.step()) {
        CatalogueRow row;
        row.type = text(statement.column(0));
        row.name = text(statement.column(1));
        row.tbl_name = text(statement.column(2));
        CellValue rootpage = statement.column(3);
        if (const auto* page = std::get_if<std::int64_t>(&rootpage)) row.rootpage = *page;
        CellValue sql = statement.column(4);
        if (const auto* s = std::get_if<std::string>(&sql)) row.sql = *s;
        rows.push_back(std::move(row));
    }
    statement.reset();
    return rows;
}

std::vector<std::unique_ptr<Table>> Database::_get_tables() {
    std::vector<std::unique_ptr<Table>> tables;
    for (const CatalogueRow& row : _get_data_from_master(constants::DataStructure::TABLE)) {
        tables.push_back(TablesFactory::create_table(row, cursor()));
    }
    return tables;
}

std::vector<Index> Database::_get_indices() {
    std::vector<Index> indices;
    for (const CatalogueRow& row : _get_data_from_master(constants::DataStructure::INDEX)) {
        indices.emplace_back(row, cursor());
    }
    return indices;
}

std::vector<std::unique_ptr<Table>> Database::tables() { return _get_tables(); }

std::vector<Index> Database::indices() { return _get_indices(); }

void Database::drop_table(std::string_view name) {
    cursor().begin_if_needed();
    cursor().execute("DROP TABLE IF EXISTS " + quote_identifier(name));
}

// ---------------------------------------------------------------- ServerDatabase

namespace {

std::unique_ptr<Table> first_of_kind(std::vector<std::unique_ptr<Table>> tables, std::string_view kind) {
    for (auto& table : tables) {
        if (table->class_name() == kind) return std::move(table);
    }
    throw TableNotFoundException();
}

// A job run id as a hash key under the comparison rules of the lookup: an integral real
// is keyed as the integer it equals.
std::string id_key(const CellValue& id) {
    std::string key;
    auto put_int = [&](std::int64_t i) {
        key += 'I';
        key.append(reinterpret_cast<const char*>(&i), sizeof i);
    };
    switch (id.index()) {
        case 0: key = "N"; break;
        case 1: put_int(std::get<std::int64_t>(id)); break;
        case 2: {
            double d = std::get<double>(id);
            if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                put_int(static_cast<std::int64_t>(d));
            } else {
                key += 'R';
                key.append(reinterpret_cast<const char*>(&d), sizeof d);
            }
            break;
        }
        case 3: key = 'T' + std::get<std::string>(id); break;
        default: {
            const auto& bytes = std::get<Blob>(id).bytes;
            key = 'B';
            key.append(bytes.begin(), bytes.end());
        }
    }
    return key;
}

// The job runs table read once: the first row of each id, as a scan from the first row
// would find it. An error that the scan would meet at some row is kept and raised for the
// lookups that would have reached that row.
class JobRunIndex {
public:
    explicit JobRunIndex(Cursor& cursor) : m_cursor(cursor) {}

    const CellValue& lookup(const CellValue& id) {
        if (!m_built) build();
        auto found = m_rows.find(id_key(id));
        if (found != m_rows.end()) {
            if (m_name_column < 0) throw MissingColumnError("no column 'name'");
            return m_names[found->second];
        }
        if (m_error) std::rethrow_exception(m_error);
        throw EntryNotFoundException();
    }

private:
    void build() {
        m_built = true;
        Statement& statement = m_cursor.prepare("SELECT * FROM " + quote_identifier("job_runs"));
        statement.run();
        const auto& columns = *statement.columns();
        int id_column = -1;
        for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
            if (columns[static_cast<std::size_t>(i)] == By::ID) id_column = i;
            if (columns[static_cast<std::size_t>(i)] == "name") m_name_column = i;
        }
        try {
            while (statement.step()) {
                Entry row = statement.entry();
                if (id_column < 0) throw MissingColumnError("no column 'id'");
                const auto& values = row.values();
                auto [place, added] = m_rows.emplace(id_key(values[static_cast<std::size_t>(id_column)]), m_names.size());
                if (added) {
                    m_names.push_back(m_name_column >= 0 ? values[static_cast<std::size_t>(m_name_column)]
                                                         : CellValue{});
                }
            }
        } catch (const Error&) {
            m_error = std::current_exception();
        }
        statement.reset();
    }

    Cursor& m_cursor;
    bool m_built = false;
    int m_name_column = -1;
    std::unordered_map<std::string, std::size_t> m_rows;
    std::vector<CellValue> m_names;
    std::exception_ptr m_error;
};

}  // namespace

std::unique_ptr<Table> ServerDatabase::get_transfers_table() { return first_of_kind(tables(), "TransfersTable"); }

std::unique_ptr<Table> ServerDatabase::get_job_runs_table() { return first_of_kind(tables(), "JobRunsTable"); }

Entry ServerDatabase::get_job_run(const CellValue& job_run_id) {
    auto job_runs = get_job_runs_table();
    RowReader reader = job_runs->rows();
    while (auto entry = reader.next()) {
        if (cells_equal((*entry)[By::ID], job_run_id)) {
            cursor().reset_all();
            return std::move(*entry);
        }
    }
    throw EntryNotFoundException();
}

TransfersInfo ServerDatabase::get_transfers_data() {
    // One catalogue read serves every table-list request of this method; each request still
    // warns about every unknown table, as a fresh list would.
    const std::vector<CatalogueRow> catalogue = _get_data_from_master(constants::DataStructure::TABLE);
    std::vector<std::string_view> unknown;
    bool has_transfers = false;
    bool has_job_runs = false;
    for (const CatalogueRow& row : catalogue) {
        const auto* registration = TablesFactory::find(row.name);
        if (!registration) {
            unknown.push_back(row.name);
        } else if (registration->kind == "TransfersTable") {
            has_transfers = true;
        } else if (registration->kind == "JobRunsTable") {
            has_job_runs = true;
        }
    }
    auto request_table_list = [&] {
        for (std::string_view name : unknown) TablesFactory::warn_unknown(name);
    };

    request_table_list();
    if (!has_transfers) throw TableNotFoundException();

    // Every transfer row is read before any lookup; only what the map needs is kept.
    struct Transfer {
        CellValue job_run_id;
        TransfersKey key;
    };
    std::vector<Transfer> transfers;
    std::size_t key_error_row = static_cast<std::size_t>(-1);
    std::exception_ptr key_error;
    Statement& statement = cursor().prepare("SELECT * FROM " + quote_identifier("transfers"));
    statement.run();
    const auto& columns = *statement.columns();
    int job_column = -1;
    int folder_column = -1;
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        if (columns[static_cast<std::size_t>(i)] == "job_run_id") job_column = i;
        if (columns[static_cast<std::size_t>(i)] == "folderid") folder_column = i;
    }
    while (statement.step()) {
        Entry row = statement.entry();  // reads (and checks) every cell, as a full read does
        Transfer transfer;
        if (job_column >= 0) transfer.job_run_id = row.values()[static_cast<std::size_t>(job_column)];
        if (!key_error) {
            try {
                transfer.key = transfers_key(row[ "folderid" ]);
            } catch (const Error&) {
                key_error = std::current_exception();
                key_error_row = transfers.size();
            }
        }
        transfers.push_back(std::move(transfer));
    }
    statement.reset();
    (void)folder_column;

    TransfersInfo info;
    JobRunIndex job_runs(cursor());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (job_column < 0) throw MissingColumnError("no column 'job_run_id'");
        request_table_list();
        if (!has_job_runs) throw TableNotFoundException();
        const CellValue& name = job_runs.lookup(transfers[i].job_run_id);
        if (i == key_error_row) std::rethrow_exception(key_error);
        info.set(std::move(transfers[i].key), name);
    }
    return info;
}

// ---------------------------------------------------------------- AgentFilesDatabase

RowReader AgentFilesDatabase::get_files(std::optional<std::int64_t> limit) {
    if (limit) {
        return RowReader(execute("SELECT * FROM files LIMIT ?", {CellValue(*limit)}));
    }
    return RowReader(execute("SELECT * FROM files"));
}

bool AgentFilesDatabase::check_path_exists(const std::string& path, const std::string& table_name) {
    try {
        Statement& statement =
            execute("SELECT COUNT(*) FROM " + quote_identifier(table_name) + " WHERE path = ?", {CellValue(path)});
        bool exists = statement.step() && std::get<std::int64_t>(statement.column(0)) != 0;
        statement.reset();
        return exists;
    } catch (const DatabaseError& error) {
        if (std::strstr(error.what(), "no such table") != nullptr) return false;
        throw;
    }
}

}  // namespace sanitize
