#include "packages/database/db.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>

#include "constants.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/platform.hpp"
#include "support/progress.hpp"

namespace sanitize {

// ---------------------------------------------------------------- Database

Database::Database(std::string db_path) : m_db_path(std::move(db_path)) {}

Database::~Database() {
    abandon();
}

Cursor& Database::cursor() {
    if (!m_cursor) {
        throw DatabaseError("the database is not connected");
    }
    return *m_cursor;
}

void Database::connect() {
    m_cursor = std::make_unique<Cursor>(m_db_path);
    sqlite3* db = m_cursor->handle();
    // The copy's triggers and foreign keys are off on every connection (harden_connection):
    // an audit trigger would carry the original values into another table. Its CHECK
    // constraints need not hold for the fakes the tool writes into its own copy, and a
    // hostile one could cost any time per updated row.
    m_cursor->execute("PRAGMA ignore_check_constraints = ON");
    // The first read settles what the source left beside the copy: SQLite rolls a hot
    // journal back, or takes the committed transactions of a WAL, before it answers.
    m_cursor->execute("SELECT count(*) FROM sqlite_master");
    const bool wal = is_wal_database();
    m_wal = wal;
    if (wal) {
        // The WAL's transactions go into the file itself, and the WAL is emptied, before
        // anything is read from the copy or changed in it.
        int log_frames = 0;
        int checkpointed = 0;
        check(db, sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &checkpointed));
        if (log_frames != 0 || checkpointed != 0) {
            throw DatabaseError("the WAL of '" + m_db_path + "' could not be checkpointed into it");
        }
    }
    // Replaced values are overwritten with zeros in the file, not merely unlinked.
    m_cursor->execute("PRAGMA secure_delete = ON");
    // The tool only ever opens its own working copy, which gets its final name only when it
    // is complete and is deleted on any failure: a journal and intermediate syncs would
    // protect nothing, so they are skipped (the file is synced once before its rename). A
    // hot journal has been rolled back by now, with the journal still on. A copy in WAL
    // mode keeps it, since leaving WAL would change the file's header.
    if (!wal) {
        // Defensive mode keeps a journal that ordinary SQL asks to leave; the tool's own copy
        // is the one file where that choice is the tool's.
        check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr));
        m_cursor->execute("PRAGMA journal_mode = OFF");
        check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr));
    }
    m_cursor->execute("PRAGMA synchronous = OFF");
    m_cursor->execute("PRAGMA cache_size = -8192");
    _get_tables();
}

bool Database::is_wal_database() {
    Statement& statement = cursor().prepare("PRAGMA journal_mode");
    statement.run();
    bool wal = false;
    if (statement.step()) {
        CellValue mode = statement.column(0);
        const auto* text = std::get_if<std::string>(&mode);
        wal = text != nullptr && *text == "wal";
    }
    statement.reset();
    return wal;
}

void Database::release() {
    if (!m_cursor) {
        return;
    }
    m_cursor->commit();
    // Rebuilds the file from the live rows only: nothing of a replaced value, and nothing of
    // the rows and pages that the source had already freed, is left behind.
    {
        const UnboundedSteps copying(m_cursor->handle());
        m_cursor->execute("VACUUM");
    }
    m_cursor->close();
    m_cursor.reset();
}

namespace {

// The pages that hold data, in bytes: about what VACUUM writes.
std::uint64_t live_bytes(Cursor& cursor) {
    auto number = [&](const char* sql) -> std::uint64_t {
        Statement& statement = cursor.prepare(sql);
        statement.run();
        std::uint64_t value = 0;
        if (statement.step()) {
            const CellValue cell = statement.column(0);
            if (const auto* n = std::get_if<std::int64_t>(&cell); n != nullptr && *n > 0) {
                value = static_cast<std::uint64_t>(*n);
            }
        }
        statement.reset();
        return value;
    };
    const std::uint64_t pages = number("PRAGMA page_count");
    const std::uint64_t free = number("PRAGMA freelist_count");
    return (pages > free ? pages - free : 0) * number("PRAGMA page_size");
}

// In KiB, as SQLite takes a negative cache size.
constexpr int COMPACTION_CACHE_KIB = -1024;

}  // namespace

void Database::commit() {
    cursor().commit();
}

