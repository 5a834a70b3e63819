/*
 * Runs SQL against the database and turns SQLite's values into cell values and back. A Cursor owns
 * the connection and a cache of Statements keyed by their text; a Statement is run, stepped, read
 * column by column or as an Entry, then reset. ColumnReader goes round statements and reads single
 * cells through a blob handle that it moves from row to row. Failures of SQLite and text that is
 * not valid UTF-8 surface as exceptions. Cached statements are shared state, so they are reset
 * before a transaction ends and destroyed before the connection.
 */
#include "packages/database/sqlite.hpp"

#include <utility>

#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace sanitize {

void configure_sqlite() noexcept {
    // SQLITE_MISUSE once the library is initialised: the setting then stays as it is.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

// The name a"b becomes "a""b", which SQLite reads back as the one identifier a"b.
std::string quote_identifier(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    for (char c : name) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

namespace {
// The message names the column only, never the bytes that failed.
DatabaseError undecodable(std::string_view column) {
    return DatabaseError("could not decode to UTF-8 column '" + std::string(column) + "'");
}
}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : m_db(db), m_stmt(prepare_statement(db, sql)) {}

// The result of sqlite3_reset is dropped because it only repeats the error of the last step.
// Clearing the bindings makes a parameter that the next run leaves unbound null, and lets go of
// borrowed pointers.
void Statement::reset() noexcept {
    sqlite3_reset(m_stmt.get());
    sqlite3_clear_bindings(m_stmt.get());
}

// `index` counts from 1, as SQLite's parameters do. The case numbers are the positions of the
// alternatives in CellValue (null, integer, double, text, then blob), so a change of their order
// must be made here too.
void Statement::bind(int index, const CellValue& value, Binding binding) {
    sqlite3_stmt* s = m_stmt.get();
    sqlite3_destructor_type keep = binding == Binding::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
    int rc = SQLITE_OK;
    switch (value.index()) {
        case 0:
            rc = sqlite3_bind_null(s, index);
            break;
        case 1:
            rc = sqlite3_bind_int64(s, index, std::get<std::int64_t>(value));
            break;
        case 2:
            rc = sqlite3_bind_double(s, index, std::get<double>(value));
            break;
        case 3: {
            const auto& text = std::get<std::string>(value);
            rc = sqlite3_bind_text64(s, index, text.data(), text.size(), keep, SQLITE_UTF8);
            break;
        }
        default: {
            const auto& bytes = std::get<Blob>(value).bytes;
            // A zero-length blob stays a blob, not a null.
            rc = bytes.empty() ? sqlite3_bind_zeroblob(s, index, 0)
                               : sqlite3_bind_blob64(s, index, bytes.data(), bytes.size(), keep);
            break;
        }
    }
    check(m_db, rc);
}

// Only prepares the run: nothing executes until the caller steps. The first parameter, at i = 0,
// goes to SQLite's parameter 1.
void Statement::run(const std::vector<CellValue>& parameters) {
    reset();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        bind(static_cast<int>(i + 1), parameters[i]);
    }
}

bool Statement::step() {
    return sanitize::step(m_db, m_stmt.get());
}

int Statement::column_count() const {
    return sqlite3_column_count(m_stmt.get());
}

// The names are read once and then shared, so a scan of many rows does not build them again for
// each entry.
const Columns& Statement::columns() {
    if (!m_columns) {
        auto names = std::make_shared<std::vector<std::string>>();
        int count = column_count();
        names->reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(m_stmt.get(), i);
            names->emplace_back(name ? name : "");
        }
        m_columns = std::move(names);
    }
    return m_columns;
}

// Follows the type of the stored value, not the declared type of the column, so one column may
// give different alternatives from row to row.
CellValue Statement::column(int index) const {
    sqlite3_stmt* s = m_stmt.get();
    switch (sqlite3_column_type(s, index)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(s, index);
        case SQLITE_FLOAT:
            return sqlite3_column_double(s, index);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
            // The byte count is asked for after sqlite3_column_text, which may convert the text
            // and so change its length. Passing the length keeps text with embedded zero bytes
            // whole.
            std::string value(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
            if (!utf8::is_valid(value)) {
                const char* name = sqlite3_column_name(s, index);
                throw undecodable(name ? name : "");
            }
            return value;
        }
        case SQLITE_BLOB: {
            // For an empty blob SQLite gives a null pointer and size 0, which makes an empty range
            // and so an empty Blob, distinct from null.
            const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(s, index));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, index));
            return Blob{std::vector<unsigned char>(data, data + size)};
        }
        default:
            return std::monostate{};
    }
}

