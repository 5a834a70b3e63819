/*
 * Words audit findings as warning texts and writes a result's warnings to the audit log.
 * group_warning names the table and column, lets describe word the count and the finding, and
 * closes with the ids of the rows.
 */
#include "packages/audit/warnings.hpp"

#include "loggers.hpp"
#include "packages/audit/audit.hpp"

namespace sanitize::audit {

void log_findings(const AuditResult& result) {
    for (const std::string& warning : result.warnings) {
        log::AUDIT.warning(warning);
    }
}

std::string describe(Finding kind, std::size_t rows, const Chain& chain) {
    const FindingWords& words = finding_words(kind);
    // One row gives "1 row holds", any other count, zero included, "3 rows hold".
    std::string text = rows == 1 ? "1 row " : std::to_string(rows) + " rows ";
    if (words.still) {
        text += "still ";
    }
    text += rows == 1 ? "holds " : "hold ";
    text += words.phrase;
    text += words.detail;
    text += chain.describe();
    return text;
}

std::string group_warning(const TableInfo& table, const GroupKey& what, const Group& group, const Chain& chain) {
    std::string message = "Table '" + table.name + "', column '" + table.columns[what.column] +
                          "': " + describe(what.kind, group.rows, chain);
    message += table.by_position ? " (rows " : " (row ids ";
    for (std::size_t i = 0; i < group.ids.size(); ++i) {
        message += (i == 0 ? "" : ", ") + std::to_string(group.ids[i]);
    }
    // The ids may be fewer than the rows: 5 rows with 3 ids end in ", and 2 more".
    if (group.rows > group.ids.size()) {
        message += ", and " + std::to_string(group.rows - group.ids.size()) + " more";
    }
    message += ")";
    return message;
}

}  // namespace sanitize::audit
