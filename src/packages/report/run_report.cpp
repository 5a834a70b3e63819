/*
 * Gathers what a run did into records, turns them into one JSON document and writes that to a file
 * or standard output. begin_database opens a record, the add_ methods fill it, and database_done,
 * folder_done and end settle its outcome and paths; to_json then walks the records through the
 * small builders at the top. m_current tells which record an error belongs to, and m_folder_start
 * where the folder in progress begins. check_destination tries the destination without writing a
 * report, and write_report does the writing after end.
 */
#include "packages/report/run_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "packages/audit/findings.hpp"
#include "packages/audit/forms/encoded_forms.hpp"
#include "packages/database/registry.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"
#include "version.hpp"

namespace sanitize::report {

namespace fs = std::filesystem;
using json::Value;

namespace {

// A name or path as JSON text: each byte that is not part of well-formed UTF-8 (a file name
// on Linux may hold any) becomes U+FFFD.
Value text(std::string_view name) {
    std::string valid;
    // One bad byte is replaced at a time and the search starts again behind it: for "a", 0xFF, "b"
    // the first round appends "a" and the mark, and the loop ends with "b" left for the append
    // below.
    for (std::size_t at = utf8::first_invalid(name); at < name.size(); at = utf8::first_invalid(name)) {
        valid.append(name.substr(0, at));
        valid += "\xEF\xBF\xBD";
        name.remove_prefix(at + 1);
    }
    valid.append(name);
    return Value::string(std::move(valid));
}

// u8string gives UTF-8 where the system's own paths are wide, but on Linux it hands over the raw
// bytes, so the result still has to pass through text.
Value path_text(const fs::path& path) {
    const std::u8string bytes = path.u8string();
    return text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An absent value becomes an explicit null, so the member stays in the document and a reader need
// not tell a missing key from an empty one.
template <typename T, typename Make>
Value optional_value(const std::optional<T>& value, Make&& make) {
    return value ? make(*value) : Value::null();
}

Value count(std::uint64_t number) {
    return Value::integer(static_cast<std::int64_t>(number));
}

Value error_value(const std::optional<ErrorLine>& error) {
    return optional_value(error, [](const ErrorLine& line) {
        json::Object object;
        object.set("kind", text(line.kind));
        object.set("message", text(line.message));
        return Value::object(std::move(object));
    });
}

Value names(const std::vector<std::string>& list) {
    json::Array array;
    for (const std::string& name : list) {
        array.push_back(text(name));
    }
    return Value::array(std::move(array));
}

Value rule_outcome(const RuleOutcome& outcome) {
    json::Object object;
    object.set("rows_read", count(outcome.rows_read));
    json::Object changed;
    for (const auto& [column, cells] : outcome.changed_cells) {
        // A column name serves as a member name here, so it goes through text as well: the keys of
        // an object must be well-formed UTF-8 just like its strings.
        changed.set(text(column).as_string(), count(cells));
    }
    object.set("changed_cells", Value::object(std::move(changed)));
    return Value::object(std::move(object));
}

Value table_value(const TableRecord& table) {
    json::Object object;
    object.set("name", text(table.name));
    object.set("rule", optional_value(table.rule, [](const std::string& kind) { return text(kind); }));
    // The built-in rule's two members are lifted into the table object itself, while the outcome
    // of the rules file keeps its own object under "rules_file" with the same two members.
    const Value built_in = rule_outcome(table.built_in);
    object.set("rows_read", built_in.as_object().at("rows_read"));
    object.set("changed_cells", built_in.as_object().at("changed_cells"));
    object.set("rules_file", optional_value(table.rules_file, rule_outcome));
    object.set("rows", optional_value(table.rows, count));
    object.set("missing_columns", names(table.missing_columns));
    return Value::object(std::move(object));
}

Value finding_value(const audit::FindingGroup& group) {
    json::Object object;
    object.set("table", text(group.table));
    object.set("column", text(group.column));
    object.set("kind", Value::string(std::string(audit::finding_words(group.kind).name)));
    json::Array forms;
    for (const encoded::Form form : group.forms) {
        forms.push_back(Value::string(std::string(encoded::form_name(form))));
    }
    object.set("forms", Value::array(std::move(forms)));
    object.set("rows", count(group.rows));
    object.set("by_position", Value::boolean(group.by_position));
    json::Array ranges;
    ranges.reserve(group.row_ids.size());
    for (const audit::RowRange& range : group.row_ids) {
        // A range becomes an array of two numbers, so rows 4 to 9 are written as [4, 9] instead of
        // six ids.
        ranges.push_back(Value::array({Value::integer(range.first), Value::integer(range.last)}));
    }
    object.set("row_ids", Value::array(std::move(ranges)));
    return Value::object(std::move(object));
}

Value findings_value(const std::vector<audit::FindingGroup>& groups) {
    json::Array array;
    array.reserve(groups.size());
    for (const audit::FindingGroup& group : groups) {
        array.push_back(finding_value(group));
    }
    return Value::array(std::move(array));
}

Value scrub_value(const DatabaseRecord& database) {
    json::Object object;
    json::Array rewritten;
    for (const auto& [where, cells] : database.scrubbed.scrubbed) {
        // The rewritten cells are counted by table, column and kind; the incomplete ones further
        // down by table and column alone, which is why those entries carry no "kind".
        const auto& [table, column, kind] = where;
        json::Object cell;
        cell.set("table", text(table));
        cell.set("column", text(column));
        cell.set("kind", Value::string(std::string(audit::finding_words(kind).name)));
        cell.set("cells", count(cells));
        rewritten.push_back(Value::object(std::move(cell)));
    }
    object.set("rewritten", Value::array(std::move(rewritten)));
    json::Array incomplete;
    for (const auto& [where, cells] : database.scrubbed.incomplete) {
        json::Object cell;
        cell.set("table", text(where.first));
        cell.set("column", text(where.second));
        cell.set("cells", count(cells));
        incomplete.push_back(Value::object(std::move(cell)));
    }
    object.set("not_rewritten_whole", Value::array(std::move(incomplete)));
    object.set("findings",
               findings_value(database.findings_after_scrub ? *database.findings_after_scrub : database.findings));
    return Value::object(std::move(object));
}

Value audit_value(const DatabaseRecord& database) {
    // Null means that no search was recorded. A search that found nothing gives an object with an
    // empty "findings" list, and readers rely on the difference.
    if (!database.audited) {
        return Value::null();
    }
    json::Object object;
    object.set("findings", findings_value(database.findings));
    object.set("scrub", database.scrubbing ? scrub_value(database) : Value::null());
    return Value::object(std::move(object));
}

Value refusal_value(const Refusal& refusal) {
    json::Object object;
    object.set("findings", count(refusal.findings));
    json::Array tables;
    for (const auto& [table, unnamed] : refusal.tables_without_rule) {
        json::Object entry;
        entry.set("table", text(table));
        // Null when the refusal recorded no list of columns for the table, which differs from a
        // list that is empty.
        entry.set("unnamed_columns", optional_value(unnamed, names));
        tables.push_back(Value::object(std::move(entry)));
    }
    object.set("tables_without_rule", Value::array(std::move(tables)));
    json::Array missing;
    for (const MissingColumn& column : refusal.missing_columns) {
        json::Object entry;
        entry.set("table", text(column.table));
        entry.set("column", text(column.column));
        missing.push_back(Value::object(std::move(entry)));
    }
    object.set("missing_columns", Value::array(std::move(missing)));
    return Value::object(std::move(object));
}

// Indexed by the numeric value of Outcome, so the words must stay in the order of the enumerators:
// Sanitized is 1 and gives "sanitized". A new enumerator needs its word at the same position.
constexpr std::string_view OUTCOMES[] = {"unfinished", "sanitized", "refused", "failed"};

Value database_value(const DatabaseRecord& database) {
    json::Object object;
    object.set("source", text(database.source));
    object.set("copy", optional_value(database.copy, path_text));
    object.set("outcome", Value::string(std::string(OUTCOMES[static_cast<std::size_t>(database.outcome)])));
    object.set("refusal", optional_value(database.refusal, refusal_value));
    object.set("error", error_value(database.error));
    json::Object seconds;
    for (const auto& [pass, spent] : database.seconds) {
        // Microseconds are all a clock of the system tells apart.
        seconds.set(pass, Value::real(std::round(spent * 1e6) / 1e6));
    }
    object.set("seconds", Value::object(std::move(seconds)));
    object.set("transfers_info", optional_value(database.transfers_info, path_text));
    json::Array tables;
    for (const TableRecord& table : database.tables) {
        tables.push_back(table_value(table));
    }
    object.set("tables", Value::array(std::move(tables)));
    object.set("audit", audit_value(database));
    return Value::object(std::move(object));
}

Value options_value(const RunOptions& options) {
    json::Object object;
    object.set("path", text(options.path));
    object.set("output_dir", optional_value(options.output_dir, [](const std::string& dir) { return text(dir); }));
    object.set("strict", Value::boolean(options.strict));
    object.set("scrub", Value::boolean(options.scrub));
    object.set("no_audit", Value::boolean(options.no_audit));
    object.set("no_progress", Value::boolean(options.no_progress));
    // One file as its path, as it always was; several as their list.
    if (options.rules.size() > 1) {
        json::Array files;
        for (const std::string& file : options.rules) {
            files.push_back(text(file));
        }
        object.set("rules", Value::array(std::move(files)));
    } else {
        // No rules file gives null. Emptiness is tested first because front() on an empty vector
        // is undefined.
        object.set("rules", options.rules.empty() ? Value::null() : text(options.rules.front()));
    }
    object.set("inflate_limit", optional_value(options.inflate_limit_mib, [](std::size_t mib) { return count(mib); }));
    object.set("report", text(options.report));
    return Value::object(std::move(object));
}

}  // namespace

void DatabaseRecord::add_seconds(std::string_view pass, double spent) {
    // A linear search over a vector keeps the passes in the order they were first reported. A pass
    // reported with 0.5 and later with 0.25 seconds ends as one entry of 0.75.
    auto known = std::find_if(seconds.begin(), seconds.end(), [&](const auto& entry) { return entry.first == pass; });
    if (known == seconds.end()) {
        seconds.emplace_back(std::string(pass), spent);
    } else {
        known->second += spent;
    }
}

void DatabaseRecord::add_table(Table& table, const std::vector<MissingColumn>& missing) {
    TableRecord record;
    record.name = table.name();
    record.built_in = table.outcome();
    // The table name inside each entry is not looked at, so the caller must pass the missing
    // columns of this table alone. The list has to be filled before the rule's columns are
    // filtered against it below.
    for (const MissingColumn& column : missing) {
        record.missing_columns.push_back(column.column);
    }
    if (const RuleDeclaration* rule = TablesFactory::find(table.name())) {
        record.rule = std::string(table.class_name());
        // The columns the rule declares, less those the table lacks, in declared order: with "a",
        // "b" and "c" declared and "b" missing, name_columns gets "a" and "c". A missing column is
        // thus reported as missing and not as one the rule wrote.
        std::vector<std::string_view> written;
        std::copy_if(rule->columns.begin(), rule->columns.end(), std::back_inserter(written),
                     [&](std::string_view column) {
                         return std::find(record.missing_columns.begin(), record.missing_columns.end(), column) ==
                                record.missing_columns.end();
                     });
        record.built_in.name_columns(written);
    } else {
        // Without a built-in rule there is no rule kind to report, so the table's size is recorded
        // instead; `rows` stays empty for tables that have a rule.
        record.rows = table.row_count();
    }
    tables.push_back(std::move(record));
}

// Runs after add_table has made the records: an outcome whose table has no record is passed over.
// If a table occurs twice in `outcomes`, the later outcome replaces the earlier.
void DatabaseRecord::add_file_rules(const std::vector<std::pair<std::string, RuleOutcome>>& outcomes) {
    for (const auto& ran : outcomes) {
        auto known = std::find_if(tables.begin(), tables.end(),
                                  [&](const TableRecord& record) { return record.name == ran.first; });
        if (known != tables.end()) {
            known->rules_file = ran.second;
        }
    }
}

RunReport::RunReport(RunOptions options) : m_options(std::move(options)), m_started(std::chrono::system_clock::now()) {}

DatabaseRecord& RunReport::begin_database(std::string source) {
    // The records live in a deque because adding at its end leaves references to the others valid.
    // With a vector, growth would leave m_current and the references held by callers dangling.
    DatabaseRecord& record = m_databases.emplace_back();
    record.source = std::move(source);
    m_current = &record;
    return record;
}

void RunReport::database_done(DatabaseRecord& record, const fs::path& copy) {
    // Leaving Unfinished also shields the record from end: an error that comes later in the run is
    // not pinned on a database that already has its copy.
    record.outcome = Outcome::Sanitized;
    record.copy = copy;
}

void RunReport::folder_done(const fs::path& transfers_info) {
    // Covers the records begun since the last call. If the first folder had three databases,
    // indexes 0 to 2 are set and the start moves to 3, where the next folder's records begin. The
    // outcome is not looked at, so a record in the range gets the path whatever became of it.
    for (std::size_t i = m_folder_start; i < m_databases.size(); ++i) {
        m_databases[i].transfers_info = transfers_info;
    }
    m_folder_start = m_databases.size();
}

void RunReport::end(int status, const std::optional<ErrorLine>& error) {
    m_ended = std::chrono::system_clock::now();
    m_status = status;
    m_error = error;
    // Only the current record is settled, and only if it is still unfinished; others keep the
    // outcome they have. A recorded refusal takes precedence over failure, and a record still in
    // progress counts as failed even when `error` is empty.
    if (m_current != nullptr && m_current->outcome == Outcome::Unfinished) {
        DatabaseRecord& last = *m_current;
        last.outcome = last.refusal ? Outcome::Refused : Outcome::Failed;
        last.error = error;
    }
}

json::Value RunReport::to_json() const {
    json::Object document;
    document.set("schema_version", Value::integer(SCHEMA_VERSION));
    json::Object tool;
    tool.set("name", Value::string("sanitize_databases"));
    tool.set("version", Value::string(SANITIZE_DATABASES_VERSION));
    document.set("tool", Value::object(std::move(tool)));
    json::Object run;
    run.set("started", Value::string(utc_time(m_started)));
    // Until end has run, m_ended is the clock's epoch and m_status is 0, so a document made
    // earlier would show a false end time and status.
    run.set("ended", Value::string(utc_time(m_ended)));
    run.set("options", options_value(m_options));
    run.set("output_dir", optional_value(m_output_dir, path_text));
    run.set("exit_status", Value::integer(m_status));
    run.set("error", error_value(m_error));
    document.set("run", Value::object(std::move(run)));
    json::Array databases;
    for (const DatabaseRecord& database : m_databases) {
        databases.push_back(database_value(database));
    }
    document.set("databases", Value::array(std::move(databases)));
    return Value::object(std::move(document));
}

std::string utc_time(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    // Rounding down instead of toward zero keeps the time of day from going negative before 1970:
    // one millisecond before the epoch falls on the previous day at 23:59:59.999.
    const auto millis = floor<milliseconds>(moment);
    const auto day = floor<days>(millis);
    const year_month_day date(day);
    const hh_mm_ss time(millis - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

bool inside_output_folder(const std::string& destination, const fs::path& output_dir) {
    // An empty `output_dir` means that no output folder is known, and standard output lies in no
    // folder, so neither may reach the path comparison, where absolute would resolve against the
    // working directory.
    if (output_dir.empty() || destination.empty() || destination == STANDARD_OUTPUT) {
        return false;
    }
    std::error_code error;
    const fs::path folder = fs::absolute(platform::utf8_path(destination), error).parent_path().lexically_normal();
    const fs::path output = fs::absolute(output_dir, error).lexically_normal();
    if (error) {
        return false;
    }
    // Component by component: "out2" is not inside "out".
    auto f = folder.begin();
    // The output folder's components must all match the start of the report's folder. "/a/out"
    // against "/a/out/sub" runs out of components and gives true; against "/a" the folder ends
    // first and gives false.
    for (auto o = output.begin(); o != output.end(); ++o, ++f) {
        // Tested before `f` is looked at, because `f` may already stand at the end: "/a/out/" has
        // an empty last component that "/a/out" has no match for.
        if (o->empty() && std::next(o) == output.end()) {
            return true;  // a trailing separator of the output folder
        }
        if (f == folder.end() || *f != *o) {
            return false;
        }
    }
    return true;
}

void check_destination(const std::string& destination, const fs::path& output_dir) {
    if (destination == STANDARD_OUTPUT) {
        return;
    }
    const fs::path path = platform::utf8_path(destination);
    if (destination.empty()) {
        throw FileSystemError("the report needs a file name, or '-' for standard output");
    }
    if (platform::is_directory(path)) {
        throw FileSystemError("cannot write the report '" + destination + "': it is a folder");
    }
    // A trial file would fail here for want of a folder that the run is still going to make, so
    // the check stops at this point.
    if (inside_output_folder(destination, output_dir) && !platform::is_directory(path.parent_path())) {
        return;  // the run creates the folder; the report is written once it is there
    }
    // The work file that the report is written through, made and removed again.
    fs::path trial = path;
    // The suffix is added to the file name, so the trial lies in the same folder as the report and
    // leaves a report already there untouched: "r.json" is tried as "r.json.tmp-4321". The process
    // id keeps runs at the same time apart.
    trial += ".tmp-" + std::to_string(platform::process_id());
    try {
        platform::OutputFile file(trial, platform::FileAccess::OwnerOnly);
        // Closed inside the try, so an error raised on closing also names the destination, and
        // before the removal below, since some systems refuse to delete an open file.
        file.close();
    } catch (const Error& error) {
        throw FileSystemError("cannot write the report '" + destination + "': " + error.what());
    }
    platform::remove_file(trial);
}

void write_report(const RunReport& report, const std::string& destination, const fs::path& output_dir) {
    // The whole document is made in memory before the destination is touched, so a failure while
    // building it leaves an earlier report as it was.
    std::string document = json::dump(report.to_json());
    document += '\n';
    if (destination == STANDARD_OUTPUT) {
        // fwrite may do no more than fill a buffer; a full disk or a closed pipe can show up as
        // late as the flush, so both results are checked.
        if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() || std::fflush(stdout) != 0) {
            throw FileSystemError("cannot write the report to standard output");
        }
        return;
    }
    // Folders are made just for a report inside the output folder. Elsewhere a missing folder is
    // not created, in line with what check_destination accepts.
    if (inside_output_folder(destination, output_dir)) {
        platform::create_directories(platform::utf8_path(destination).parent_path());
    }
    // It says where the findings are, though not what they are: owner-only, also once named.
    platform::write_file_atomically(platform::utf8_path(destination), document, platform::FileAccess::OwnerOnly);
}

}  // namespace sanitize::report