Entry Statement::entry() {
    const Columns& names = columns();
    std::vector<CellValue> values;
    values.reserve(names->size());
    for (int i = 0; i < static_cast<int>(names->size()); ++i) {
        values.push_back(column(i));
    }
    return Entry(names, std::move(values));
}

ColumnReader::ColumnReader(sqlite3* db, std::string table, std::string column)
    : m_db(db), m_table(std::move(table)), m_column(std::move(column)) {}

bool ColumnReader::reads_text_of(sqlite3* db) {
    StatementHandle encoding = try_prepare(db, "PRAGMA encoding");
    if (!encoding || !step(db, encoding.get())) {
        return false;
    }
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0));
    return name != nullptr && std::string_view(name) == "UTF-8";
}

CellValue ColumnReader::read(std::int64_t rowid, bool text) {
    // The handle moves to the next row; one that an update of its row ended is opened anew.
    if (!m_blob || sqlite3_blob_reopen(m_blob.get(), rowid) != SQLITE_OK) {
        // The old handle is dropped before the new one is opened. If the open fails, m_blob stays
        // empty and the next read starts with a fresh open.
        m_blob.reset();
        sqlite3_blob* blob = nullptr;
        const int rc = sqlite3_blob_open(m_db, "main", m_table.c_str(), m_column.c_str(), rowid, 0, &blob);
        BlobHandle opened(blob);
        check(m_db, rc);
        m_blob = std::move(opened);
    }
    const int size = sqlite3_blob_bytes(m_blob.get());
    // SQLite reads no value past the bound when it makes a row; nor does this.
    if (size > sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, -1)) {
        throw DatabaseError(too_big_message("string or blob too big", SQLITE_TOOBIG));
    }
    const auto bytes = static_cast<std::size_t>(size);
    if (text) {
        std::string value(bytes, '\0');
        check(m_db, sqlite3_blob_read(m_blob.get(), value.data(), size, 0));
        if (!utf8::is_valid(value)) {
            throw undecodable(m_column);
        }
        return value;
    }
    Blob blob{std::vector<unsigned char>(bytes)};
    check(m_db, sqlite3_blob_read(m_blob.get(), blob.bytes.data(), size, 0));
    return blob;
}

Cursor::Cursor(const std::string& path)
    // The copy exists already; it is never created here. Only the thread that opened a
    // connection uses it (values made on worker threads never touch SQLite), so the
    // connection's own lock around every call is left out.
    : m_db(open_connection(platform::sqlite_file_name(platform::utf8_path(path)),
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)) {
    // The audit's readers open the committed copy while this connection still reads it. With
    // Windows' mandatory locks two connections taking their shared locks at the same moment
    // can meet on one lock byte: that moment is waited out instead of ending the run.
    sqlite3_busy_timeout(m_db.get(), 10000);
}

// The same text gives the same Statement, so two loops that overlap must not use identical SQL:
// the second run would reset the first. The map holds pointers, so a returned reference stays good
// while the cache grows, until close().
Statement& Cursor::prepare(const std::string& sql) {
    auto found = m_statements.find(sql);
    if (found != m_statements.end()) {
        return *found->second;
    }
    auto statement = std::make_unique<Statement>(m_db.get(), sql);
    return *m_statements.emplace(sql, std::move(statement)).first->second;
}

// Stepping to the end matters even though rows are ignored, since a statement may do its work over
// several steps.
void Cursor::execute(const std::string& sql, const std::vector<CellValue>& parameters) {
    Statement& statement = prepare(sql);
    statement.run(parameters);
    while (statement.step()) {
    }
    statement.reset();
}

bool Cursor::in_transaction() const {
    return sanitize::in_transaction(m_db.get());
}

// May be called before every change: once a transaction is open it does nothing.
void Cursor::begin_if_needed() {
    if (!in_transaction()) {
        begin_transaction(m_db.get());
    }
}

void Cursor::reset_all() noexcept {
    for (auto& [sql, statement] : m_statements) {
        statement->reset();
    }
}

// Without an open transaction this still resets the statements and commits nothing.
void Cursor::commit() {
    reset_all();
    if (in_transaction()) {
        commit_transaction(m_db.get());
    }
}

void Cursor::rollback() noexcept {
    reset_all();
    rollback_transaction(m_db.get());
}

// Statements go first because they belong to the connection, which SQLite cannot fully close while
// one is left. References from prepare() end here.
void Cursor::close() noexcept {
    m_statements.clear();
    m_db.reset();
}

}  // namespace sanitize
