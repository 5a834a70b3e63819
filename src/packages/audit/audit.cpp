#include "packages/audit/audit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "packages/audit/detectors.hpp"
#include "packages/database/table.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace sanitize::audit {
namespace {

constexpr log::Logger AUDIT{"Audit"};

// Row ids shown per warning; the count covers all of them.
constexpr std::size_t SHOWN_ROW_IDS = 10;

// ---------------------------------------------------------------- JSON-escaped forms

// The next character of a UTF-8 text as a code point; a byte that does not begin a valid
// sequence stands for itself (and is marked so by a negative value).
long next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char first = byte(i);
    std::size_t length = first < 0x80           ? 1
                         : (first >> 5) == 0x6  ? 2
                         : (first >> 4) == 0xE  ? 3
                         : (first >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return -static_cast<long>(first) - 1;
    }
    long code = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return -static_cast<long>(first) - 1;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return code;
}

struct EscapeStyle {
    bool escape_non_ascii;
    bool upper_hex;
    bool escape_slash;
};

void append_u_escape(std::string& out, unsigned unit, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += digits[(unit >> shift) & 0xF];
    }
}

std::string escaped(std::string_view text, const EscapeStyle& style) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const long code = next_code_point(text, i);
        if (code < 0 || (code >= 0x80 && !style.escape_non_ascii)) {
            out.append(text, at, i - at);
            continue;
        }
        switch (code) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '/':
                out += style.escape_slash ? "\\/" : "/";
                continue;
            default:
                break;
        }
        if (code < 0x20) {
            append_u_escape(out, static_cast<unsigned>(code), style.upper_hex);
        } else if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(code), style.upper_hex);
        } else {
            const unsigned long v = static_cast<unsigned long>(code) - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)), style.upper_hex);
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)), style.upper_hex);
        }
    }
    return out;
}