void Database::release_into(const std::string& compact_path, const std::function<void()>& after_commit,
                            const std::function<void(std::uint64_t expected_bytes)>& while_compacting) {
    if (!m_cursor) {
        throw DatabaseError("'" + m_db_path + "' is not open");
    }
    m_cursor->commit();
    if (after_commit) {
        after_commit();
    }
    // The compacted file is written in one pass, which a small cache serves as well; the
    // copy's cache (and the target's, which takes its size) would only add to the run's peak,
    // which falls while the audit's sets are at their largest.
    m_cursor->execute("PRAGMA cache_size = " + std::to_string(COMPACTION_CACHE_KIB));
    // An absolute name, which SQLite never takes for a URI, bound as a value.
    const std::string target = platform::sqlite_file_name(platform::utf8_path(compact_path));
    {
        std::function<void()> report;
        if (while_compacting) {
            report = [&while_compacting, expected = live_bytes(*m_cursor)] { while_compacting(expected); };
            report();
        }
        // The reports end with this block, on success and on error alike: they call
        // `report`, which it owns.
        const UnboundedSteps copying(m_cursor->handle(), &report);
        m_cursor->execute("VACUUM INTO ?", {CellValue(target)});
    }
    m_cursor->close();
    m_cursor.reset();
    if (m_wal) {
        // The compacted file is written in rollback mode; its header takes WAL mode again.
        Cursor compacted(target);
        compacted.execute("PRAGMA journal_mode = WAL");
        compacted.close();
    }
}

bool Database::met_damage() const noexcept {
    return m_cursor && (sqlite3_extended_errcode(m_cursor->handle()) & 0xff) == SQLITE_CORRUPT;
}

void Database::abandon() noexcept {
    if (!m_cursor) {
        return;
    }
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
    ScanGuard guard(cursor().handle(), "sqlite_master");
    auto text = [](const CellValue& v) {
        if (const auto* s = std::get_if<std::string>(&v)) {
            return *s;
        }
        return cell_to_string(v);
    };
    while (statement.step()) {
        guard.row();
        CatalogueRow row;
        row.type = text(statement.column(0));
        row.name = text(statement.column(1));
        row.tbl_name = text(statement.column(2));
        CellValue rootpage = statement.column(3);
        if (const auto* page = std::get_if<std::int64_t>(&rootpage)) {
            row.rootpage = *page;
        }
        CellValue sql = statement.column(4);
        if (const auto* s = std::get_if<std::string>(&sql)) {
            row.sql = *s;
        }
        rows.push_back(std::move(row));
    }
    statement.reset();
    return rows;
}

std::vector<std::unique_ptr<Table>> Database::make_tables(const std::vector<CatalogueRow>& rows,
                                                          RuleSupplies& supplies) {
    std::vector<std::unique_ptr<Table>> tables;
    tables.reserve(rows.size());
    for (const CatalogueRow& row : rows) {
        tables.push_back(TablesFactory::create_table(row, cursor(), supplies, covered_by_rules_file(row.name)));
    }
    return tables;
}

std::vector<std::unique_ptr<Table>> Database::_get_tables() {
    return make_tables(_get_data_from_master(constants::DataStructure::TABLE), RuleSupplies::none());
}

std::vector<Index> Database::_get_indices() {
    std::vector<Index> indices;
    for (const CatalogueRow& row : _get_data_from_master(constants::DataStructure::INDEX)) {
        indices.emplace_back(row, cursor());
    }
    return indices;
}

std::vector<std::unique_ptr<Table>> Database::tables() {
    return _get_tables();
}

std::vector<Index> Database::indices() {
    return _get_indices();
}

void Database::drop_table(std::string_view name) {
    cursor().begin_if_needed();
    cursor().execute("DROP TABLE IF EXISTS " + quote_identifier(name));
}

// ---------------------------------------------------------------- ServerDatabase

