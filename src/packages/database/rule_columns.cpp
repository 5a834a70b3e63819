/*
 * Reports the columns that a table's rule declares it writes and that the table does not have. The
 * declaration comes from the registry, the actual names from the table's layout, and a table
 * without a rule, without declared columns or without rows ends the check early. Each miss is both
 * logged and returned.
 */
#include "packages/database/rule_columns.hpp"

#include <algorithm>

#include "loggers.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/table_layout.hpp"
#include "support/log.hpp"

namespace sanitize {
namespace {

// LIMIT 1 ends the search at the first row, however large the table. The cursor keeps this
// statement for reuse, so the reset stops it from staying in progress on that row.
bool holds_rows(Cursor& cursor, std::string_view table) {
    Statement& statement = cursor.prepare("SELECT 1 FROM " + quote_identifier(table) + " LIMIT 1");
    statement.run();
    const bool found = statement.step();
    statement.reset();
    return found;
}
}  // namespace

std::string missing_column_warning(const MissingColumn& missing) {
    return "Table '" + missing.table + "' has no column '" + missing.column +
           "' that its rule writes: that column was not sanitized";
}

std::vector<MissingColumn> check_rule_columns(Cursor& cursor, std::string_view table) {
    std::vector<MissingColumn> missing;
    const RuleDeclaration* rule = TablesFactory::find(table);
    if (rule == nullptr || rule->columns.empty()) {
        return missing;
    }
    // An empty table leaks nothing, whatever its columns.
    if (!holds_rows(cursor, table)) {
        return missing;
    }
    const std::vector<std::string> columns = table_column_names(cursor, table);
    for (std::string_view written : rule->columns) {
        if (std::find(columns.begin(), columns.end(), written) == columns.end()) {
            MissingColumn drift{std::string(table), std::string(written)};
            // The warning reads `drift`, so it must come before the move.
            log::AUDIT.warning(missing_column_warning(drift));
            missing.push_back(std::move(drift));
        }
    }
    return missing;
}

}  // namespace sanitize
