#include "packages/user_rules/draft.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <system_error>
#include <utility>

#include "loggers.hpp"
#include "packages/database/raw_reading.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/scan_guard.hpp"
#include "packages/database/side_files.hpp"
#include "packages/database/sqlite.hpp"
#include "support/errors.hpp"
#include "support/escape.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/progress.hpp"
#include "support/utf8.hpp"
#include "support/work_files.hpp"

namespace sanitize::user_rules {

namespace fs = std::filesystem;

namespace {

// The copy of the database being read: "<work folder>/<this>.incomplete-<pid>".
constexpr std::string_view WORK_FILE_NAME = "sanitize_databases-draft.db";
// libyaml takes a simple key of up to 1024 characters; a longer one is written as an explicit
// key ("? key" and ": value" on lines of their own).
constexpr std::size_t MAX_SIMPLE_KEY = 1000;
// How much of a declared type a comment shows.
constexpr std::size_t MAX_TYPE_CHARACTERS = 40;
// The words that plain YAML reads as truth values or null in other readers: quoted, so that
// no reader takes a name for one.
constexpr std::array<std::string_view, 9> YAML_WORDS{"true", "false", "yes", "no", "on", "off", "y", "n", "null"};

// The work file and the side files SQLite made beside it go when the scope ends, however it
// ends.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(fs::path path) : m_path(std::move(path)) {}
    ~RemovedAtEnd() {
        platform::remove_file(m_path);
        remove_side_files(m_path);
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    fs::path m_path;
};

std::string text_column(sqlite3_stmt* statement, int index) {
    return std::string(column_text(statement, index));
}

bool internal_table(std::string_view name) {
    return utf8::ascii_lower(name.substr(0, 7)) == "sqlite_";
}

// A character that a YAML stream may hold as it is: YAML's printable characters other than
// its line breaks (U+0085, U+2028, U+2029) and the byte order mark.
bool printable(char32_t code) {
    return (code >= 0x20 && code < 0x7F) || (code >= 0xA0 && code <= 0xD7FF && code != 0x2028 && code != 0x2029) ||
           (code >= 0xE000 && code <= 0xFFFD && code != 0xFEFF) || code >= 0x10000;
}

// Valid UTF-8 text with every character that a YAML stream may not hold as it is, and "\" and
// '"', written as a double-quoted scalar's escapes.
std::string escaped(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8::decode(text, at, code);
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            out += "\\r";
        } else if (printable(code)) {
            out.append(text.substr(at, length));
        } else if (code <= 0xFF) {
            out += "\\x";
            out += HEX[code >> 4];
            out += HEX[code & 0xF];
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += HEX[(code >> shift) & 0xF];
            }
        }
        at += length;
    }
    return out;
}

// Whether a name can be written as a plain scalar and is read back as it is, in a block key
// and in a flow sequence: letters, digits and "_./-*", starting with a letter, "_" or "/".
bool plain_safe(std::string_view name) {
    if (name.empty() ||
        !(std::isalpha(static_cast<unsigned char>(name.front())) || name.front() == '_' || name.front() == '/')) {
        return false;
    }
    const bool characters = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-' || c == '*';
    });
    return characters && std::find(YAML_WORDS.begin(), YAML_WORDS.end(), utf8::ascii_lower(name)) == YAML_WORDS.end();
}

// A scalar that libyaml reads back as exactly the bytes of `name` (valid UTF-8).
std::string scalar(std::string_view name) {
    return plain_safe(name) ? std::string(name) : "\"" + escaped(name) + "\"";
}

// "<indent><key>:" for `name`, or "<indent>? <key>\n<indent>:" when the key is too long for
// a simple one.
std::string key_line(std::size_t indent, std::string_view name) {
    const std::string key = scalar(name);
    const std::string spaces(indent, ' ');
    if (key.size() > MAX_SIMPLE_KEY) {
        return spaces + "? " + key + "\n" + spaces + ":";
    }
    return spaces + key + ":";
}