namespace {

constexpr std::string_view TRANSFERS_TABLE = constants::ServerDBTable::TRANSFERS;
constexpr std::string_view JOB_RUNS_TABLE = constants::ServerDBTable::JOB_RUNS;

TableNotFoundException table_not_found(std::string_view table) {
    return TableNotFoundException("no table named '" + std::string(table) + "'");
}

// The id a lookup looked for, as the user finds it in the table: a number as it is, a text
// quoted, a blob by its size.
std::string describe_id(const CellValue& id) {
    switch (id.index()) {
        case 0:
            return "null";
        case 3:
            return "'" + std::get<std::string>(id) + "'";
        case 4:
            return "a blob of " + std::to_string(std::get<Blob>(id).bytes.size()) + " bytes";
        default:
            return cell_to_string(id);
    }
}

EntryNotFoundException job_run_not_found(const CellValue& id) {
    return EntryNotFoundException("no row of table '" + std::string(JOB_RUNS_TABLE) + "' has the id " +
                                  describe_id(id));
}

std::unique_ptr<Table> first_of_kind(std::vector<std::unique_ptr<Table>> tables, std::string_view kind,
                                     std::string_view table_name) {
    for (auto& table : tables) {
        if (table->class_name() == kind) {
            return std::move(table);
        }
    }
    throw table_not_found(table_name);
}

// An integral real equals the integer of the same value; it is keyed as that integer.
std::optional<std::int64_t> integral_id(const CellValue& id) {
    if (const auto* i = std::get_if<std::int64_t>(&id)) {
        return *i;
    }
    if (const auto* d = std::get_if<double>(&id)) {
        if (*d == std::trunc(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(*d);
        }
    }
    return std::nullopt;
}

// Any other id (text, blob, null, a real with a fraction) as a hash key of its own kind.
std::string other_id_key(const CellValue& id) {
    switch (id.index()) {
        case 0:
            return "N";
        case 2: {
            double d = std::get<double>(id);
            std::string key = "R";
            key.append(reinterpret_cast<const char*>(&d), sizeof d);
            return key;
        }
        case 3:
            return 'T' + std::get<std::string>(id);
        default: {
            const auto& bytes = std::get<Blob>(id).bytes;
            std::string key = "B";
            key.append(bytes.begin(), bytes.end());
            return key;
        }
    }
}

// The job runs table read once: the first row of each id, as a scan from the first row
// would find it. An error that the scan would meet at some row is kept and raised for the
// lookups that would have reached that row. Integer ids, the usual case, cost a few bytes.
class JobRunIndex {
public:
    JobRunIndex(Cursor& cursor, TransfersInfo& info) : m_cursor(cursor), m_info(info) {}

    // The number of the job run's name in the transfers info.
    std::uint32_t lookup(const CellValue& id) {
        if (!m_built) {
            build();
        }
        std::optional<std::size_t> row;
        if (auto integral = integral_id(id)) {
            auto found =
                std::lower_bound(m_integral.begin(), m_integral.end(), std::make_pair(*integral, std::uint32_t{0}));
            if (found != m_integral.end() && found->first == *integral) {
                row = found->second;
            }
        } else if (auto found = m_others.find(other_id_key(id)); found != m_others.end()) {
            row = found->second;
        }
        if (row) {
            if (m_name_column < 0) {
                throw MissingColumnError("no column 'name'");
            }
            return m_names[*row];
        }
        if (m_error) {
            std::rethrow_exception(m_error);
        }
        throw job_run_not_found(id);
    }

private:
    void build() {
        m_built = true;
        Statement& statement = m_cursor.prepare(
            "SELECT " +
            stored_columns(m_cursor.handle(), JOB_RUNS_TABLE,
                           [](std::string_view column) { return column == By::ID || column == "name"; }) +
            " FROM " + quote_identifier(JOB_RUNS_TABLE));
        statement.run();
        const auto& columns = *statement.columns();
        int id_column = -1;
        for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
            if (columns[static_cast<std::size_t>(i)] == By::ID) {
                id_column = i;
            }
            if (columns[static_cast<std::size_t>(i)] == "name") {
                m_name_column = i;
            }
        }
        try {
            ScanGuard guard(m_cursor.handle(), JOB_RUNS_TABLE);
            while (statement.step()) {
                guard.row();
                Entry row = statement.entry();  // reads (and checks) every cell, as a scan does
                if (id_column < 0) {
                    throw MissingColumnError("no column 'id'");
                }
                const auto& values = row.values();
                const auto number = static_cast<std::uint32_t>(m_names.size());
                const CellValue& id = values[static_cast<std::size_t>(id_column)];
                if (auto integral = integral_id(id)) {
                    m_integral.emplace_back(*integral, number);
                } else {
                    m_others.emplace(other_id_key(id), number);  // the first row of an id stays
                }
                m_names.push_back(m_info.name_number(
                    m_name_column >= 0 ? values[static_cast<std::size_t>(m_name_column)] : CellValue{}));
            }
        } catch (const Error&) {
            m_error = std::current_exception();
        }
        statement.reset();
        // Sorted by id, then by row: the first row of each id comes first.
        std::sort(m_integral.begin(), m_integral.end());
        m_integral.erase(std::unique(m_integral.begin(), m_integral.end(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; }),
                         m_integral.end());
        m_integral.shrink_to_fit();
        m_names.shrink_to_fit();
    }

    Cursor& m_cursor;
    TransfersInfo& m_info;
    bool m_built = false;
    int m_name_column = -1;
    std::vector<std::pair<std::int64_t, std::uint32_t>> m_integral;
    std::unordered_map<std::string, std::uint32_t> m_others;
    std::vector<std::uint32_t> m_names;  // per row read, the number of its name
    std::exception_ptr m_error;
};

}  // namespace

