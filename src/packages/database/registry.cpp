/*
 * Finds the rule for a table by its name and builds the Table object that applies it. One static
 * list declares the known tables, and an index over it, built on first use, answers the lookups.
 * Creating a table goes through that index: a hit calls the declaration's make, a miss logs the
 * name and yields an object that changes nothing. The list must stay unmodified once built,
 * because the index holds pointers to its elements. Shared do-nothing supplies are also defined
 * here.
 */
#include "packages/database/registry.hpp"

#include <unordered_map>

#include "loggers.hpp"
#include "packages/data_generators/fake_value_supply.hpp"
#include "support/log.hpp"

namespace sanitize {

namespace {

// A kind that leaves its table unchanged: its sanitize does nothing and logs nothing.
template <const char* Name>
class UnchangedTable final : public Table {
public:
    // Accepts the supplies without using them, so that it can be built from the same three
    // arguments that a declaration's make receives.
    UnchangedTable(const CatalogueRow& row, Cursor& cursor, RuleSupplies& /*supplies*/) : Table(row, cursor) {}
    // Name points to an array with static storage, so the view outlives the object.
    std::string_view class_name() const override { return Name; }
    void sanitize() override {}
};

// Overrides replaced() alone; certificate_pairs keeps the base class's null result.
class NoSupplies final : public RuleSupplies {
public:
    ReplacedValues& replaced() override { return ReplacedValues::none(); }
};

// Drops whatever is reported to it. Having no state, one object can serve every caller.
class KeepsNothing final : public ReplacedValues {
public:
    void note_replaced(std::string_view /*original*/, std::string_view /*replacement*/) override {}
    void note_other_spelling(std::string_view /*original*/, std::string_view /*fake*/) override {}
};

// The kinds without a rule: their class name is all they have of their own.
#define SANITIZE_UNCHANGED_KIND(Kind) constexpr char Kind[] = #Kind;
// A string literal cannot be a template argument, but the address of a named array can, so each
// kind gets one. The text is the identifier itself: TagsTable holds "TagsTable", and renaming the
// identifier also changes what class_name returns.
SANITIZE_UNCHANGED_KIND(MigrationHistoryTable)
SANITIZE_UNCHANGED_KIND(SqliteSequenceTable)
SANITIZE_UNCHANGED_KIND(TotalStatsTable)
SANITIZE_UNCHANGED_KIND(TagsTable)
SANITIZE_UNCHANGED_KIND(XGroupsJobsTable)
SANITIZE_UNCHANGED_KIND(XGroupsClientsTable)
SANITIZE_UNCHANGED_KIND(XClientsTransfersTable)
SANITIZE_UNCHANGED_KIND(SchedulesTable)
SANITIZE_UNCHANGED_KIND(AgentEventsLogsTable)
SANITIZE_UNCHANGED_KIND(SubscriptionsTable)
SANITIZE_UNCHANGED_KIND(NotificationsTable)
SANITIZE_UNCHANGED_KIND(PendingAgentsTable)
SANITIZE_UNCHANGED_KIND(XJobRunsClientsTable)
SANITIZE_UNCHANGED_KIND(NotificationControllersTable)
SANITIZE_UNCHANGED_KIND(ErrorsTable)
SANITIZE_UNCHANGED_KIND(ClientsStatusTable)
SANITIZE_UNCHANGED_KIND(RemovedClientsTable)
SANITIZE_UNCHANGED_KIND(CpuClientWorkersTable)
SANITIZE_UNCHANGED_KIND(CpuJobsTable)
SANITIZE_UNCHANGED_KIND(AclPasswordsTable)
SANITIZE_UNCHANGED_KIND(GroupsTable)
SANITIZE_UNCHANGED_KIND(JobRunsTable)
SANITIZE_UNCHANGED_KIND(JobsTable)
SANITIZE_UNCHANGED_KIND(JobsHistoryTable)
SANITIZE_UNCHANGED_KIND(XIgnoredErrorsClientsExceptionsTable)
SANITIZE_UNCHANGED_KIND(XIgnoredErrorsJobsExceptionsTable)
SANITIZE_UNCHANGED_KIND(PeersMapsTable)
SANITIZE_UNCHANGED_KIND(AbortTransferErrorsTable)
SANITIZE_UNCHANGED_KIND(XAbortTransferErrorsClientsExceptionsTable)
SANITIZE_UNCHANGED_KIND(XAbortTransferErrorsJobsExceptionsTable)
SANITIZE_UNCHANGED_KIND(IgnoredErrorsTable)
SANITIZE_UNCHANGED_KIND(JobRunClientsTable)
SANITIZE_UNCHANGED_KIND(TransferClients)
SANITIZE_UNCHANGED_KIND(ConnectionsTable)
SANITIZE_UNCHANGED_KIND(DashboardTable)
SANITIZE_UNCHANGED_KIND(LogRequestTable)
SANITIZE_UNCHANGED_KIND(UnknownTable)
#undef SANITIZE_UNCHANGED_KIND

#define UNCHANGED(table_name, Kind)                                \
    RuleDeclaration {                                              \
        table_name, Kind, {}, {}, &make_rule<UnchangedTable<Kind>> \
    }

}  // namespace

// The object is made on the first call and lives until the program ends, so the reference may be
// kept.
ReplacedValues& ReplacedValues::none() {
    static KeepsNothing nothing;
    return nothing;
}

// One shared object, as with ReplacedValues::none(), to which its replaced() leads.
RuleSupplies& RuleSupplies::none() {
    static NoSupplies nothing;
    return nothing;
}

// The default is a null pointer, so a rule that asks for pairs must be ready to get none.
std::shared_ptr<CertificatePairSupply> RuleSupplies::certificate_pairs(const Table& /*table*/) {
    return nullptr;
}

// Built once, on the first call. A new table without a rule needs two additions: its kind among
// the names above and an UNCHANGED line here. A table left out of this list takes the unknown path
// in create_table. The order of the entries does not affect a lookup as long as their names
// differ.
const std::vector<RuleDeclaration>& TablesFactory::factories() {
    static const std::vector<RuleDeclaration> registry{
        UNCHANGED("_migration_history", MigrationHistoryTable),
        UNCHANGED("sqlite_sequence", SqliteSequenceTable),
        tables::PROFILES,
        tables::BOOTSTRAP_TOKENS,
        UNCHANGED("total_stats", TotalStatsTable),
        UNCHANGED("tags", TagsTable),
        UNCHANGED("x_groups_jobs", XGroupsJobsTable),
        UNCHANGED("x_groups_clients", XGroupsClientsTable),
        UNCHANGED("x_clients_transfers", XClientsTransfersTable),
        tables::APP_CONFIG,
        UNCHANGED("schedules", SchedulesTable),
        tables::API_TOKENS,
        UNCHANGED("agent_events_logs", AgentEventsLogsTable),
        UNCHANGED("subscriptions", SubscriptionsTable),
        tables::NOTIFICATION_DESTINATIONS,
        UNCHANGED("notifications", NotificationsTable),
        UNCHANGED("pending_agents", PendingAgentsTable),
        tables::STORAGE_CONFIGS,
        UNCHANGED("x_job_runs_clients", XJobRunsClientsTable),
        tables::WEB_HOOKS,
        UNCHANGED("notification_controllers", NotificationControllersTable),
        UNCHANGED("errors", ErrorsTable),
        tables::ACCESS_CONTROL_ENTRIES,
        UNCHANGED("clients_status", ClientsStatusTable),
        tables::CLIENTS,
        UNCHANGED("removed_clients", RemovedClientsTable),
        tables::TRACKERS,
        UNCHANGED("CpuClientWorkers", CpuClientWorkersTable),
        UNCHANGED("CpuJobs", CpuJobsTable),
        UNCHANGED("acl_passwords", AclPasswordsTable),
        UNCHANGED("groups", GroupsTable),
        UNCHANGED("job_runs", JobRunsTable),
        UNCHANGED("jobs", JobsTable),
        UNCHANGED("jobs_history", JobsHistoryTable),
        tables::TRANSFERS,
        UNCHANGED("x_ignored_errors_clients_exceptions", XIgnoredErrorsClientsExceptionsTable),
        UNCHANGED("x_ignored_errors_jobs_exceptions", XIgnoredErrorsJobsExceptionsTable),
        UNCHANGED("peers_maps", PeersMapsTable),
        UNCHANGED("abort_transfer_errors", AbortTransferErrorsTable),
        UNCHANGED("x_abort_transfer_errors_clients_exceptions", XAbortTransferErrorsClientsExceptionsTable),
        UNCHANGED("x_abort_transfer_errors_jobs_exceptions", XAbortTransferErrorsJobsExceptionsTable),
        UNCHANGED("ignored_errors", IgnoredErrorsTable),
        UNCHANGED("job_run_clients", JobRunClientsTable),
        UNCHANGED("transfer_clients", TransferClients),
        UNCHANGED("connections", ConnectionsTable),
        UNCHANGED("dashboard", DashboardTable),
        UNCHANGED("log_request", LogRequestTable),
    };
    return registry;
}

#undef UNCHANGED

const RuleDeclaration* TablesFactory::find(std::string_view table_name) {
    // Filled once from factories(), whose list is complete before the index is and is therefore
    // destroyed after it, so the stored pointers stay valid for the index's whole life.
    static const auto index = [] {
        std::unordered_map<std::string_view, const RuleDeclaration*> map;
        for (const RuleDeclaration& declaration : factories()) {
            // emplace keeps the entry already present, so if a name were declared twice the
            // earlier declaration would win.
            map.emplace(declaration.table, &declaration);
        }
        return map;
    }();
    // The match is exact and case-sensitive: "CpuJobs" is found, "cpujobs" is not.
    auto found = index.find(table_name);
    return found == index.end() ? nullptr : found->second;
}

// The flag picks both the wording and the level: info when the rules file covers the table, a
// warning when its content will stay as it is.
void TablesFactory::warn_unknown(std::string_view table_name, bool covered_by_rules_file) {
    std::string message = "Unknown table '";
    message += table_name;
    if (covered_by_rules_file) {
        message += "'. The rules file sanitizes it";
        log::TABLE.info(message);
        return;
    }
    message += "'. It won't be sanitized. Make sure it doesn't have sensitive data";
    log::TABLE.warning(message);
}

std::unique_ptr<Table> TablesFactory::create_table(const CatalogueRow& row, Cursor& cursor, RuleSupplies& supplies,
                                                   bool covered_by_rules_file) {
    // A declared table takes this branch whatever covered_by_rules_file says; the flag is read
    // only for unknown names.
    if (const RuleDeclaration* declaration = find(row.name)) {
        return declaration->make(row, cursor, supplies);
    }
    warn_unknown(row.name, covered_by_rules_file);
    // Its class name is "UnknownTable" and its sanitize does nothing, even when the rules file
    // covers the table: the flag changes the log message, not the object.
    return std::make_unique<UnchangedTable<UnknownTable>>(row, cursor, supplies);
}

}  // namespace sanitize