// What a comment may show of a text from the schema: its first characters, escaped as in a
// quoted scalar, so that it stays on its line.
std::string comment_text(std::string_view text) {
    const std::string valid = utf8::is_valid(text) ? std::string(text) : escape_control_characters(text);
    const std::string_view shown = utf8::prefix_chars(valid, MAX_TYPE_CHARACTERS);
    return escaped(shown) + (shown.size() < valid.size() ? "..." : "");
}

std::string values_text(std::uint64_t count) {
    return count_text(count) + (count == 1 ? " value" : " values");
}

std::string file_list(const std::set<std::string>& files) {
    std::string list;
    for (const std::string& file : files) {
        list += (list.empty() ? "" : ", ") + scalar(file);
    }
    return list;
}

// Every row of a query, each column as text; `parameter`, when given, is bound to ?1.
std::vector<std::vector<std::string>> text_rows(Cursor& cursor, const std::string& sql,
                                                const std::optional<std::string>& parameter = std::nullopt) {
    Statement& statement = cursor.prepare(sql);
    statement.run(parameter ? std::vector<CellValue>{CellValue(*parameter)} : std::vector<CellValue>{});
    std::vector<std::vector<std::string>> rows;
    while (statement.step()) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < statement.column_count(); ++i) {
            row.push_back(text_column(statement.handle(), i));
        }
    }
    statement.reset();
    return rows;
}

// One cell of a row, counted for its column.
void add_cell(ColumnValues& values, sqlite3_stmt* row, int at) {
    switch (sqlite3_column_type(row, at)) {
        case SQLITE_INTEGER:
            values.add_integer(sqlite3_column_int64(row, at));
            break;
        case SQLITE_FLOAT:
            values.add_real();
            break;
        case SQLITE_TEXT:
            values.add_bytes(text_column(row, at));
            break;
        case SQLITE_BLOB:
            values.add_bytes(cell_bytes(row, at));
            break;
        default:
            break;
    }
}

// A name that the file cannot hold is named in the log, escaped, so that a person can find it.
void warn_unnameable(std::string_view what, std::string_view name) {
    log::SANITIZER.warning("The draft leaves out " + std::string(what) + " '" + escape_control_characters(name) +
                           "': its name is not UTF-8 text, which a rules file cannot hold");
}

}  // namespace

RulesDraft::Column& RulesDraft::Table::column(const std::string& column_name) {
    for (Column& known : columns) {
        if (known.name == column_name) {
            return known;
        }
    }
    columns.push_back(Column{column_name, {}, 0, {}});
    return columns.back();
}

RulesDraft::RulesDraft(std::string made_by, fs::path work_folder)
    : m_made_by(std::move(made_by)), m_work_folder(std::move(work_folder)) {
    // A run killed without warning leaves its copy; nobody else removes it. Only the tool's own
    // names: others use the folder too.
    for (const work_files::StaleFile& stale :
         work_files::remove_stale(m_work_folder, SQLITE_SIDE_SUFFIXES, WORK_FILE_NAME)) {
        log::SANITIZER.info("Removed '" + stale.path.string() + "', left behind by process " +
                            std::to_string(stale.pid) + ", which no longer runs");
    }
}

RulesDraft::Table& RulesDraft::table(const std::string& name) {
    if (auto known = m_table_index.find(name); known != m_table_index.end()) {
        return m_tables[known->second];
    }
    if (!utf8::is_valid(name)) {
        warn_unnameable("table", name);
    }
    m_table_index.emplace(name, m_tables.size());
    m_tables.push_back(Table{name, false, false, 0, {}, {}});
    return m_tables.back();
}

void RulesDraft::read_database(const fs::path& source, const std::string& file_name) {
    log::SANITIZER.info("Reading '" + source.string() + "' for the draft of a rules file...");
    const fs::path work = work_files::incomplete_path(m_work_folder / WORK_FILE_NAME);
    // An interrupting signal removes the copy too.
    const platform::WorkFileScope held(work, SQLITE_SIDE_SUFFIXES);
    const RemovedAtEnd removed(work);
    progress::begin_step("copying", progress::Unit::Bytes);
    copy_database_files(
        source, work, [](std::uint64_t done, std::uint64_t total) { progress::update(done, total); },
        [] { progress::tick(); });
    read_copy(work, file_name);
    m_files.insert(file_name);
    ++m_databases;
}

