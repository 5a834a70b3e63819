/*
 * Runs the tool once on a source database that a test builds, and provides checks on the outcome.
 * SanitizerCase opens the source on first use; run() then closes it, fingerprints the folder,
 * installs and starts the tool, and stores result and log. The outcome checks and copy() rely on
 * that stored state, so they belong after run(). The remaining functions pick facts out of log
 * text, cells and JSON. The cell and JSON readers record a failure and return a fallback, so the
 * test continues.
 */
#include "support/rules_harness.hpp"

#include <algorithm>
#include <regex>

namespace testing_support {

namespace {

// failed_with treats stderr lines that do not match as error lines. A new level or logger in the
// tool must therefore be added here, or its log lines count as errors.
const std::regex& log_line_layout() {
    static const std::regex layout(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] (INFO|WARNING) \[(Table|Sanitizer|Audit)\] .*$)");
    return layout;
}

// Group 1 captures the name in brackets, letters only: "[TransfersTable]: sanitizing..." yields
// TransfersTable.
const std::regex& trace_line() {
    static const std::regex line(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] INFO \[Table\] \[([A-Za-z]+)\]: sanitizing\.\.\.$)");
    return line;
}

// Code points of UTF-8 text that the test itself wrote (assumed valid).
std::vector<char32_t> code_points(std::string_view utf8) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells how many bytes follow, and the masks below keep its payload bits.
        // For E2 82 AC, extra is 2 and the point starts as 2; adding six bits per byte gives 0x82
        // and then 0x20AC.
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t point = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra; ++k)
            point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        points.push_back(point);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return points;
}

// A missing root gives an empty list. Errors go into a code and do not throw, so a failed run that
// made no output folder can still be examined.
std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ignored;
    if (!fs::exists(root, ignored)) return files;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        if (!it->is_directory(ignored)) files.push_back(it->path());
    }
    return files;
}

}  // namespace

SanitizerCase::SanitizerCase(bool with_empty_transfers) {
    // The folder must exist before exec, which opens the database file inside it.
    fs::create_directories(m_dir / "src");
    if (with_empty_transfers) exec(EMPTY_TRANSFERS_TABLE);
}

SanitizerCase::~SanitizerCase() = default;

Sqlite& SanitizerCase::source() {
    // ADD_FAILURE does not stop the test, so the caller still gets a usable reference.
    if (m_ran) ADD_FAILURE() << "the source is built before the run";
    if (!m_source) {
        m_source = std::make_unique<Sqlite>(source_path());
        // Building fixtures needs no durability; the file format is the same.
        m_source->exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    }
    return *m_source;
}

// Runs one statement per call: sqlite3_prepare_v2 compiles only the first one in the text, and the
// tail is not asked for.
void SanitizerCase::exec(const std::string& sql, const std::vector<sanitize::CellValue>& parameters) {
    sqlite3* db = source().handle();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db) << "\n" << sql;
        return;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // SQLite numbers its parameters from 1, the vector from 0.
        const int index = static_cast<int>(i + 1);
        const auto& value = parameters[i];
        if (const auto* n = std::get_if<std::int64_t>(&value)) {
            sqlite3_bind_int64(stmt, index, *n);
        } else if (const auto* d = std::get_if<double>(&value)) {
            sqlite3_bind_double(stmt, index, *d);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        } else if (const auto* blob = std::get_if<sanitize::Blob>(&value)) {
            // An empty vector may hand out a null pointer, and sqlite3_bind_blob turns that into
            // NULL. A zeroblob of length 0 keeps the cell an empty blob.
            if (blob->bytes.empty()) {
                sqlite3_bind_zeroblob(stmt, index, 0);
            } else {
                sqlite3_bind_blob(stmt, index, blob->bytes.data(), static_cast<int>(blob->bytes.size()),
                                  SQLITE_TRANSIENT);
            }
        } else {
            sqlite3_bind_null(stmt, index);
        }
    }
    int rc;
    // Rows are dropped; stepping to the end is what makes the statement take full effect.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db) << "\n" << sql;
    // Finalizing comes after the error message is read, and also after a failed step, because an
    // open statement would keep the connection from closing cleanly.
    sqlite3_finalize(stmt);
}

