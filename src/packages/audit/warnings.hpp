#pragma once
// The printer of the audit's findings: the words of one warning, as the log and standard
// error show it and --strict counts it. Each names the table, column, kind, forms and rows of
// a finding, never a value.
#include <cstddef>
#include <string>

#include "packages/audit/cell_search.hpp"
#include "packages/audit/findings.hpp"
#include "packages/audit/search_plan.hpp"

namespace sanitize::audit {

// "1 row still holds a value that a rule replaced, base64-encoded".
std::string describe(Finding kind, std::size_t rows, const Chain& chain);
// The whole warning of one group of findings: "Table 'notes', column 'body': 2 rows ... (row
// ids 6, 7)", at most SHOWN_ROW_IDS ids and how many more.
std::string group_warning(const TableInfo& table, const GroupKey& what, const Group& group, const Chain& chain);

}  // namespace sanitize::audit
