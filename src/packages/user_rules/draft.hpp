#pragma once
// A first draft of a rules file (--write-rules), made from the databases of a source folder:
// every table without a built-in rule that holds rows (a virtual table with the rows of its
// shadow tables; SQLite's own tables aside), one entry per table name across the databases,
// and each of its columns with the kind that its name and the shapes of its values suggest
// and a comment that says why: its declared type, how many values it holds, and counts of
// shapes. The draft names tables, columns and JSON members; it never holds a value of a
// database, so it can be passed around. A person checks every line before it is used.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packages/user_rules/value_shapes.hpp"

namespace sanitize {
class Cursor;
}

namespace sanitize::user_rules {

class RulesDraft {
public:
    // `made_by` names the tool and its version in the file's first line. Each database is
    // read through a work file in `work_folder`; the work files that a killed run left there
    // are removed first.
    RulesDraft(std::string made_by, std::filesystem::path work_folder);

    // Reads the database `source`, which the walk found under the file name `file_name`
    // ("history.db"). It is copied as a run copies it (under SQLite's lock, with its WAL or
    // hot journal) into an owner-only work file, which goes once it has been read, also on
    // an error or an interrupting signal. Raises what the copy or SQLite raise.
    void read_database(const std::filesystem::path& source, const std::string& file_name);

    // The rules file: YAML that parse_rules reads back to the same tables and columns.
    std::string text() const;
    // How many tables the draft names.
    std::size_t tables_named() const;

private:
    struct Column {
        std::string name;
        std::string declared_type;
        // 0 for a column of its own, 1 hidden by its virtual table, 2 or 3 generated.
        std::int64_t hidden = 0;
        ColumnValues values;
    };
    struct Table {
        std::string name;
        bool is_virtual = false;
        // A virtual table whose module this build lacks: its columns cannot be read.
        bool unreadable = false;
        std::uint64_t rows = 0;
        std::set<std::string> files;
        std::vector<Column> columns;

        Column& column(const std::string& column_name);
        bool holds_rows() const { return rows > 0 || unreadable; }
    };

    void read_copy(const std::filesystem::path& copy, const std::string& file_name);
    void read_table(Cursor& cursor, Table& table, bool is_virtual, const std::string& file_name);
    // The table's columns by the catalogue, with the places of those a query reads (not
    // hidden, not generated); nothing when the catalogue cannot list them.
    static std::optional<std::vector<std::size_t>> read_columns(Cursor& cursor, Table& table);
    Table& table(const std::string& name);
    void write_table(std::string& out, const Table& table) const;

    std::string m_made_by;
    std::filesystem::path m_work_folder;
    // The file names of the databases read, and how many were read.
    std::set<std::string> m_files;
    std::size_t m_databases = 0;
    std::vector<Table> m_tables;
    std::map<std::string, std::size_t> m_table_index;
};

// Why `destination` cannot take a draft, in one line, or nothing: a draft never replaces a
// file (a rules file that a person has checked may stand there), and its folder must exist.
// "-" is standard output.
std::optional<std::string> draft_destination_problem(const std::string& destination);

// Writes the draft to `destination` through a work file and a rename that never replaces a
// file, or to standard output for "-", and logs where it went.
void write_draft(const RulesDraft& draft, const std::string& destination);

}  // namespace sanitize::user_rules