// The lookups' lists take nothing from the run: what was made ahead stays for the rules.
std::unique_ptr<Table> ServerDatabase::get_transfers_table() {
    return first_of_kind(_get_tables(), "TransfersTable", TRANSFERS_TABLE);
}

std::unique_ptr<Table> ServerDatabase::get_job_runs_table() {
    return first_of_kind(_get_tables(), "JobRunsTable", JOB_RUNS_TABLE);
}

void ServerDatabase::start_folder_secrets() {
    m_supplies.m_folder_secrets.reset();
    const std::vector<CatalogueRow> catalogue = _get_data_from_master(constants::DataStructure::TABLE);
    if (std::none_of(catalogue.begin(), catalogue.end(),
                     [](const CatalogueRow& row) { return row.name == TRANSFERS_TABLE; })) {
        return;
    }
    std::int64_t rows = 0;
    try {
        Statement& statement = execute("SELECT count(*) FROM " + quote_identifier("transfers"));
        if (statement.step()) {
            const CellValue count = statement.column(0);
            if (const auto* number = std::get_if<std::int64_t>(&count)) {
                rows = *number;
            }
        }
        statement.reset();
    } catch (const DatabaseError&) {
        // The rule meets the same fault and reports it; nothing is started for it.
        cursor().reset_all();
        return;
    }
    if (rows > 0) {
        m_supplies.m_folder_secrets = FolderSecretSupply::started_for(static_cast<std::size_t>(rows));
    }
}

std::vector<std::unique_ptr<Table>> ServerDatabase::tables() {
    const std::vector<CatalogueRow> catalogue = _get_data_from_master(constants::DataStructure::TABLE);
    m_supplies.m_transfers_in_list = std::any_of(catalogue.begin(), catalogue.end(),
                                                 [](const CatalogueRow& row) { return row.name == TRANSFERS_TABLE; });
    return make_tables(catalogue, m_supplies);
}

std::shared_ptr<CertificatePairSupply> ServerDatabase::Supplies::certificate_pairs(const Table& table) {
    const std::size_t pairs = m_database.certificate_rows(table);
    if (pairs == 0) {
        return nullptr;
    }
    // The settings' certificate pairs are made on every core once the transfers rule, whose
    // secrets keep the workers busy until then, is done, while the rules between the two run.
    auto supply = std::make_shared<CertificatePairSupply>(pairs);
    if (m_transfers_in_list) {
        m_waiting_pairs.push_back(supply);
    } else {
        supply->start();
    }
    return supply;
}

void ServerDatabase::Supplies::folder_secrets_done() {
    for (const auto& supply : m_waiting_pairs) {
        supply->start();
    }
    m_waiting_pairs.clear();
}

std::size_t ServerDatabase::certificate_rows(const Table& app_config) {
    // Which rows have the member is the rule's to tell; the text only sizes the supply, which
    // makes pairs at once for any row beyond it. A table whose settings cannot be read so gets
    // none.
    try {
        Statement& statement = cursor().prepare("SELECT count(*) FROM " + quote_identifier(app_config.name()) +
                                                " WHERE instr(CAST(settings AS TEXT), 'peerCert') > 0");
        statement.run();
        std::size_t rows = 0;
        if (statement.step()) {
            const CellValue count = statement.column(0);
            if (const auto* number = std::get_if<std::int64_t>(&count); number != nullptr && *number > 0) {
                rows = static_cast<std::size_t>(*number);
            }
        }
        statement.reset();
        return rows;
    } catch (const DatabaseError&) {
        return 0;
    }
}

Entry ServerDatabase::get_job_run(const CellValue& job_run_id) {
    auto job_runs = get_job_runs_table();
    RowReader reader = job_runs->rows();
    while (auto entry = reader.next()) {
        if (cells_equal((*entry)[By::ID], job_run_id)) {
            cursor().reset_all();
            return std::move(*entry);
        }
    }
    throw job_run_not_found(job_run_id);
}