bool needs_escaping(std::string_view text) {
    // Every replaced value passes here, most of them plain ASCII: one table lookup per byte.
    static constexpr auto ESCAPED = [] {
        std::array<bool, 256> escaped{};
        for (int b = 0; b < 256; ++b) {
            escaped[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '/';
        }
        return escaped;
    }();
    return std::any_of(text.begin(), text.end(), [](char c) { return ESCAPED[static_cast<unsigned char>(c)]; });
}

// ---------------------------------------------------------------- UTF-16 in blobs

// The text that a blob's bytes spell as UTF-16 in one byte order, starting at `offset`;
// units that are no characters become a byte no UTF-8 text holds.
void decode_utf16(std::string_view bytes, std::size_t offset, bool big_endian, std::string& out) {
    out.clear();
    auto unit_at = [&](std::size_t at) -> unsigned {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return big_endian ? (a << 8) | b : (b << 8) | a;
    };
    for (std::size_t at = offset; at + 1 < bytes.size(); at += 2) {
        unsigned long code = unit_at(at);
        if (code >= 0xD800 && code <= 0xDBFF && at + 3 < bytes.size()) {
            const unsigned low = unit_at(at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            out += '\xFF';
        } else {
            utf8::append(out, static_cast<char32_t>(code));
        }
    }
}

// ---------------------------------------------------------------- the scan

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

StatementPtr prepare(sqlite3* db, const std::string& sql, bool must) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    StatementPtr statement(raw);
    if (rc != SQLITE_OK) {
        if (must) {
            throw_sqlite_error(db, rc);
        }
        return nullptr;
    }
    return statement;
}

bool step(sqlite3* db, sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw_sqlite_error(db, rc);
}

std::string describe(Finding kind, std::size_t rows) {
    const bool one = rows == 1;
    switch (kind) {
        case Finding::ReplacedValue:
            return one ? "1 row still holds a value that a rule replaced"
                       : std::to_string(rows) + " rows still hold a value that a rule replaced";
        case Finding::Email:
            return (one ? "1 row holds" : std::to_string(rows) + " rows hold") +
                   std::string(" an e-mail address that no rule replaced");
        case Finding::PrivateKey:
            return (one ? "1 row holds" : std::to_string(rows) + " rows hold") + std::string(" a private key");
        case Finding::UrlWithPassword:
            return (one ? "1 row holds" : std::to_string(rows) + " rows hold") +
                   std::string(" a URL with a user name and password");
    }
    return {};
}

bool is_delimiter(char c) {
    switch (c) {
        case '"':
        case '\'':
        case ';':
        case ',':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '[':
        case ']':
        case '{':
        case '}':
        case '\\':
            return true;
        default:
            return false;
    }
}

// Whether a statement begins with the given words, in any letter case.
bool starts_with_words(std::string_view statement, std::string_view words) {
    return statement.size() >= words.size() &&
           std::equal(words.begin(), words.end(), statement.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
}

struct Group {
    std::size_t rows = 0;
    std::vector<std::int64_t> ids;
};

struct TableInfo {
    std::string name;
    std::vector<std::string> columns;
    bool by_position = false;  // no rowid: rows are numbered from 1 in scan order
};

// One piece of the search: a whole table, or the rows of one range of its row ids. The
// pieces of a table follow each other in row order.
struct Unit {
    std::size_t table = 0;
    std::string sql;
    bool ranged = false;
    std::int64_t first_id = 0;
    std::int64_t last_id = 0;
};

// What the search of one piece found, by column and kind; the row ids in row order.
struct UnitResult {
    bool has_rows = false;
    std::map<std::pair<std::size_t, Finding>, Group> groups;
    std::exception_ptr error;
};

// The sets the search reads; sealed, and never changed while it runs.
struct Searched {
    const PatternSet& originals;
    const PatternSet& written;
    const PatternSet& generated;
};

// A table's pieces: no more than this many, however sparse its row ids are.
constexpr std::uint64_t MAX_UNITS_PER_TABLE = 1024;

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;

// A connection of the search's own on the finished copy. It only reads, and only the thread
// it is handed to uses it, so SQLite's own lock around every call is left out.
ConnectionPtr open_for_reading(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    ConnectionPtr db(raw);
    if (rc != SQLITE_OK) {
        throw_sqlite_error(raw, rc);
    }
    sqlite3_extended_result_codes(raw, 1);
    // The tool's own connection may still be closing a WAL copy, which checkpoints it under an
    // exclusive lock for a moment: a reader waits for that instead of failing.
    sqlite3_busy_timeout(raw, 10000);
    return db;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Reads a table's columns and splits it into pieces of about `rows_per_unit` rows by ranges
// of row ids, so that the threads share a large table. A table without row ids, or whose
// columns take every name of the row id, is one piece.
void plan_table(sqlite3* db, std::size_t t, TableInfo& table, std::size_t rows_per_unit, std::vector<Unit>& units) {
    const std::string name = quote_identifier(table.name);
    StatementPtr rows = prepare(db, "SELECT rowid, * FROM " + name, false);
    if (!rows) {
        table.by_position = true;
        rows = prepare(db, "SELECT * FROM " + name, true);
    }
    const int first = table.by_position ? 0 : 1;
    const int count = sqlite3_column_count(rows.get());
    for (int c = first; c < count; ++c) {
        const char* column = sqlite3_column_name(rows.get(), c);
        table.columns.emplace_back(column == nullptr ? "" : column);
    }
    const std::string whole = table.by_position ? "SELECT * FROM " + name : "SELECT rowid, * FROM " + name;

    const char* id_name = nullptr;
    if (!table.by_position) {
        for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
            if (std::none_of(table.columns.begin(), table.columns.end(),
                             [&](const std::string& column) { return same_name(column, candidate); })) {
                id_name = candidate;
                break;
            }
        }
    }
    if (id_name != nullptr) {
        // A table without row ids whose column is named "rowid" has none of the other names.
        StatementPtr bounds =
            prepare(db, std::string("SELECT min(") + id_name + "), max(" + id_name + ") FROM " + name, false);
        if (bounds && step(db, bounds.get()) && sqlite3_column_type(bounds.get(), 0) == SQLITE_INTEGER) {
            const std::int64_t low = sqlite3_column_int64(bounds.get(), 0);
            const std::int64_t high = sqlite3_column_int64(bounds.get(), 1);
            // Unsigned, so that the widest span of row ids fits.
            const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
            const std::uint64_t slices =
                std::min<std::uint64_t>(span / std::max<std::size_t>(rows_per_unit, 1) + 1, MAX_UNITS_PER_TABLE);
            if (slices > 1) {
                const std::string sql = "SELECT rowid, * FROM " + name + " WHERE " + id_name + " BETWEEN ?1 AND ?2 " +
                                        "ORDER BY " + id_name;
                const std::uint64_t width = span / slices + 1;
                for (std::uint64_t i = 0; i < slices && i * width <= span; ++i) {
                    const std::uint64_t from = i * width;
                    const std::uint64_t to = std::min(from + (width - 1), span);
                    units.push_back(Unit{t, sql, true,
                                         static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + from),
                                         static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + to)});
                }
                return;
            }
        }
    }
    units.push_back(Unit{t, whole, false, 0, 0});
}