fs::path SanitizerCase::source_path() const {
    return m_dir / "src" / "data.db";
}
fs::path SanitizerCase::output_dir() const {
    return m_dir / "bin" / "sanitizer_output";
}
fs::path SanitizerCase::copy_path() const {
    return output_dir() / "data.sanitized0.db";
}

const RunResult& SanitizerCase::run(const std::vector<std::string>& options) {
    // The tool runs once per case. Later calls return the first result, and their options have no
    // effect.
    if (m_ran) return m_result;
    if (!m_source) source();  // an empty data.db still exists as a file
    // The connection is closed before the fingerprint is taken, so that closing it cannot alter
    // the folder afterwards and look like a change made by the tool.
    m_source.reset();
    m_fingerprint_before = tree_fingerprint(m_dir / "src");
    // The tool goes into bin, beside src and not in it, so its output stays out of the
    // fingerprinted folder and lands where output_dir() looks.
    fs::path tool = install_tool(m_dir / "bin");
    std::vector<std::string> arguments = options;
    arguments.push_back((m_dir / "src").string());
    m_result = run_program(tool, arguments);
    m_log = read_file(output_dir() / "output.log");
    m_ran = true;
    return m_result;
}

Sqlite& SanitizerCase::copy() {
    // Opened on first use and then kept, so it must not be called before run() has produced the
    // copy.
    if (!m_copy) {
        if (!fs::exists(copy_path())) ADD_FAILURE() << "no sanitized copy at " << copy_path();
        m_copy = std::make_unique<Sqlite>(copy_path());
    }
    return *m_copy;
}

bool SanitizerCase::source_unchanged() const {
    // Meaningful only after run(), which takes the fingerprint being compared.
    return tree_fingerprint(m_dir / "src") == m_fingerprint_before;
}

