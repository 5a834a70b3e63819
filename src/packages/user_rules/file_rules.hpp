#pragma once
// The rules of a rules file at work on one database copy, after the built-in rules: each
// table of the file that the database has, row by row. Every value a rule of the file
// replaces is told to the audit like a built-in replacement, and the same original gets the
// same fake everywhere: its fake from a built-in rule where one wrote it, else the one the
// file's rules drew first (e-mail addresses one fake for the whole run).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/database/db.hpp"
#include "packages/database/replaced_values.hpp"
#include "packages/user_rules/rules_file.hpp"
#include "support/replacements.hpp"

namespace sanitize::user_rules {

class FileRules {
public:
    // For a database whose file is named `database_file` ("history.db").
    FileRules(const RulesFile& file, std::string database_file, ReplacedValues& replaced);

    // Runs every rule of the file that applies to the database. Logs one INFO line for each
    // table it sanitizes, and one for the tables and columns the file names and the
    // database lacks.
    void run(Database& database);

    // For each table without a built-in rule that the file's rules ran on, the columns of it
    // that the file does not name (none when it names them all).
    const std::map<std::string, std::vector<std::string>>& unnamed_columns() const { return m_unnamed; }
    // What the file's rules did to each table they ran on, in the order they ran.
    const std::vector<std::pair<std::string, RuleOutcome>>& outcomes() const { return m_outcomes; }

private:
    void run_table(Table& table, const TableRules& rules);
    // What a rule of the kind makes of a cell; nothing when the cell stays as it is.
    std::optional<CellValue> apply(Kind kind, const CellValue& cell);
    std::optional<CellValue> apply_json(const ColumnRule& rule, const CellValue& cell, const Table& table);
    // The fake of a text value: the one it already has, or a new one of the kind.
    std::string fake_for(Kind kind, std::string_view original);

    const RulesFile& m_file;
    std::string m_database_file;
    ReplacedValues& m_replaced;
    // The fakes the file's rules drew, by their originals (kept as hashes only).
    Replacements m_fakes;
    std::map<std::string, std::vector<std::string>> m_unnamed;
    // Members of the table being run whose value was no value of their kind, by the JSON type
    // it was: how many times.
    std::map<std::pair<const MemberRule*, std::string>, std::size_t> m_unfit;
    std::vector<std::pair<std::string, RuleOutcome>> m_outcomes;
};

}  // namespace sanitize::user_rules
