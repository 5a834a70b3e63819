#include "packages/database/sqlite_handles.hpp"

#include <cstdint>
#include <utility>

#include "constants.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"

namespace sanitize {

namespace {

// Errors of the file beneath the database rather than of a statement: the system's reason
// and the file's name belong in their message.
bool file_error(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
}

// "<SQLite's message> (SQLite error <code>[: <the system's reason>])". SQLite says "database
// or disk is full" for a page limit and for the disk alike; the tool sets no page limit, so
// it is the disk, which goes first. (SQLite keeps no system error for a short write.)
std::string sqlite_error_text(sqlite3* db, int rc) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string text = message + " (SQLite error " + std::to_string(code);
    bool full = (code & 0xff) == SQLITE_FULL;
    if (db != nullptr && file_error(code)) {
        if (const int system_error = sqlite3_system_errno(db); system_error != 0) {
            std::string reason = platform::system_error_reason(system_error);
            constexpr std::string_view FULL = "the disk is full (";
            if (reason.starts_with(FULL) && reason.ends_with(")")) {
                full = true;
                reason = reason.substr(FULL.size(), reason.size() - FULL.size() - 1);
            }
            text += ": " + reason;
        }
    }
    text += ")";
    return full ? "the disk is full: " + text : text;
}

using Limits = constants::SqliteLimits;

// The count of the step under way on this thread. A connection is used by one thread only,
// and a step runs on the thread that called it, so a count per thread is the step's own.
struct StepCount {
    std::int64_t checks = 0;
    bool spent = false;
    bool unbounded = false;
    const std::function<void()>* report = nullptr;
};
thread_local StepCount t_steps;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

constexpr std::int64_t MAX_CHECKS_PER_STEP = Limits::MAX_STEPS_PER_ROW / Limits::STEPS_PER_CHECK;

// SQLite calls it every STEPS_PER_CHECK steps of a statement; a value other than 0 ends the
// statement with SQLITE_INTERRUPT.
int count_steps(void* /*context*/) {
    StepCount& count = t_steps;
    if (count.report != nullptr && *count.report) {
        (*count.report)();
    }
    if (count.unbounded || ++count.checks <= MAX_CHECKS_PER_STEP) {
        return 0;
    }
    count.spent = true;
    return 1;
}

void set_flag(sqlite3* db, int option, int value) {
    int now = -1;
    check(db, sqlite3_db_config(db, option, value, &now));
    if (now != value) {
        throw DatabaseError("SQLite did not take setting " + std::to_string(option) + " of a connection");
    }
}

}  // namespace