namespace {

// One transfer as the map needs it: the key's place in the map at once (the place a later set
// would give it), the job run id for the lookup.
struct Transfer {
    std::int64_t integral_id = 0;
    std::uint32_t place = 0;
    std::int32_t other_id = -1;  // index into other_ids when the id is not an integer
};

// Every transfer row, read before any lookup; a key that cannot be read waits for its row's
// turn, so that the errors come in the order of a lookup after each read.
struct TransfersRead {
    std::vector<Transfer> transfers;
    std::vector<CellValue> other_ids;
    std::size_t key_error_row = static_cast<std::size_t>(-1);
    std::exception_ptr key_error;
    int job_column = -1;
    // The scan, again for the error report.
    std::string scan_sql;
};

// Warns about every unknown table, as a fresh table list would, and fails without a transfers
// table: whether the job runs table is there.
bool check_transfers_catalogue(const std::vector<CatalogueRow>& catalogue, const Database& database) {
    std::vector<std::string_view> unknown;
    bool has_transfers = false;
    bool has_job_runs = false;
    for (const CatalogueRow& row : catalogue) {
        const auto* registration = TablesFactory::find(row.name);
        if (!registration) {
            unknown.push_back(row.name);
        } else if (row.name == TRANSFERS_TABLE) {
            has_transfers = true;
        } else if (row.name == JOB_RUNS_TABLE) {
            has_job_runs = true;
        }
    }
    for (std::string_view name : unknown) {
        TablesFactory::warn_unknown(name, database.covered_by_rules_file(name));
    }
    if (!has_transfers) {
        throw table_not_found(TRANSFERS_TABLE);
    }
    return has_job_runs;
}

// Begins the display's step over the transfers, when it is shown.
void begin_transfers_progress(Cursor& cursor) {
    if (!progress::enabled()) {
        return;
    }
    Statement& count = cursor.prepare("SELECT count(*) FROM " + quote_identifier(TRANSFERS_TABLE));
    count.run();
    const CellValue rows = count.step() ? count.column(0) : CellValue{};
    count.reset();
    const auto* number = std::get_if<std::int64_t>(&rows);
    progress::begin_step("transfers info", progress::Unit::Rows,
                         number != nullptr ? static_cast<std::uint64_t>(*number) : 0);
}

// Reads every transfer row into the keys' places of `info` and the job run ids to look up.
TransfersRead read_transfers(Cursor& cursor, TransfersInfo& info) {
    TransfersRead read;
    // What SQLite computes on each read holds nothing of the file: only the columns read
    // below are read even where they are computed. In rowid order where the table has rowids,
    // each row's after the table's own columns, so that every rowid can be seen to rise.
    const std::string read_columns = stored_columns(cursor.handle(), TRANSFERS_TABLE, [](std::string_view column) {
        return column == By::ID || column == "job_run_id" || column == "folderid";
    });
    const TableLayout shape = read_table_layout(cursor, TRANSFERS_TABLE, By::ID);
    const bool by_rowid = shape.row_address.size() == 1 && shape.address_columns.empty();
    read.scan_sql = by_rowid ? "SELECT " + read_columns + ", " + shape.row_address.front() + " FROM " +
                                   quote_identifier(TRANSFERS_TABLE) + " ORDER BY " + shape.row_address.front()
                             : "SELECT " + read_columns + " FROM " + quote_identifier(TRANSFERS_TABLE);
    Statement& statement = cursor.prepare(read.scan_sql);
    statement.run();
    const auto& columns = *statement.columns();
    const int rowid_column = statement.column_count() - 1;
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        if (columns[static_cast<std::size_t>(i)] == "job_run_id") {
            read.job_column = i;
        }
    }
    ScanGuard guard(cursor.handle(), TRANSFERS_TABLE);
    while (statement.step()) {
        if (by_rowid) {
            guard.row(sqlite3_column_int64(statement.handle(), rowid_column));
        } else {
            guard.row();
        }
        progress::row_done();
        // Reads (and checks) every cell, as a full read does; a cell that cannot be read names
        // its table and row.
        Entry row = [&] {
            try {
                return statement.entry();
            } catch (Error& error) {
                error.add_context(
                    (by_rowid ? "row " + std::to_string(sqlite3_column_int64(statement.handle(), rowid_column)) + " of "
                              : std::string("a row of ")) +
                    "table '" + std::string(TRANSFERS_TABLE) + "'");
                throw;
            }
        }();
        Transfer transfer;
        if (read.job_column >= 0) {
            const CellValue& id = row.values()[static_cast<std::size_t>(read.job_column)];
            if (std::holds_alternative<std::int64_t>(id)) {
                transfer.integral_id = std::get<std::int64_t>(id);
            } else {
                transfer.other_id = static_cast<std::int32_t>(read.other_ids.size());
                read.other_ids.push_back(id);
            }
        }
        if (!read.key_error) {
            try {
                transfer.place = static_cast<std::uint32_t>(info.place_of(transfers_key(row["folderid"])));
            } catch (const Error&) {
                read.key_error = std::current_exception();
                read.key_error_row = read.transfers.size();
            }
        }
        read.transfers.push_back(transfer);
    }
    statement.reset();
    return read;
}

