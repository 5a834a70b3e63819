#pragma once
// The run's report: one JSON document of what the run did with every database, for programs
// to read (its shape: doc/report.schema.json). It holds names, paths, counts, row ids, kinds
// and forms, never a value of a database. The driver and the passes over each copy feed it as
// they go; it is written once the run ends, whether the run succeeded or not.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/scrub.hpp"
#include "packages/database/rule_columns.hpp"
#include "packages/database/table.hpp"
#include "support/json.hpp"

namespace sanitize::report {

// The version of the report's shape; a change that a reader could trip over raises it.
inline constexpr int SCHEMA_VERSION = 1;
// The destination that stands for standard output.
inline constexpr std::string_view STANDARD_OUTPUT = "-";

// The options of the run as given on the command line.
struct RunOptions {
    std::string path;
    std::optional<std::string> output_dir;
    bool strict = false;
    bool scrub = false;
    bool no_audit = false;
    bool no_progress = false;
    // The rules files given, in order.
    std::vector<std::string> rules;
    std::optional<std::size_t> inflate_limit_mib;
    std::string report;
};

// An error that ended the run: its kind, and the line standard error shows.
struct ErrorLine {
    std::string kind;
    std::string message;
};

// One table of a copy as the rules left it.
struct TableRecord {
    std::string name;
    // The kind of the table's built-in rule; none for a table the registry does not know.
    std::optional<std::string> rule;
    RuleOutcome built_in;
    // What the rules file's rules did to it, when they ran on it.
    std::optional<RuleOutcome> rules_file;
    // The rows of a table without a built-in rule.
    std::optional<std::uint64_t> rows;
    std::vector<std::string> missing_columns;
};

// Why --strict refused a copy.
struct Refusal {
    std::size_t findings = 0;
    // Each table without a rule that holds rows, with the columns the rules file leaves
    // unnamed where the file has rules for it.
    std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> tables_without_rule;
    std::vector<MissingColumn> missing_columns;
};

enum class Outcome { Unfinished, Sanitized, Refused, Failed };

// One database of the run.
struct DatabaseRecord {
    // The source's path relative to the folder given.
    std::string source;
    Outcome outcome = Outcome::Unfinished;
    std::optional<std::filesystem::path> copy;
    std::optional<std::filesystem::path> transfers_info;
    // The seconds of each pass that ran, in the order they began.
    std::vector<std::pair<std::string, double>> seconds;
    std::vector<TableRecord> tables;
    // What the audit found, once it has searched the copy; with --scrub, what the scrub
    // rewrote and what the search after it found (none when nothing was rewritten: what the
    // first search found stands).
    bool audited = false;
    std::vector<audit::FindingGroup> findings;
    bool scrubbing = false;
    audit::ScrubOutcome scrubbed;
    std::optional<std::vector<audit::FindingGroup>> findings_after_scrub;
    std::optional<Refusal> refusal;
    std::optional<ErrorLine> error;

    // Adds the seconds of a pass (a pass beside the others adds its start and its join).
    void add_seconds(std::string_view pass, double seconds);
    // The record of a table whose rule has run, with the columns it lacks that its rule writes.
    void add_table(Table& table, const std::vector<MissingColumn>& missing);
    // What the rules file's rules did, by table, in the order they ran.
    void add_file_rules(const std::vector<std::pair<std::string, RuleOutcome>>& outcomes);
};

class RunReport {
public:
    // The run begins now.
    explicit RunReport(RunOptions options);

    // The output folder the run writes to.
    void set_output_dir(const std::filesystem::path& output_dir) { m_output_dir = output_dir; }
    // A database about to be worked on: its record, for the passes to fill, which stays where
    // it is while the run goes on.
    DatabaseRecord& begin_database(std::string source);
    // The work goes on with `record`'s database (begun earlier): an error from now on is its.
    void now_on(DatabaseRecord& record) { m_current = &record; }
    // The database of `record` got its copy.
    void database_done(DatabaseRecord& record, const std::filesystem::path& copy);
    // The transfers info of every database begun since the last folder was written.
    void folder_done(const std::filesystem::path& transfers_info);
    // The run ends with `status`; an error takes the database in progress with it.
    void end(int status, const std::optional<ErrorLine>& error);

    json::Value to_json() const;

private:
    RunOptions m_options;
    std::chrono::system_clock::time_point m_started;
    std::chrono::system_clock::time_point m_ended;
    std::optional<std::filesystem::path> m_output_dir;
    int m_status = 0;
    std::optional<ErrorLine> m_error;
    std::deque<DatabaseRecord> m_databases;
    // The database worked on; an error takes it with it.
    DatabaseRecord* m_current = nullptr;
    std::size_t m_folder_start = 0;
};

// "2024-03-05T14:07:09.042Z": a moment in UTC, RFC 3339.
std::string utc_time(std::chrono::system_clock::time_point moment);

// Whether the report's folder is the run's output folder or lies inside it, compared as
// written (made absolute, "." and ".." resolved): a folder the run creates, which need not
// exist before it.
bool inside_output_folder(const std::string& destination, const std::filesystem::path& output_dir);
// Raises FileSystemError when no report could be written at `destination` (standard output
// always can): the folder is missing or not writable, or a folder stands in its place. A
// report inside the output folder (`output_dir`) whose folder does not exist yet passes: the
// run makes it.
void check_destination(const std::string& destination, const std::filesystem::path& output_dir = {});
// Writes the report to `destination`: a file, through an owner-only work file and a rename,
// and so either complete or not there; or standard output. The folder of a report inside the
// output folder is created when missing (the run may have ended before it made it).
void write_report(const RunReport& report, const std::string& destination,
                  const std::filesystem::path& output_dir = {});

}  // namespace sanitize::report
