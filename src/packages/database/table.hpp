#pragma once
// Catalogue objects, table objects with their shared operations, every table kind, and the
// registry that turns a catalogue row into a table object of the right kind.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/database/entry.hpp"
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
// runs, no other statement on the same table should start.
class RowReader {
public:
    explicit RowReader(Statement& statement) : m_statement(&statement) {}
    std::optional<Entry> next();

private:
    Statement* m_statement;
    bool m_done = false;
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
    // Whether the schema declares the column NOT NULL.
    bool declared_not_null(std::string_view column) { return layout().is_not_null(column); }
    // Logs "[<class name>]: <message>" on the Table logger.
    void trace(std::string_view message) const;
    // "<class name>: name=<table name>"
    std::string to_string() const;

protected:
    // How many times the rule reads all rows of its table: the display counts them as one.
    virtual unsigned row_scans() const { return 1; }

private:
    struct Pass;

    const TableLayout& layout();
    // Starts the terminal's progress display for a scan of this table, when it is shown.
    void begin_progress();
    // Sets the given columns that were set and that an update can set (generated and hidden
    // ones are left to SQLite) on the rows where every `where` expression (statement text: a
    // quoted column or the rowid) equals its value. With none to set, nothing is run.
    // With `own_identity`, the row keeps its own id and primary key values: the update
    // sets one row with the values of another row of the same id.
    void run_update(const Fields& columns, const std::vector<std::string>& where,
                    const std::vector<CellValue>& where_values, bool own_identity = false);
    void stream_entries(const std::function<void(Entry&)>& visit);
    void read_then_visit(const std::function<void(Entry&)>& visit);

    std::optional<TableLayout> m_layout;
    // Scans of the rows begun so far, for the display.
    unsigned m_progress_scans = 0;
    // The for_each_entry in progress, if any.
    Pass* m_pass = nullptr;
    // The text of the last update: the rows of one scan share their column list.
    std::vector<std::string> m_update_columns;
    std::vector<std::string> m_update_where;
    bool m_update_own_identity = false;
    std::uint64_t m_update_changed = 0;
    bool m_update_nothing = false;
    bool m_update_ready = false;
    std::string m_update_sql;
    std::vector<bool> m_update_settable;
};