// Only for the error report: which transfer it was, as the user finds it in the table.
std::string describe_transfer(Cursor& cursor, const std::string& scan_sql, std::size_t row) {
    std::string text = "row " + std::to_string(row + 1) + " of table '" + std::string(TRANSFERS_TABLE) + "'";
    Statement& scan = cursor.prepare(scan_sql);
    scan.run();
    for (std::size_t k = 0; scan.step(); ++k) {
        if (k == row) {
            const auto& names = *scan.columns();
            const auto id = std::find(names.begin(), names.end(), By::ID);
            if (id != names.end()) {
                text += " (id " + describe_id(scan.column(static_cast<int>(id - names.begin()))) + ")";
            }
            break;
        }
    }
    scan.reset();
    return text;
}

// Sets the job run's name of every transfer read, in row order.
void resolve_job_runs(Cursor& cursor, const TransfersRead& read, bool has_job_runs, TransfersInfo& info) {
    JobRunIndex job_runs(cursor, info);
    for (std::size_t i = 0; i < read.transfers.size(); ++i) {
        if (read.job_column < 0) {
            throw MissingColumnError("no column 'job_run_id'");
        }
        // The job run lookup of every row finds the table list the transfers lookup has
        // just warned about: a warning per row would only repeat it, as many times as there
        // are transfers.
        if (!has_job_runs) {
            throw table_not_found(JOB_RUNS_TABLE);
        }
        const Transfer& transfer = read.transfers[i];
        std::uint32_t name = 0;
        try {
            name = job_runs.lookup(transfer.other_id < 0 ? CellValue(transfer.integral_id)
                                                         : read.other_ids[static_cast<std::size_t>(transfer.other_id)]);
        } catch (const EntryNotFoundException& error) {
            throw EntryNotFoundException(describe_transfer(cursor, read.scan_sql, i) + ": " + error.what());
        }
        if (i == read.key_error_row) {
            std::rethrow_exception(read.key_error);
        }
        info.set_at(transfer.place, name);
    }
}

}  // namespace

TransfersInfo ServerDatabase::get_transfers_data() {
    // One catalogue read serves the transfers table lookup and every job run lookup.
    const bool has_job_runs = check_transfers_catalogue(_get_data_from_master(constants::DataStructure::TABLE), *this);
    TransfersInfo info;
    begin_transfers_progress(cursor());
    TransfersRead read = read_transfers(cursor(), info);
    // The growth slack of the row vectors goes before the job runs are indexed.
    read.transfers.shrink_to_fit();
    read.other_ids.shrink_to_fit();
    info.shrink_to_fit();
    resolve_job_runs(cursor(), read, has_job_runs, info);
    // Kept for the whole run, and only read now: the names' slack and both indexes go.
    info.shrink_to_fit();
    return info;
}

// ---------------------------------------------------------------- AgentFilesDatabase

RowReader AgentFilesDatabase::get_files(std::optional<std::int64_t> limit) {
    if (limit) {
        return RowReader(execute("SELECT * FROM files LIMIT ?", {CellValue(*limit)}),
                         ScanGuard(cursor().handle(), "files"));
    }
    return RowReader(execute("SELECT * FROM files"), ScanGuard(cursor().handle(), "files"));
}

bool AgentFilesDatabase::check_path_exists(const std::string& path, const std::string& table_name) {
    try {
        Statement& statement =
            execute("SELECT COUNT(*) FROM " + quote_identifier(table_name) + " WHERE path = ?", {CellValue(path)});
        bool exists = statement.step() && std::get<std::int64_t>(statement.column(0)) != 0;
        statement.reset();
        return exists;
    } catch (const DatabaseError& error) {
        if (std::strstr(error.what(), "no such table") != nullptr) {
            return false;
        }
        throw;
    }
}

}  // namespace sanitize
