#include "packages/database/table.hpp"

#include <unordered_map>

#include "support/log.hpp"
#include "support/progress.hpp"

namespace sanitize {

DataStructure::DataStructure(const CatalogueRow& row, Cursor& cursor) : m_row(row), m_cursor(cursor) {}

std::optional<Entry> RowReader::next() {
    if (m_done) {
        return std::nullopt;
    }
    if (!m_statement->step()) {
        m_done = true;
        m_statement->reset();
        return std::nullopt;
    }
    progress::row_done();
    return m_statement->entry();
}

RowReader Table::rows() {
    if (progress::enabled()) {
        // Counted only for the display: without a terminal the scan is all the work.
        Statement& count = m_cursor.prepare("SELECT count(*) FROM " + quote_identifier(name()));
        count.run();
        const std::uint64_t total =
            count.step() ? static_cast<std::uint64_t>(std::get<std::int64_t>(count.column(0))) : 0;
        count.reset();
        progress::begin_table(name(), total);
    }
    Statement& statement = m_cursor.prepare("SELECT * FROM " + quote_identifier(name()));
    statement.run();
    return RowReader(statement);
}

std::vector<Entry> Table::read_all() {
    std::vector<Entry> entries;
    RowReader reader = rows();
    while (auto entry = reader.next()) {
        entries.push_back(std::move(*entry));
    }
    return entries;
}

void Table::update(const Filter& condition, const Fields& columns) {
    if (m_update_sql.empty() || m_update_columns != columns.names || m_update_key != condition.key) {
        std::string sql = "UPDATE " + quote_identifier(name()) + " SET ";
        for (std::size_t i = 0; i < columns.names.size(); ++i) {
            if (i > 0) {
                sql += ", ";
            }
            sql += quote_identifier(columns.names[i]);
            sql += " = ?";
        }
        sql += " WHERE " + quote_identifier(condition.key) + " = ?";
        m_update_sql = std::move(sql);
        m_update_columns = columns.names;
        m_update_key = condition.key;
    }
    m_cursor.begin_if_needed();
    Statement& statement = m_cursor.prepare(m_update_sql);
    statement.reset();
    int index = 1;
    for (const CellValue& value : columns.values) {
        statement.bind(index++, value);
    }
    statement.bind(index, condition.value);
    while (statement.step()) {
    }
    statement.reset();
}

void Table::write_back(const Entry& entry) {
    Filter condition{std::string(By::ID), entry[By::ID]};
    update(condition, entry.fields());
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

namespace {
template <typename Kind>
std::unique_ptr<Table> make(const CatalogueRow& row, Cursor& cursor) {
    return std::make_unique<Kind>(row, cursor);
}
}  // namespace

#define REGISTER(table_name, Kind)     \
    TablesFactory::Registration {      \
        table_name, #Kind, &make<Kind> \
    }

const std::vector<TablesFactory::Registration>& TablesFactory::factories() {
    static const std::vector<Registration> registry{
        REGISTER("_migration_history", MigrationHistoryTable),
        REGISTER("sqlite_sequence", SqliteSequenceTable),
        REGISTER("profiles", ProfilesTable),
        REGISTER("bootstrap_tokens", BootstrapTokensTable),
        REGISTER("total_stats", TotalStatsTable),
        REGISTER("tags", TagsTable),
        REGISTER("x_groups_jobs", XGroupsJobsTable),
        REGISTER("x_groups_clients", XGroupsClientsTable),
        REGISTER("x_clients_transfers", XClientsTransfersTable),
        REGISTER("app_config", AppConfigTable),
        REGISTER("schedules", SchedulesTable),
        REGISTER("api_tokens", ApiTokensTable),
        REGISTER("agent_events_logs", AgentEventsLogsTable),
        REGISTER("subscriptions", SubscriptionsTable),
        REGISTER("notification_destinations", NotificationDestinationsTable),
        REGISTER("notifications", NotificationsTable),
        REGISTER("pending_agents", PendingAgentsTable),
        REGISTER("storage_configs", StorageConfigsTable),
        REGISTER("x_job_runs_clients", XJobRunsClientsTable),
        REGISTER("web_hooks", WebHooksTable),
        REGISTER("notification_controllers", NotificationControllersTable),
        REGISTER("errors", ErrorsTable),
        REGISTER("access_control_entries", AccessControlEntriesTable),
        REGISTER("clients_status", ClientsStatusTable),
        REGISTER("clients", ClientsTable),
        REGISTER("removed_clients", RemovedClientsTable),
        REGISTER("trackers", TrackersTable),
        REGISTER("CpuClientWorkers", CpuClientWorkersTable),
        REGISTER("CpuJobs", CpuJobsTable),
        REGISTER("acl_passwords", AclPasswordsTable),
        REGISTER("groups", GroupsTable),
        REGISTER("job_runs", JobRunsTable),
        REGISTER("jobs", JobsTable),
        REGISTER("jobs_history", JobsHistoryTable),
        REGISTER("transfers", TransfersTable),
        REGISTER("x_ignored_errors_clients_exceptions", XIgnoredErrorsClientsExceptionsTable),
        REGISTER("x_ignored_errors_jobs_exceptions", XIgnoredErrorsJobsExceptionsTable),
        REGISTER("peers_maps", PeersMapsTable),
        REGISTER("abort_transfer_errors", AbortTransferErrorsTable),
        REGISTER("x_abort_transfer_errors_clients_exceptions", XAbortTransferErrorsClientsExceptionsTable),
        REGISTER("x_abort_transfer_errors_jobs_exceptions", XAbortTransferErrorsJobsExceptionsTable),
        REGISTER("ignored_errors", IgnoredErrorsTable),
        REGISTER("job_run_clients", JobRunClientsTable),
        REGISTER("transfer_clients", TransferClients),
        REGISTER("connections", ConnectionsTable),
        REGISTER("dashboard", DashboardTable),
        REGISTER("log_request", LogRequestTable),
    };
    return registry;
}

#undef REGISTER

const TablesFactory::Registration* TablesFactory::find(std::string_view table_name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const Registration*> map;
        for (const Registration& registration : factories()) {
            map.emplace(registration.table_name, &registration);
        }
        return map;
    }();
    auto found = index.find(table_name);
    return found == index.end() ? nullptr : found->second;
}

void TablesFactory::warn_unknown(std::string_view table_name) {
    std::string message = "Unknown table '";
    message += table_name;
    message += "'. It won't be sanitized. Make sure it doesn't have sensitive data";
    log::TABLE.warning(message);
}

std::unique_ptr<Table> TablesFactory::create_table(const CatalogueRow& row, Cursor& cursor) {
    if (const Registration* registration = find(row.name)) {
        return registration->make(row, cursor);
    }
    warn_unknown(row.name);
    return std::make_unique<UnknownTable>(row, cursor);
}

}  // namespace sanitize
