#pragma once
// The check that a table with a rule still has every column its rule writes. A server version
// that renamed such a column leaves the rule writing nothing there: every write to a name
// that is not a column is dropped without an error, so the column keeps its originals while
// the run looks successful. The check makes that visible, whether or not the copy is searched.
#include <string>
#include <string_view>
#include <vector>

#include "packages/database/sqlite.hpp"

namespace sanitize {

// A column that a table's rule writes and that the table lacks.
struct MissingColumn {
    std::string table;
    std::string column;
    friend bool operator==(const MissingColumn&, const MissingColumn&) = default;
};

// The warning for one missing column: the table and the column, never a value.
std::string missing_column_warning(const MissingColumn& missing);

// Compares the columns that the registry says the rule of table `table` writes with the
// table's own columns (matched exactly, as the rule's writes are) and logs one WARNING on
// the Audit logger for each one missing. Returns them, in the order the rule declares them;
// nothing for a table without a rule.
std::vector<MissingColumn> check_rule_columns(Cursor& cursor, std::string_view table);

}  // namespace sanitize
