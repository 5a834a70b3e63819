/*
 * Compares the columns that a table's registered rule writes with those the table has, logs a
 * warning for each one absent and returns them in the order the rule lists them. A table without a
 * rule, or whose rule writes no columns, gives an empty result before its columns are read.
 */
#include "packages/audit/schema_drift.hpp"

#include <algorithm>

#include "packages/database/table.hpp"
#include "packages/database/table_layout.hpp"
#include "support/log.hpp"

namespace sanitize::audit {
namespace {
constexpr log::Logger AUDIT{"Audit"};
}  // namespace

std::string missing_column_warning(const MissingColumn& missing) {
    return "Table '" + missing.table + "' has no column '" + missing.column +
           "' that its rule writes: that column was not sanitized";
}

std::vector<MissingColumn> check_rule_columns(Cursor& cursor, std::string_view table) {
    std::vector<MissingColumn> missing;
    const TablesFactory::Registration* registration = TablesFactory::find(table);
    if (registration == nullptr || registration->writes.empty()) {
        return missing;
    }
    // An empty table is checked too: its schema has drifted all the same, and its next rows
    // would keep their originals.
    const std::vector<std::string> columns = table_column_names(cursor, table);
    for (std::string_view written : registration->writes) {
        // The comparison is exact, so a column whose name differs only in letter case counts as
        // missing.
        if (std::find(columns.begin(), columns.end(), written) == columns.end()) {
            MissingColumn drift{std::string(table), std::string(written)};
            AUDIT.warning(missing_column_warning(drift));
            missing.push_back(std::move(drift));
        }
    }
    return missing;
}

}  // namespace sanitize::audit