// Rows between two additions to the shared count of rows searched.
constexpr std::int64_t ROWS_PER_COUNT = 256;

// Searches the rows of one piece on the given connection. `decoded` is the caller's buffer.
// `searched` counts the rows for the display; `tick`, when given, is called now and then.
void search_unit(const Searched& sets, sqlite3* db, const TableInfo& table, const Unit& unit, UnitResult& result,
                 std::string& decoded, std::atomic<std::uint64_t>& searched, const std::function<void()>* tick) {
    StatementPtr rows = prepare(db, unit.sql, true);
    if (unit.ranged) {
        check(db, sqlite3_bind_int64(rows.get(), 1, unit.first_id));
        check(db, sqlite3_bind_int64(rows.get(), 2, unit.last_id));
    }
    const int first = table.by_position ? 0 : 1;
    const int count = sqlite3_column_count(rows.get());
    std::int64_t position = 0;
    while (step(db, rows.get())) {
        result.has_rows = true;
        ++position;
        if (position % ROWS_PER_COUNT == 0) {
            searched.fetch_add(ROWS_PER_COUNT, std::memory_order_relaxed);
            if (tick != nullptr) {
                (*tick)();
            }
        }
        const std::int64_t id = table.by_position ? position : sqlite3_column_int64(rows.get(), 0);
        for (int c = first; c < count; ++c) {
            const int type = sqlite3_column_type(rows.get(), c);
            if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
                continue;
            }
            bool found[4] = {false, false, false, false};
            auto search_replaced = [&](std::string_view text) {
                if (found[0]) {
                    return;
                }
                bool cell_is_written = false;
                bool cell_checked = false;
                sets.originals.find(text, [&](std::size_t at, std::size_t length) {
                    if (found[0]) {
                        return;
                    }
                    // A replaced value inside a value a rule wrote (a fake address that
                    // happens to begin with an original one) is no leak.
                    if (!cell_checked) {
                        cell_checked = true;
                        cell_is_written = sets.written.contains(text);
                    }
                    if (cell_is_written) {
                        return;
                    }
                    std::size_t left = at;
                    std::size_t right = at + length;
                    while (left > 0 && at - left < PatternSet::MAX_LENGTH && !is_delimiter(text[left - 1])) {
                        --left;
                    }
                    while (right < text.size() && right - at < PatternSet::MAX_LENGTH && !is_delimiter(text[right])) {
                        ++right;
                    }
                    if (sets.written.contains(text.substr(left, right - left))) {
                        return;
                    }
                    const std::size_t quote_left = text.rfind('"', at);
                    const std::size_t quote_right = text.find('"', at + length);
                    if (quote_left != std::string_view::npos && quote_right != std::string_view::npos &&
                        sets.written.contains(text.substr(quote_left + 1, quote_right - quote_left - 1))) {
                        return;
                    }
                    found[0] = true;
                });
            };
            const auto* data = static_cast<const char*>(
                type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(rows.get(), c))
                                    : sqlite3_column_blob(rows.get(), c));
            const std::string_view cell(data == nullptr ? "" : data,
                                        static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), c)));
            search_replaced(cell);
            if (type == SQLITE_BLOB) {
                for (bool big_endian : {false, true}) {
                    for (std::size_t offset : {0, 1}) {
                        decode_utf16(cell, offset, big_endian, decoded);
                        search_replaced(decoded);
                    }
                }
            } else if (may_hold_detectable(cell)) {
                detect(cell, [&](Finding kind, std::size_t at, std::size_t length) {
                    if (!sets.generated.contains(cell.substr(at, length))) {
                        found[static_cast<int>(kind)] = true;
                    }
                });
            }
            for (int k = 0; k < 4; ++k) {
                if (!found[k]) {
                    continue;
                }
                Group& group = result.groups[{static_cast<std::size_t>(c - first), static_cast<Finding>(k)}];
                ++group.rows;
                if (group.ids.size() < SHOWN_ROW_IDS) {
                    group.ids.push_back(id);
                }
            }
        }
    }
    searched.fetch_add(static_cast<std::uint64_t>(position % ROWS_PER_COUNT), std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------- public

std::vector<std::string> json_escaped_forms(std::string_view text) {
    std::vector<std::string> forms;
    if (!needs_escaping(text)) {
        return forms;
    }
    for (const EscapeStyle& style :
         {EscapeStyle{true, false, false}, EscapeStyle{true, true, false}, EscapeStyle{true, false, true},
          EscapeStyle{false, false, false}, EscapeStyle{false, false, true}}) {
        std::string form = escaped(text, style);
        if (form != text && std::find(forms.begin(), forms.end(), form) == forms.end()) {
            forms.push_back(std::move(form));
        }
    }
    return forms;
}

void clear_index_samples(Cursor& cursor) {
    sqlite3* db = cursor.handle();
    for (const char* name : {"sqlite_stat4", "sqlite_stat3"}) {
        StatementPtr exists = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", true);
        sqlite3_bind_text(exists.get(), 1, name, -1, SQLITE_STATIC);
        if (!step(db, exists.get())) {
            continue;
        }
        exists.reset();
        cursor.begin_if_needed();
        cursor.execute("DELETE FROM " + quote_identifier(name));
        const auto removed = sqlite3_changes64(db);
        if (removed > 0) {
            AUDIT.info("Removed " + std::to_string(removed) + " row(s) of '" + name +
                       "': SQLite's samples of indexed values hold copies of them");
        }
    }
}

LeakAudit::LeakAudit() : m_written(false), m_generated(false) {}

void LeakAudit::note_replaced(std::string_view original, std::string_view replacement) {
    // A value that stays what it was hides nothing (a fixed text written over itself).
    if (original == replacement) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (original.size() >= PatternSet::MIN_LENGTH) {
        m_originals.add(original);
        for (const std::string& form : json_escaped_forms(original)) {
            m_originals.add(form);
        }
    }
    if (replacement.size() >= PatternSet::MIN_LENGTH) {
        m_written.add(replacement);
        std::vector<std::string> forms = json_escaped_forms(replacement);
        for (const std::string& form : forms) {
            m_written.add(form);
        }
        if (may_hold_detectable(replacement)) {
            forms.emplace_back(replacement);
            for (const std::string& form : forms) {
                detect(form, [&](Finding, std::size_t at, std::size_t length) {
                    m_generated.add(std::string_view(form).substr(at, length));
                });
            }
        }
    }
}

// One search of a finished copy: its plan, its pieces' results, and the threads that help.
struct LeakAudit::Inspection {
    std::string path;
    InspectOptions options;
    // The catalogue and the pieces, once planned; a planning error instead.
    std::vector<TableInfo> tables;
    std::vector<Unit> units;
    std::vector<UnitResult> results;
    std::exception_ptr plan_error;
    bool planned = false;
    std::mutex plan_mutex;
    std::condition_variable plan_done;
    std::atomic<std::size_t> next_unit{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> helpers;
    // For the display: rows searched by every thread, rows in all (counted only when a
    // report is wanted), and the helpers that still search.
    bool count_rows = false;
    std::uint64_t rows_total = 0;
    std::atomic<std::uint64_t> rows_searched{0};
    std::atomic<unsigned> helpers_running{0};

    void join() noexcept {
        for (std::thread& helper : helpers) {
            helper.join();
        }
        helpers.clear();
    }
};

namespace {

// Every thread takes the next piece nobody has taken yet. After an error no new piece is
// begun; every piece before it has been taken by then and is finished, so the error of the
// first failing piece is the one raised, as when one thread searches alone.
void search_pieces(const Searched& sets, LeakAudit::Inspection& inspection, sqlite3* connection,
                   const std::function<void()>* tick = nullptr) noexcept {
    std::string decoded;
    while (!inspection.stop.load()) {
        const std::size_t u = inspection.next_unit.fetch_add(1);
        if (u >= inspection.units.size()) {
            return;
        }
        try {
            search_unit(sets, connection, inspection.tables[inspection.units[u].table], inspection.units[u],
                        inspection.results[u], decoded, inspection.rows_searched, tick);
        } catch (...) {
            inspection.results[u].error = std::current_exception();
            inspection.stop.store(true);
        }
    }
}

// Reads the catalogue on the given connection and splits the tables into pieces.
void plan(sqlite3* db, LeakAudit::Inspection& inspection) {
    {
        StatementPtr catalogue = prepare(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table'", true);
        while (step(db, catalogue.get())) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(catalogue.get(), 0));
            const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(catalogue.get(), 1));
            // A virtual table's rows live in its shadow tables, which are searched themselves.
            std::string_view statement = sql == nullptr ? "" : sql;
            if (name == nullptr || starts_with_words(statement, "CREATE VIRTUAL")) {
                continue;
            }
            inspection.tables.push_back(TableInfo{name, {}, false});
        }
    }
    for (std::size_t t = 0; t < inspection.tables.size(); ++t) {
        plan_table(db, t, inspection.tables[t], inspection.options.rows_per_unit, inspection.units);
        if (inspection.count_rows) {
            StatementPtr count = prepare(db, "SELECT count(*) FROM " + quote_identifier(inspection.tables[t].name), false);
            if (count && step(db, count.get())) {
                inspection.rows_total += static_cast<std::uint64_t>(sqlite3_column_int64(count.get(), 0));
            }
        }
    }
    inspection.results.resize(inspection.units.size());
}

}  // namespace

