#pragma once
// The rules a user writes for tables that the tool has no rule for (or for what a built-in
// rule leaves): a YAML file, read and checked before any copy is made.
//
//   version: 1
//   tables:
//     sso_providers:
//       files: [history.db]        # optional: only in databases of these names
//       client_secret: text
//       config:
//         json:
//           /ldap/password: text   # JSON Pointers, "*" for every element of an array
//
// A `files` key whose value is a list is the filter; any other value makes it a column.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.hpp"

namespace sanitize::user_rules {

// What a rule of the file makes of a value.
enum class Kind {
    Keep,  // looked at and left as it is
    Null,
    Empty,
    Email,
    Address,
    AddressList,
    Port,
    Token,
    Text,
    Url,
    FolderId,
    FolderSecret,
    Certificate,
    PrivateKey,
};
// How many kinds there are: the table of their names has a row for each, in this order.
inline constexpr std::size_t KIND_COUNT = static_cast<std::size_t>(Kind::PrivateKey) + 1;

// The kind's name in the file ("address_list").
std::string_view kind_name(Kind kind);
// Every kind's name, separated by ", ".
std::string kind_names();

// Where something is in the file, from 1.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct MemberRule {
    std::string pointer;
    std::vector<std::string> tokens;
    Kind kind = Kind::Keep;
    Position at;
};

// A column's rule: a kind for the whole cell, or kinds for members of its JSON.
struct ColumnRule {
    std::string column;
    std::optional<Kind> kind;
    std::vector<MemberRule> members;
    Position at;
};

struct TableRules {
    std::string table;
    // The database file names it applies to; empty for every database.
    std::vector<std::string> files;
    std::vector<ColumnRule> columns;
    Position at;

    bool applies_to(std::string_view database_file) const;
    const ColumnRule* find(std::string_view column) const;
};

struct RulesFile {
    std::string name;
    std::vector<TableRules> tables;
    // Where a later file of several replaced a rule of an earlier one, in words, for the log.
    std::vector<std::string> refinements;

    const TableRules* find(std::string_view table) const;
};

// A rules file that cannot be used: "<file>:<line>:<column>: <what is wrong>".
class RulesFileError : public Error {
public:
    RulesFileError(std::string_view file, Position at, const std::string& message);
    explicit RulesFileError(const std::string& message) : Error("RulesFileError", message) {}
};

// Reads and checks the file: YAML syntax, "version: 1", known kinds, JSON Pointers, no key
// given twice, and no column or member that a built-in rule of that table writes.
RulesFile read_rules_file(const std::filesystem::path& path);
// The same for a text; `name` stands for the file in messages.
RulesFile parse_rules(std::string_view text, std::string_view name);
// Several files read in order as one: a later file's rule for a table and column replaces an
// earlier file's (a case's file refines a team's), and says so in `refinements`; a table
// that a later file names with `files:` takes those.
RulesFile combine_rules(std::vector<RulesFile> files);

}  // namespace sanitize::user_rules