// Kinds that leave their table unchanged.
#define SANITIZE_UNCHANGED_TABLE(Kind)                                 \
    class Kind final : public Table {                                  \
    public:                                                            \
        using Table::Table;                                            \
        std::string_view class_name() const override { return #Kind; } \
        void sanitize() override {}                                    \
    }

SANITIZE_UNCHANGED_TABLE(MigrationHistoryTable);
SANITIZE_UNCHANGED_TABLE(SqliteSequenceTable);
SANITIZE_UNCHANGED_TABLE(TotalStatsTable);
SANITIZE_UNCHANGED_TABLE(TagsTable);
SANITIZE_UNCHANGED_TABLE(XGroupsJobsTable);
SANITIZE_UNCHANGED_TABLE(XGroupsClientsTable);
SANITIZE_UNCHANGED_TABLE(XClientsTransfersTable);
SANITIZE_UNCHANGED_TABLE(SchedulesTable);
SANITIZE_UNCHANGED_TABLE(AgentEventsLogsTable);
SANITIZE_UNCHANGED_TABLE(SubscriptionsTable);
SANITIZE_UNCHANGED_TABLE(NotificationsTable);
SANITIZE_UNCHANGED_TABLE(PendingAgentsTable);
SANITIZE_UNCHANGED_TABLE(XJobRunsClientsTable);
SANITIZE_UNCHANGED_TABLE(NotificationControllersTable);
SANITIZE_UNCHANGED_TABLE(ErrorsTable);
SANITIZE_UNCHANGED_TABLE(ClientsStatusTable);
SANITIZE_UNCHANGED_TABLE(RemovedClientsTable);
SANITIZE_UNCHANGED_TABLE(CpuClientWorkersTable);
SANITIZE_UNCHANGED_TABLE(CpuJobsTable);
SANITIZE_UNCHANGED_TABLE(AclPasswordsTable);
SANITIZE_UNCHANGED_TABLE(GroupsTable);
SANITIZE_UNCHANGED_TABLE(JobRunsTable);
SANITIZE_UNCHANGED_TABLE(JobsTable);
SANITIZE_UNCHANGED_TABLE(JobsHistoryTable);
SANITIZE_UNCHANGED_TABLE(XIgnoredErrorsClientsExceptionsTable);
SANITIZE_UNCHANGED_TABLE(XIgnoredErrorsJobsExceptionsTable);
SANITIZE_UNCHANGED_TABLE(PeersMapsTable);
SANITIZE_UNCHANGED_TABLE(AbortTransferErrorsTable);
SANITIZE_UNCHANGED_TABLE(XAbortTransferErrorsClientsExceptionsTable);
SANITIZE_UNCHANGED_TABLE(XAbortTransferErrorsJobsExceptionsTable);
SANITIZE_UNCHANGED_TABLE(IgnoredErrorsTable);
SANITIZE_UNCHANGED_TABLE(JobRunClientsTable);
SANITIZE_UNCHANGED_TABLE(TransferClients);
SANITIZE_UNCHANGED_TABLE(ConnectionsTable);
SANITIZE_UNCHANGED_TABLE(DashboardTable);
SANITIZE_UNCHANGED_TABLE(LogRequestTable);
SANITIZE_UNCHANGED_TABLE(UnknownTable);

#undef SANITIZE_UNCHANGED_TABLE

// Kinds with a rule that changes data; each rule lives in its own file under tables/.
#define SANITIZE_CHANGING_TABLE(Kind, ...)                             \
    class Kind final : public Table {                                  \
    public:                                                            \
        using Table::Table;                                            \
        std::string_view class_name() const override { return #Kind; } \
        void sanitize() override;                                      \
                                                                       \
    private:                                                           \
        __VA_ARGS__                                                    \
    }

// Two passes over the rows for each of its three parameters.
SANITIZE_CHANGING_TABLE(
    ProfilesTable, void _sanitize_addresses(std::string_view parameter_name);
    unsigned row_scans() const override { return 6; });

class FolderSecretSupply;

// Its rule takes the new folder secrets from a supply handed to it (started ahead while the
// transfers info was read), or else from one of its own.
class TransfersTable final : public Table {
public:
    TransfersTable(const CatalogueRow& row, Cursor& cursor);
    ~TransfersTable() override;
    std::string_view class_name() const override { return "TransfersTable"; }
    void sanitize() override;
    void use_folder_secrets(std::unique_ptr<FolderSecretSupply> secrets);
    // Called once every row is written, when the cores that made the secrets are free.
    void when_done(std::function<void()> next) { m_when_done = std::move(next); }

private:
    std::unique_ptr<FolderSecretSupply> m_secrets;
    std::function<void()> m_when_done;
};
SANITIZE_CHANGING_TABLE(BootstrapTokensTable);
SANITIZE_CHANGING_TABLE(ApiTokensTable);
SANITIZE_CHANGING_TABLE(WebHooksTable);
SANITIZE_CHANGING_TABLE(ClientsTable, void _sanitize_proxy(););
SANITIZE_CHANGING_TABLE(TrackersTable);
SANITIZE_CHANGING_TABLE(NotificationDestinationsTable);
SANITIZE_CHANGING_TABLE(AccessControlEntriesTable);
// One pass to collect, one to write.
SANITIZE_CHANGING_TABLE(
    StorageConfigsTable, unsigned row_scans() const override { return 2; });

class CertificatePairSupply;

// Its rule takes the certificate pairs it needs from a supply that makes them ahead, when one
// is handed to it, and otherwise makes each when it needs it.
class AppConfigTable final : public Table {
public:
    using Table::Table;
    std::string_view class_name() const override { return "AppConfigTable"; }
    void sanitize() override;
    void use_certificate_pairs(std::shared_ptr<CertificatePairSupply> pairs) { m_pairs = std::move(pairs); }

private:
    std::shared_ptr<CertificatePairSupply> m_pairs;
};

#undef SANITIZE_CHANGING_TABLE

// The registry of table kinds: a fixed ordered map from table name to kind.
class TablesFactory {
public:
    using Factory = std::unique_ptr<Table> (*)(const CatalogueRow&, Cursor&);
    struct Registration {
        std::string_view table_name;
        std::string_view kind;
        Factory make;
        // The columns that the kind's rule writes; none for a kind that changes nothing. A
        // table that lacks one of them keeps that column's values: the rule's writes to it
        // are dropped, as an entry drops every write to a name that is not its column.
        std::vector<std::string_view> writes;
    };

    TablesFactory() = delete;
    // The 47 registered names, in order.
    static const std::vector<Registration>& factories();
    // Exact, case-sensitive lookup; nullptr for a name outside the registry.
    static const Registration* find(std::string_view table_name);
    // A table object of the registered kind, or an UnknownTable with a warning.
    static std::unique_ptr<Table> create_table(const CatalogueRow& row, Cursor& cursor);
    // The warning logged for a name outside the registry.
    static void warn_unknown(std::string_view table_name);
};

}  // namespace sanitize