LeakAudit::~LeakAudit() {
    if (m_inspection) {
        m_inspection->stop.store(true);
        m_inspection->join();
    }
}

void LeakAudit::seal_sets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_originals.seal();
    m_written.seal();
    m_generated.seal();
}

void LeakAudit::begin(const std::string& path, const InspectOptions& options) {
    if (m_inspection) {
        throw Error("AuditError", "an inspection is already running");
    }
    m_inspection = std::make_unique<Inspection>();
    Inspection& inspection = *m_inspection;
    inspection.path = path;
    inspection.options = options;
    inspection.count_rows = static_cast<bool>(m_report);
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const unsigned threads = options.threads == 0 ? cores : options.threads;
    // The first helper seals the sets and plans the pieces while the caller goes on with
    // other work; the others wait for the plan. Without any helper, finish() does it all.
    for (unsigned i = 1; i < threads; ++i) {
        const bool planner = i == 1;
        inspection.helpers_running.fetch_add(1);
        try {
            inspection.helpers.emplace_back([this, &inspection, planner]() noexcept {
                struct Leaving {
                    std::atomic<unsigned>& running;
                    ~Leaving() { running.fetch_sub(1); }
                } leaving{inspection.helpers_running};
                ConnectionPtr connection;
                if (planner) {
                    try {
                        seal_sets();
                        connection = open_for_reading(inspection.path);
                        plan(connection.get(), inspection);
                    } catch (...) {
                        inspection.plan_error = std::current_exception();
                    }
                    {
                        std::lock_guard<std::mutex> lock(inspection.plan_mutex);
                        inspection.planned = true;
                    }
                    inspection.plan_done.notify_all();
                } else {
                    std::unique_lock<std::mutex> lock(inspection.plan_mutex);
                    inspection.plan_done.wait(lock, [&] { return inspection.planned; });
                }
                if (inspection.plan_error || inspection.units.empty()) {
                    return;
                }
                try {
                    if (!connection) {
                        connection = open_for_reading(inspection.path);
                    }
                } catch (...) {
                    return;  // fewer threads share the work
                }
                // The sets were sealed before the plan was published, and never change now.
                search_pieces(Searched{m_originals, m_written, m_generated}, inspection, connection.get());
            });
        } catch (const std::system_error&) {
            inspection.helpers_running.fetch_sub(1);
            break;  // fewer threads share the work
        }
    }
}

