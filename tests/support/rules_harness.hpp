#pragma once
// Running the built tool on one small source database and reading back what it made: the
// sanitized copy, the log, standard error. Shared by the end-to-end tests of the table rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {

// The smallest transfers table a server database needs for a run to reach the rules.
inline constexpr const char* EMPTY_TRANSFERS_TABLE =
    "CREATE TABLE transfers (id INTEGER PRIMARY KEY, folderid TEXT, job_run_id INTEGER, rw_secret TEXT, "
    "ro_secret TEXT);";

// One source folder <tmp>/src holding data.db, the tool installed in <tmp>/bin, one run.
class SanitizerCase {
public:
    // With `with_empty_transfers`, data.db starts with EMPTY_TRANSFERS_TABLE.
    explicit SanitizerCase(bool with_empty_transfers = true);
    ~SanitizerCase();
    SanitizerCase(const SanitizerCase&) = delete;
    SanitizerCase& operator=(const SanitizerCase&) = delete;

    // The source database, open for building the fixture until run().
    Sqlite& source();
    void exec(const std::string& sql) { source().exec(sql); }
    // Binds the parameters itself, so that an empty blob stays an empty blob (not null).
    void exec(const std::string& sql, const std::vector<sanitize::CellValue>& parameters);
    // Closes the source, runs the tool on <tmp>/src once (with `options` before the folder)
    // and reads the log.
    const RunResult& run(const std::vector<std::string>& options = {});

    const RunResult& result() const { return m_result; }
    const std::string& log() const { return m_log; }
    const fs::path& root() const { return m_dir.path(); }
    fs::path source_path() const;
    fs::path output_dir() const;
    fs::path copy_path() const;
    // The sanitized copy (opened on first use).
    Sqlite& copy();
    // Whether the source tree is byte for byte what it was before the run.
    bool source_unchanged() const;

private:
    TempDir m_dir;
    std::unique_ptr<Sqlite> m_source;
    std::unique_ptr<Sqlite> m_copy;
    RunResult m_result;
    std::string m_log;
    std::string m_fingerprint_before;
    bool m_ran = false;
};

// Status 0 and a sanitized copy exist; otherwise the failure shows standard error.
::testing::AssertionResult succeeded(const SanitizerCase& run);
// Status 1 with exactly one error line on standard error that starts with `kind`; no copy and
// no journal left in the output folder; the source untouched; the error not in output.log.
::testing::AssertionResult failed_with(const SanitizerCase& run, std::string_view kind);

// How many log lines are "[date time,ms] INFO [Table] [<kind>]: sanitizing...".
std::size_t trace_count(const std::string& log, std::string_view kind);
// The kinds of all trace lines, in log order.
std::vector<std::string> traced_kinds(const std::string& log);
// The messages of WARNING lines of logger Table, in log order.
std::vector<std::string> table_warnings(const std::string& log);
// Whether every line of the log has the tool's layout.
::testing::AssertionResult all_lines_well_formed(const std::string& log);

// The text of a cell; adds a failure when it is not text.
std::string text_of(const sanitize::CellValue& cell);
// The storage class name of a cell, as SQLite's typeof() names it.
std::string storage_class(const sanitize::CellValue& cell);
// A text cell parsed as JSON; adds a failure when it is not text.
sanitize::json::Value json_of(const sanitize::CellValue& cell);
// The keys of an object, in order.
std::vector<std::string> keys_of(const sanitize::json::Value& object);
// The member `key` of an object value; adds a failure and gives null when absent.
const sanitize::json::Value& member(const sanitize::json::Value& object, std::string_view key);
// A text member, or "" with a failure.
std::string text_member(const sanitize::json::Value& object, std::string_view key);
// An integer member as a number, or -1 with a failure.
long long integer_member(const sanitize::json::Value& object, std::string_view key);

// Shapes of generated values.
bool is_ipv4(std::string_view text);           // dotted decimal, no leading zeros
bool is_local_address(std::string_view text);  // 192.168.1.0 - 192.168.1.255
bool is_port(long long port);                  // 49152 - 65535
bool is_port_text(std::string_view text);      // decimal digits of a port, no leading zero
bool is_token(std::string_view text);          // 52 characters of the base32 alphabet
bool is_safe_email(std::string_view text);     // <local>@example.com / .net / .org
// Matches `actual` against `shape`, where "{L}" stands for a local address, "{P}" for a
// port, "{A}" for any IPv4 address, and every other character stands for itself.
::testing::AssertionResult has_shape(std::string_view actual, std::string_view shape);

// Bytes of a text encoded as UTF-16LE or UTF-32BE (from UTF-8), for blob cells.
sanitize::Blob utf16le_blob(std::string_view utf8);
sanitize::Blob utf32be_blob(std::string_view utf8);

}  // namespace testing_support
