#pragma once
// The table kinds and their registry: a fixed ordered map from table name to kind. The kinds
// without a rule are here; each kind with a rule is declared beside its code in tables/.
#include <memory>
#include <string_view>
#include <vector>

#include "packages/database/rule.hpp"
#include "packages/database/table.hpp"

namespace sanitize {

// Base of the kinds whose rule changes data: what the run made for the rule comes with it.
class ChangingTable : public Table {
public:
    ChangingTable(const CatalogueRow& row, Cursor& cursor, RuleSupplies& supplies)
        : Table(row, cursor), m_supplies(supplies) {}

protected:
    RuleSupplies& supplies() { return m_supplies; }
    // Where the rule tells what it replaced.
    ReplacedValues& replaced() { return m_supplies.replaced(); }

private:
    RuleSupplies& m_supplies;
};

// The rules of the kinds that change data, each declared in its file under tables/.
namespace tables {
extern const RuleDeclaration PROFILES;
extern const RuleDeclaration BOOTSTRAP_TOKENS;
extern const RuleDeclaration APP_CONFIG;
extern const RuleDeclaration API_TOKENS;
extern const RuleDeclaration NOTIFICATION_DESTINATIONS;
extern const RuleDeclaration STORAGE_CONFIGS;
extern const RuleDeclaration WEB_HOOKS;
extern const RuleDeclaration ACCESS_CONTROL_ENTRIES;
extern const RuleDeclaration CLIENTS;
extern const RuleDeclaration TRACKERS;
extern const RuleDeclaration TRANSFERS;
}  // namespace tables

class TablesFactory {
public:
    TablesFactory() = delete;
    // Every registered name, in order.
    static const std::vector<RuleDeclaration>& factories();
    // Exact, case-sensitive lookup; nullptr for a name outside the registry.
    static const RuleDeclaration* find(std::string_view table_name);
    // A table object of the registered kind, or an UnknownTable with a warning (a note, for a
    // table that the user's rules file covers).
    static std::unique_ptr<Table> create_table(const CatalogueRow& row, Cursor& cursor,
                                               RuleSupplies& supplies = RuleSupplies::none(),
                                               bool covered_by_rules_file = false);
    // The warning logged for a name outside the registry; for a table that the user's rules
    // file covers, an INFO line that says so instead.
    static void warn_unknown(std::string_view table_name, bool covered_by_rules_file = false);
};

}  // namespace sanitize