void RulesDraft::read_copy(const fs::path& copy, const std::string& file_name) {
    // Opening the copy replays its WAL, or rolls its hot journal back, as the run's copy does.
    Cursor cursor(copy.string());
    std::map<std::string, std::string> types;
    for (const std::vector<std::string>& row :
         text_rows(cursor, "SELECT name, type FROM pragma_table_list WHERE schema = 'main'")) {
        types[row[0]] = row[1];
    }
    for (const std::vector<std::string>& row :
         text_rows(cursor, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
        const std::string& name = row[0];
        const std::string& type = types[name];
        // A shadow table's rows are its virtual table's, which has an entry of its own.
        if (!internal_table(name) && TablesFactory::find(name) == nullptr && type != "shadow") {
            progress::begin_step(name, progress::Unit::Rows);
            read_table(cursor, table(name), type == "virtual", file_name);
        }
    }
}

std::optional<std::vector<std::size_t>> RulesDraft::read_columns(Cursor& cursor, Table& table) {
    std::vector<std::size_t> readable;
    try {
        for (const std::vector<std::string>& row :
             text_rows(cursor, "SELECT name, type, hidden FROM pragma_table_xinfo(?1, 'main')", table.name)) {
            if (!utf8::is_valid(row[0]) && std::none_of(table.columns.begin(), table.columns.end(),
                                                        [&](const Column& known) { return known.name == row[0]; })) {
                warn_unnameable("column", row[0]);
            }
            Column& column = table.column(row[0]);
            if (column.declared_type.empty()) {
                column.declared_type = row[1];
            }
            column.hidden = std::stoll(row[2]);
            if (column.hidden == 0) {
                readable.push_back(static_cast<std::size_t>(&column - table.columns.data()));
            }
        }
    } catch (const DatabaseError&) {
        // A virtual table of a module this build lacks ("no such module").
        return std::nullopt;
    }
    return readable;
}

void RulesDraft::read_table(Cursor& cursor, Table& table, bool is_virtual, const std::string& file_name) {
    table.files.insert(file_name);
    table.is_virtual = table.is_virtual || is_virtual;
    const std::optional<std::vector<std::size_t>> readable = read_columns(cursor, table);
    std::string sql;
    for (std::size_t index : readable.value_or(std::vector<std::size_t>{})) {
        sql += (sql.empty() ? "SELECT " : ", ") + quote_identifier(table.columns[index].name);
    }
    sql = (sql.empty() ? "SELECT 1" : sql) + " FROM " + quote_identifier(table.name);
    std::optional<Statement> rows;
    try {
        if (readable) {
            rows.emplace(cursor.handle(), sql);
        }
    } catch (const DatabaseError&) {
        rows.reset();
    }
    if (!rows) {
        table.unreadable = true;
        return;
    }
    ScanGuard guard(cursor.handle(), table.name);
    while (rows->step()) {
        guard.row();
        ++table.rows;
        progress::row_done();
        for (std::size_t i = 0; i < readable->size(); ++i) {
            add_cell(table.columns[(*readable)[i]].values, rows->handle(), static_cast<int>(i));
        }
    }
}

std::size_t RulesDraft::tables_named() const {
    return static_cast<std::size_t>(std::count_if(m_tables.begin(), m_tables.end(), [](const Table& table) {
        return table.holds_rows() && utf8::is_valid(table.name);
    }));
}

void RulesDraft::write_table(std::string& out, const Table& table) const {
    std::string about = count_text(table.rows) + (table.rows == 1 ? " row" : " rows");
    if (table.is_virtual) {
        about += "; a virtual table, with the rows of its shadow tables";
    }
    if (table.unreadable) {
        out += key_line(2, table.name) +
               " {}  # a virtual table of a module this build lacks: its columns could not be read\n";
        return;
    }
    out += key_line(2, table.name) + "  # " + about + "\n";
    if (table.files != m_files) {
        const bool column_named_files = std::any_of(table.columns.begin(), table.columns.end(),
                                                    [](const Column& column) { return column.name == "files"; });
        if (column_named_files) {
            out +=
                "    # only in " + file_list(table.files) + ": a column named files takes the place of the files key\n";
        } else {
            out += "    files: [" + file_list(table.files) + "]\n";
        }
    }
    for (const Column& column : table.columns) {
        if (!utf8::is_valid(column.name)) {
            out += "    # a column whose name is not UTF-8 text is left out: a rules file cannot hold its name\n";
            continue;
        }
        const std::string type = column.declared_type.empty() ? "no declared type" : comment_text(column.declared_type);
        if (column.hidden != 0) {
            out += key_line(4, column.name) + " keep  # " + type + "; " +
                   (column.hidden == 1 ? "hidden by the virtual table" : "generated by SQLite from other columns") +
                   "\n";
            continue;
        }
        const Suggestion suggestion = suggest(column.name, column.values);
        const std::string comment =
            "  # " + type + "; " + values_text(column.values.counts().values) + "; " + suggestion.reason + "\n";
        if (suggestion.members.empty()) {
            out += key_line(4, column.name) + " " + std::string(kind_name(suggestion.kind)) + comment;
            continue;
        }
        out += key_line(4, column.name) + comment + "      json:\n";
        for (const MemberSuggestion& member : suggestion.members) {
            out += key_line(8, member.pointer) + " " + std::string(kind_name(member.kind)) + "  # " +
                   values_text(member.values) + "; " + member.reason + "\n";
        }
    }
}

std::string RulesDraft::text() const {
    std::string out = "# A first draft of a rules file (--rules FILE), made by " + escaped(m_made_by) +
                      " with --write-rules\n# from " + count_text(m_databases) +
                      (m_databases == 1 ? " database" : " databases") +
                      ". Each kind is a guess from the name of the column and the shapes of its\n"
                      "# values: a person must check every line before the file is used. The comments give the\n"
                      "# declared types and counts, never a value of the databases; keep leaves a column as it is.\n"
                      "version: 1\n";
    if (tables_named() == 0) {
        out += "# No table without a built-in rule holds rows.\ntables: {}\n";
    } else {
        out += "tables:\n";
    }
    for (const Table& table : m_tables) {
        if (!table.holds_rows()) {
            continue;
        }
        if (!utf8::is_valid(table.name)) {
            out += "  # a table whose name is not UTF-8 text is left out: a rules file cannot hold its name\n";
            continue;
        }
        write_table(out, table);
    }
    return out;
}

std::optional<std::string> draft_destination_problem(const std::string& destination) {
    if (destination == "-") {
        return std::nullopt;
    }
    const fs::path path = platform::utf8_path(destination);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(platform::long_form(path), error);
    if (!error && fs::exists(status)) {
        return "'" + destination + "' exists: --write-rules never replaces a file";
    }
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!platform::is_directory(folder)) {
        return "the folder of '" + destination + "' does not exist";
    }
    return std::nullopt;
}

void write_draft(const RulesDraft& draft, const std::string& destination) {
    const std::string text = draft.text();
    const std::string tables = count_text(draft.tables_named()) + (draft.tables_named() == 1 ? " table" : " tables");
    if (destination == "-") {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.flush();
        if (!std::cout) {
            throw FileSystemError("cannot write the draft of a rules file to standard output");
        }
        log::SANITIZER.info("Draft of a rules file written to standard output (" + tables +
                            "): check every line before you use it with --rules");
        return;
    }
    const fs::path path = platform::utf8_path(destination);
    with_context("while writing '" + destination + "'", [&] {
        platform::write_file_atomically(path, text, platform::FileAccess::Default, platform::Existing::Refuse);
    });
    log::SANITIZER.info("Draft of a rules file written to '" + destination + "' (" + tables +
                        "): check every line before you use it with --rules");
}

}  // namespace sanitize::user_rules