void harden_connection(sqlite3* db) {
    static constexpr std::pair<int, int> FLAGS[] = {
        // A function of the schema (a view, a trigger, a generated column, an index) must be
        // one that SQLite marks harmless; a function of the tool's own statements may be any.
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        // No writable_schema, no journal_mode OFF, no writes to sqlite_dbpage or to the shadow
        // tables of a virtual table: nothing of the SQL can corrupt the file.
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        // The copy's own triggers must not fire on the tool's writes: an audit trigger would
        // carry the originals into another table, a cascade would change other rows.
        {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
        {SQLITE_DBCONFIG_ENABLE_FKEY, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    for (const auto& [option, value] : FLAGS) {
        set_flag(db, option, value);
    }
    check(db, sqlite3_enable_load_extension(db, 0));
    static constexpr std::pair<int, int> LIMITS[] = {
        {SQLITE_LIMIT_LENGTH, Limits::LENGTH},
        {SQLITE_LIMIT_SQL_LENGTH, Limits::SQL_LENGTH},
        {SQLITE_LIMIT_EXPR_DEPTH, Limits::EXPR_DEPTH},
        {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, Limits::LIKE_PATTERN_LENGTH},
        {SQLITE_LIMIT_FUNCTION_ARG, Limits::FUNCTION_ARG},
        {SQLITE_LIMIT_ATTACHED, Limits::ATTACHED},
    };
    for (const auto& [limit, value] : LIMITS) {
        sqlite3_limit(db, limit, value);
    }
    sqlite3_progress_handler(db, Limits::STEPS_PER_CHECK, &count_steps, nullptr);
}

int step_statement(sqlite3_stmt* statement) noexcept {
    t_steps.checks = 0;
    t_steps.spent = false;
    return sqlite3_step(statement);
}

bool step_budget_spent() noexcept {
    return t_steps.spent;
}

std::string step_budget_message() {
    return "a statement did more than " + std::to_string(Limits::MAX_STEPS_PER_ROW) +
           " steps of SQLite's virtual machine for one row (a limit of the tool against hostile schemas)";
}

UnboundedSteps::UnboundedSteps(sqlite3* db, const std::function<void()>* report) : m_db(db) {
    t_steps.unbounded = true;
    t_steps.report = report;
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 1);
}

UnboundedSteps::~UnboundedSteps() {
    sqlite3_limit(m_db, SQLITE_LIMIT_ATTACHED, Limits::ATTACHED);
    t_steps.unbounded = false;
    t_steps.report = nullptr;
}

void throw_sqlite_error(sqlite3* db, int rc) {
    std::string text = sqlite_error_text(db, rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    if (db != nullptr && file_error(code)) {
        const char* file = sqlite3_db_filename(db, "main");
        if (file != nullptr && file[0] != '\0') {
            text += " in '" + std::string(file) + "'";
        }
    }
    throw DatabaseError(text);
}

Connection open_connection(const std::string& name, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, platform::sqlite_vfs());
    // Owned before anything is checked: a connection that failed to open is closed too.
    Connection db(raw);
    if (rc != SQLITE_OK) {
        throw DatabaseError("cannot open '" + name + "': " + sqlite_error_text(db.get(), rc));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    harden_connection(db.get());
    return db;
}

StatementHandle prepare_statement(sqlite3* db, std::string_view sql, int& rc) noexcept {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Null when it failed.
    return StatementHandle(raw);
}

StatementHandle prepare_statement(sqlite3* db, std::string_view sql) {
    int rc = SQLITE_OK;
    StatementHandle statement = prepare_statement(db, sql, rc);
    check(db, rc);
    return statement;
}

StatementHandle try_prepare(sqlite3* db, std::string_view sql) noexcept {
    int rc = SQLITE_OK;
    return prepare_statement(db, sql, rc);
}

std::string too_big_message(std::string_view sqlite_message, int code) {
    return std::string(sqlite_message) + ": a value or row of more than " + std::to_string(Limits::LENGTH) +
           " bytes (a limit of the tool against hostile schemas) (SQLite error " + std::to_string(code) + ")";
}

bool step(sqlite3* db, sqlite3_stmt* statement) {
    const int rc = step_statement(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    if (step_budget_spent()) {
        throw DatabaseError(step_budget_message());
    }
    if ((rc & 0xff) == SQLITE_TOOBIG) {
        throw DatabaseError(too_big_message(sqlite3_errmsg(db), sqlite3_extended_errcode(db)));
    }
    // With prepare_v2 the step's code is the error itself.
    throw_sqlite_error(db, rc);
}

void execute(sqlite3* db, std::string_view sql) {
    StatementHandle statement = prepare_statement(db, sql);
    while (step(db, statement.get())) {
    }
}

namespace {
// sqlite3_exec of a statement of the tool's own, with the count of steps begun anew.
int exec_statement(sqlite3* db, const char* sql) noexcept {
    t_steps.checks = 0;
    t_steps.spent = false;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}
// Every page once, each b-tree's structure and key order, and every index against its table:
// an update finds its row through an index, and a copy takes the indexes as they are.
constexpr std::string_view STRUCTURE_CHECK = "PRAGMA integrity_check(1)";
// The line that heads the complaints about one attached database.
constexpr std::string_view DATABASE_HEADING = "*** ";
}  // namespace

std::optional<std::string> first_damage(sqlite3* db) {
    try {
        // The copy's CHECK constraints are no structure of the file, and the tool's writes
        // do not evaluate them: the check does not either.
        execute(db, "PRAGMA ignore_check_constraints = ON");
        // One step that reads every page: its work grows with the file, which bounds it.
        const UnboundedSteps whole_file(db);
        StatementHandle statement = prepare_statement(db, STRUCTURE_CHECK);
        while (step(db, statement.get())) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
            std::string_view complaint = text != nullptr ? text : "";
            if (complaint == "ok") {
                return std::nullopt;
            }
            // The heading of a database's complaints may share a row with the first of them,
            // on a line of its own. A name in a complaint may hold a line break: only the
            // heading's is taken off.
            if (complaint.starts_with(DATABASE_HEADING)) {
                const std::size_t end = complaint.find('\n');
                complaint.remove_prefix(end == std::string_view::npos ? complaint.size() : end + 1);
            }
            if (!complaint.empty()) {
                return std::string(complaint);
            }
        }
    } catch (const DatabaseError& error) {
        if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_CORRUPT) {
            return std::string(error.what());
        }
        throw;
    }
    return std::nullopt;
}

void begin_transaction(sqlite3* db, TransactionKind kind) {
    const char* sql = kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
    check(db, exec_statement(db, sql));
}

void commit_transaction(sqlite3* db) {
    check(db, exec_statement(db, "COMMIT"));
}

void rollback_transaction(sqlite3* db) noexcept {
    if (in_transaction(db)) {
        exec_statement(db, "ROLLBACK");
    }
}

bool in_transaction(sqlite3* db) noexcept {
    return db != nullptr && sqlite3_get_autocommit(db) == 0;
}

Transaction::Transaction(sqlite3* db, TransactionKind kind) : m_db(db) {
    begin_transaction(db, kind);
}

Transaction::~Transaction() {
    if (!m_committed) {
        rollback_transaction(m_db);
    }
}

void Transaction::commit() {
    commit_transaction(m_db);
    m_committed = true;
}

}  // namespace sanitize