::testing::AssertionResult succeeded(const SanitizerCase& run) {
    // The status comes first: after a failed run a missing copy is only a consequence, and stderr
    // names the cause.
    if (run.result().status != 0) {
        return ::testing::AssertionFailure()
               << "exit status " << run.result().status << " (signal " << run.result().signal << "), stderr:\n"
               << run.result().err;
    }
    if (!fs::exists(run.copy_path())) {
        return ::testing::AssertionFailure() << "no copy at " << run.copy_path() << ", stderr:\n" << run.result().err;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult failed_with(const SanitizerCase& run, std::string_view kind) {
    const RunResult& result = run.result();
    if (result.status != 1) {
        return ::testing::AssertionFailure() << "expected exit status 1 with " << kind << ", got status "
                                             << result.status << " (signal " << result.signal << "), stderr:\n"
                                             << result.err;
    }
    std::vector<std::string> error_lines;
    for (const auto& line : lines_of(result.err)) {
        if (!std::regex_match(line, log_line_layout())) error_lines.push_back(line);
    }
    // Exactly one line is required, so both a silent failure and additional output outside the log
    // layout are rejected.
    if (error_lines.size() != 1) {
        return ::testing::AssertionFailure() << "expected one error line on stderr, got " << error_lines.size() << ":\n"
                                             << result.err;
    }
    const std::string& line = error_lines.front();
    // The kind must end where the name ends: "FileSystemError: x" matches FileSystemError,
    // "FileSystemErrors: x" does not. The size is tested before the character behind the kind is
    // read.
    const bool kind_first = line.rfind(kind, 0) == 0 &&
                            (line.size() == kind.size() || line[kind.size()] == ':' || line[kind.size()] == ' ');
    if (!kind_first) {
        return ::testing::AssertionFailure() << "expected an error of kind " << kind << ", stderr says: " << line;
    }
    if (run.log().find(line) != std::string::npos) {
        return ::testing::AssertionFailure() << "the error line also went to output.log: " << line;
    }
    for (const auto& file : files_below(run.output_dir())) {
        const std::string name = file.filename().string();
        if (name == "output.log") continue;
        // Matches ".db" anywhere in the name, so a side file such as data.sanitized0.db-journal
        // counts as a leftover too.
        if (name.find(".db") != std::string::npos) {
            return ::testing::AssertionFailure() << "the failed copy was left behind: " << file;
        }
    }
    if (!run.source_unchanged()) return ::testing::AssertionFailure() << "the source folder was changed";
    return ::testing::AssertionSuccess();
}

// Compares full names, so a kind that is merely part of another one is not counted.
std::size_t trace_count(const std::string& log, std::string_view kind) {
    std::size_t count = 0;
    for (const auto& traced : traced_kinds(log))
        count += traced == kind;
    return count;
}

// Keeps log order and repeats, so a test can check the sequence as well as the number of traces.
std::vector<std::string> traced_kinds(const std::string& log) {
    std::vector<std::string> kinds;
    std::smatch match;
    for (const auto& line : lines_of(log)) {
        if (std::regex_match(line, match, trace_line())) kinds.push_back(match[1].str());
    }
    return kinds;
}

std::vector<std::string> table_warnings(const std::string& log) {
    // The first bracket pair is skipped whatever it holds, and only the message after the logger
    // name is captured.
    static const std::regex warning(R"(^\[[^\]]*\] WARNING \[Table\] (.*)$)");
    std::vector<std::string> messages;
    std::smatch match;
    for (const auto& line : lines_of(log)) {
        if (std::regex_match(line, match, warning)) messages.push_back(match[1].str());
    }
    return messages;
}

::testing::AssertionResult all_lines_well_formed(const std::string& log) {
    // A log without lines passes, so a test that expects output has to check for that separately.
    for (const auto& line : lines_of(log)) {
        if (!std::regex_match(line, log_line_layout())) {
            return ::testing::AssertionFailure() << "log line out of layout: " << line;
        }
    }
    return ::testing::AssertionSuccess();
}

std::string text_of(const sanitize::CellValue& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return *text;
    ADD_FAILURE() << "expected a text cell, got " << storage_class(cell);
    return {};
}

std::string storage_class(const sanitize::CellValue& cell) {
    // The cases follow the order of the alternatives in CellValue; reordering that variant means
    // changing this switch.
    switch (cell.index()) {
        case 0:
            return "null";
        case 1:
            return "integer";
        case 2:
            return "real";
        case 3:
            return "text";
        default:
            return "blob";
    }
}

sanitize::json::Value json_of(const sanitize::CellValue& cell) {
    std::string text = text_of(cell);
    try {
        return sanitize::json::parse(text);
    } catch (const std::exception& error) {
        // A parse error becomes a test failure that shows the text, and the caller gets a default
        // value.
        ADD_FAILURE() << "not JSON: " << text << " (" << error.what() << ")";
        return {};
    }
}

std::vector<std::string> keys_of(const sanitize::json::Value& object) {
    std::vector<std::string> keys;
    if (!object.is_object()) {
        ADD_FAILURE() << "expected a JSON object, got " << object.type_name();
        return keys;
    }
    // Keys come in the order in which the object yields them, so comparing the result also
    // compares that order.
    for (const auto& [key, value] : object.as_object())
        keys.push_back(key);
    return keys;
}

// Returns a reference into the object, so the object must outlive its use. The fallback is static
// because a reference to a local would dangle.
const sanitize::json::Value& member(const sanitize::json::Value& object, std::string_view key) {
    static const sanitize::json::Value missing;
    if (!object.is_object()) {
        ADD_FAILURE() << "expected a JSON object holding \"" << key << "\", got " << object.type_name();
        return missing;
    }
    const auto* found = object.as_object().find(key);
    if (found == nullptr) {
        ADD_FAILURE() << "member \"" << key << "\" is missing: " << sanitize::json::dump(object);
        return missing;
    }
    return *found;
}

std::string text_member(const sanitize::json::Value& object, std::string_view key) {
    const auto& value = member(object, key);
    if (value.is_string()) return value.as_string();
    ADD_FAILURE() << "member \"" << key << "\" is a JSON " << value.type_name() << ", not text";
    return {};
}

long long integer_member(const sanitize::json::Value& object, std::string_view key) {
    const auto& value = member(object, key);
    // stoll throws if the digits do not fit a long long. The fallback -1 below is outside the
    // range that is_port accepts.
    if (value.is_integer()) return std::stoll(value.integer_digits());
    ADD_FAILURE() << "member \"" << key << "\" is a JSON " << value.type_name() << ", not an integer";
    return -1;
}

bool is_ipv4(std::string_view text) {
    // Leading zeros are refused, so "01" fails here, and at most three digits keep stoi within
    // range. "256" passes the pattern and is stopped by the check below.
    static const std::regex dotted(R"(^(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})$)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(text.begin(), text.end(), match, dotted)) return false;
    for (std::size_t i = 1; i <= 4; ++i) {
        if (std::stoi(match[i].str()) > 255) return false;
    }
    return true;
}

bool is_local_address(std::string_view text) {
    return is_ipv4(text) && text.rfind("192.168.1.", 0) == 0;
}

bool is_port(long long port) {
    return port >= 49152 && port <= 65535;
}

bool is_port_text(std::string_view text) {
    // The limit of five characters is checked before the conversion, so stoll cannot overflow; a
    // leading zero is refused even if the value would fit.
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return is_port(std::stoll(std::string(text)));
}

bool is_token(std::string_view text) {
    // The length must be exactly 52. Lower case letters and the digits 0, 1, 8 and 9 are refused.
    return text.size() == 52 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

bool is_safe_email(std::string_view text) {
    static const std::regex safe(R"(^[A-Za-z0-9._%+-]+@example\.(com|net|org)$)");
    // front() is read only after a match, so the text is not empty by then. The pattern itself
    // would let a leading dot through.
    return std::regex_match(text.begin(), text.end(), safe) && text.front() != '.';
}

::testing::AssertionResult has_shape(std::string_view actual, std::string_view shape) {
    std::string pattern = "^";
    std::vector<char> kinds;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape.substr(i, 3) == "{L}" || shape.substr(i, 3) == "{A}") {
            pattern += R"(([0-9.]+))";
            kinds.push_back(shape[i + 1]);
            // Together with the loop's own increment this steps over the three characters of the
            // placeholder.
            i += 2;
        } else if (shape.substr(i, 3) == "{P}") {
            pattern += R"(([0-9]+))";
            kinds.push_back('P');
            i += 2;
        } else {
            const char c = shape[i];
            // Literal characters are escaped, which also keeps brackets in the shape from opening
            // groups and shifting the numbering used below.
            if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
    }
    pattern += "$";
    std::smatch match;
    // The match keeps iterators into this string, so it needs a named copy that lives as long as
    // the match.
    const std::string text(actual);
    if (!std::regex_match(text, match, std::regex(pattern))) {
        return ::testing::AssertionFailure() << "\"" << actual << "\" does not have the shape \"" << shape << "\"";
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        // Group 0 is the whole text, so placeholder k is found in group k + 1. The pattern was
        // loose on purpose of matching; range and format are judged here.
        const std::string part = match[k + 1].str();
        const bool ok = kinds[k] == 'L' ? is_local_address(part) : kinds[k] == 'A' ? is_ipv4(part) : is_port_text(part);
        if (!ok) {
            return ::testing::AssertionFailure() << "\"" << actual << "\": \"" << part << "\" is not a valid "
                                                 << (kinds[k] == 'L'   ? "local address"
                                                     : kinds[k] == 'A' ? "IPv4 address"
                                                                       : "port from 49152 to 65535");
        }
    }
    return ::testing::AssertionSuccess();
}

sanitize::Blob utf16le_blob(std::string_view utf8) {
    sanitize::Blob blob;
    // Writes the low byte first. No byte order mark is added.
    auto put = [&](char32_t unit) {
        blob.bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        blob.bytes.push_back(static_cast<unsigned char>(unit >> 8));
    };
    for (char32_t point : code_points(utf8)) {
        // Points above 0xFFFF need two units. U+1F600 less 0x10000 is 0xF600; its upper bits give
        // D83D and its lower ten DE00, stored as 3D D8 00 DE.
        if (point >= 0x10000) {
            point -= 0x10000;
            put(0xD800 + (point >> 10));
            put(0xDC00 + (point & 0x3FF));
        } else {
            put(point);
        }
    }
    return blob;
}

sanitize::Blob utf32be_blob(std::string_view utf8) {
    sanitize::Blob blob;
    for (char32_t point : code_points(utf8)) {
        // Shifts from 24 down to 0 put the high byte first: U+20AC becomes 00 00 20 AC, again
        // without a byte order mark.
        for (int shift = 24; shift >= 0; shift -= 8)
            blob.bytes.push_back(static_cast<unsigned char>(point >> shift));
    }
    return blob;
}

}  // namespace testing_support