AuditResult LeakAudit::finish() {
    if (!m_inspection) {
        throw Error("AuditError", "no inspection is running");
    }
    std::unique_ptr<Inspection> running = std::move(m_inspection);
    Inspection& inspection = *running;
    // Every thread that started is joined, whatever happens here.
    struct Joiner {
        Inspection& inspection;
        ~Joiner() {
            inspection.stop.store(true);
            inspection.join();
        }
    } joiner{inspection};

    ConnectionPtr connection;
    if (inspection.helpers.empty()) {
        seal_sets();
        connection = open_for_reading(inspection.path);
        plan(connection.get(), inspection);
    } else {
        std::unique_lock<std::mutex> lock(inspection.plan_mutex);
        inspection.plan_done.wait(lock, [&] { return inspection.planned; });
    }
    if (inspection.plan_error) {
        std::rethrow_exception(inspection.plan_error);
    }
    if (!connection) {
        connection = open_for_reading(inspection.path);
    }
    std::function<void()> tick;
    if (m_report) {
        tick = [&] { m_report(inspection.rows_searched.load(std::memory_order_relaxed), inspection.rows_total); };
    }
    search_pieces(Searched{m_originals, m_written, m_generated}, inspection, connection.get(), tick ? &tick : nullptr);
    // Every piece has been taken; the helpers finish theirs.
    while (tick && inspection.helpers_running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tick();
    }
    for (std::thread& helper : inspection.helpers) {
        helper.join();
    }
    inspection.helpers.clear();
    if (tick) {
        tick();  // every row counted
    }
    const std::vector<TableInfo>& tables = inspection.tables;
    const std::vector<Unit>& units = inspection.units;
    const std::vector<UnitResult>& results = inspection.results;
    for (const UnitResult& result : results) {
        if (result.error) {
            std::rethrow_exception(result.error);
        }
    }

    // The pieces in order: their row ids follow each other as in one scan of each table.
    std::map<std::tuple<std::size_t, std::size_t, Finding>, Group> groups;
    std::vector<bool> has_rows(tables.size(), false);
    for (std::size_t u = 0; u < units.size(); ++u) {
        const std::size_t t = units[u].table;
        has_rows[t] = has_rows[t] || results[u].has_rows;
        for (const auto& [key, found] : results[u].groups) {
            Group& group = groups[{t, key.first, key.second}];
            group.rows += found.rows;
            for (std::size_t i = 0; i < found.ids.size() && group.ids.size() < SHOWN_ROW_IDS; ++i) {
                group.ids.push_back(found.ids[i]);
            }
        }
    }

    AuditResult result;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        if (has_rows[t] && tables[t].name != "sqlite_stat1" && TablesFactory::find(tables[t].name) == nullptr) {
            result.unregistered_with_rows.push_back(tables[t].name);
        }
    }
    for (const auto& [key, group] : groups) {
        const auto& [t, c, kind] = key;
        const TableInfo& table = tables[t];
        std::string message =
            "Table '" + table.name + "', column '" + table.columns[c] + "': " + describe(kind, group.rows);
        message += table.by_position ? " (rows " : " (row ids ";
        for (std::size_t i = 0; i < group.ids.size(); ++i) {
            message += (i == 0 ? "" : ", ") + std::to_string(group.ids[i]);
        }
        if (group.rows > group.ids.size()) {
            message += ", and " + std::to_string(group.rows - group.ids.size()) + " more";
        }
        message += ")";
        AUDIT.warning(message);
        result.warnings.push_back(std::move(message));
        ++result.findings;
    }
    return result;
}

AuditResult LeakAudit::inspect(const std::string& path, const InspectOptions& options) {
    begin(path, options);
    return finish();
}

// ---------------------------------------------------------------- the rules' call

namespace {
OriginalsSink* g_sink = nullptr;
}  // namespace

void note_replaced(std::string_view original, std::string_view replacement) {
    if (g_sink != nullptr) {
        g_sink->note_replaced(original, replacement);
    }
}

ScopedSink::ScopedSink(OriginalsSink& sink) : m_previous(g_sink) {
    g_sink = &sink;
}

ScopedSink::~ScopedSink() {
    g_sink = m_previous;
}

}  // namespace sanitize::audit
