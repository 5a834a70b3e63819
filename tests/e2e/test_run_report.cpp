// The run's report (--report FILE) from the real executable on real databases: valid against
// its schema, its counts those of the copy, its findings those of the log, no replaced value
// in it, and a report also for runs that end in an error or a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/platform.hpp"
#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
namespace json = sanitize::json;
using sanitize::CellValue;
using Rows = std::vector<std::vector<CellValue>>;

// PROJECT_SOURCE_DIR is set at compile time, so the schema is read from the source tree whatever
// folder the tests are started in.
const fs::path SCHEMA = fs::path(PROJECT_SOURCE_DIR) / "doc" / "report.schema.json";
// Debian's python3-jsonschema, which the Windows round does not have.
const fs::path PYTHON = "/usr/bin/python3";

// Run with `python -c`, so sys.argv[1] is the schema and sys.argv[2] the report. check_schema
// comes first: a malformed schema raises there and ends the script with a non-zero status instead
// of letting reports through. The errors are gathered in a list before the exit, so a failed run
// prints all of them with their place in the report.
const char* const VALIDATE = R"(
import json, sys
import jsonschema
with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
with open(sys.argv[2], encoding="utf-8") as f:
    report = json.load(f)
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(report))
for error in errors:
    print(list(error.absolute_path), error.message)
sys.exit(1 if errors else 0)
)";

// Looks at the platform alone. On other systems a Python without the jsonschema module is no
// reason to skip: the import fails, the script ends with a non-zero status and the test fails.
bool can_validate() {
    return !sanitize::platform::IS_WINDOWS;
}

// Whether the report at `report` is valid against the schema.
::testing::AssertionResult valid_against_schema(const fs::path& report) {
    // Where there is no validator this counts as success, so the tests keep their other checks. A
    // test that expects a report to be invalid has to ask can_validate() first, or it would fail
    // there.
    if (!can_validate()) {
        return ::testing::AssertionSuccess();
    }
    // The script prints schema violations to standard output, while a Python traceback goes to
    // standard error. The failure message below therefore joins both.
    const RunResult result = run_program(PYTHON, {"-c", VALIDATE, SCHEMA.string(), report.string()});
    if (result.status != 0) {
        return ::testing::AssertionFailure() << "not valid against the schema (status " << result.status << "):\n"
                                             << result.out << result.err;
    }
    return ::testing::AssertionSuccess();
}

// ADD_FAILURE marks the test as failed without ending it, so a value must still be returned. The
// caller goes on with an object, and its later lookups may add failures that only follow from this
// one; the first message holds the parser's reason and the whole text.
json::Value parse_report(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the report is no JSON: " << error.what() << "\n" << text;
        return json::Value::object();
    }
}

// The result refers into `object`, so the parsed document must stay in a variable for as long as
// the array is used. The tests keep it in `document` for this reason.
const json::Array& array_member(const json::Value& object, std::string_view key) {
    // Static because a reference to it is returned: a local array would be gone when the caller
    // reads it.
    static const json::Array none;
    const json::Value& value = member(object, key);
    if (!value.is_array()) {
        ADD_FAILURE() << "member " << key << " is no array";
        return none;
    }
    return value.as_array();
}

// The member `key` of the table named `name` among a database's tables.
const json::Value& table_of(const json::Value& database, const std::string& name) {
    static const json::Value none;
    // The first table of that name wins. A name that is not found fails the test and gives a
    // reference to a static value, so the caller never holds a dangling one.
    for (const json::Value& table : array_member(database, "tables")) {
        if (text_member(table, "name") == name) {
            return table;
        }
    }
    ADD_FAILURE() << "no table " << name << " in the report";
    return none;
}

std::uint64_t changed_cells(const json::Value& table, const std::string& column) {
    // A column that `changed_cells` does not list counts as 0. This lets the tests compare every
    // column of a table with the copy, unchanged ones included, without a case of their own.
    const json::Value* cells = member(table, "changed_cells").as_object().find(column);
    return cells == nullptr ? 0 : static_cast<std::uint64_t>(std::stoll(cells->integer_digits()));
}

// Cells of a column by row id.
std::map<std::int64_t, CellValue> cells_of(Sqlite& db, const std::string& table, const std::string& column) {
    std::map<std::int64_t, CellValue> cells;
    // The row id is what pairs a cell of the source with its cell in the copy, so the table needs
    // one: the query fails on a WITHOUT ROWID table. The map also sorts by it, which gives
    // differing_rows its ascending order.
    for (const auto& row : db.query("SELECT rowid, \"" + column + "\" FROM \"" + table + "\"")) {
        cells.emplace(std::get<std::int64_t>(row[0]), row[1]);
    }
    return cells;
}

std::vector<std::string> columns_of(Sqlite& db, const std::string& table) {
    std::vector<std::string> columns;
    for (const auto& row : db.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})) {
        columns.push_back(text_of(row[0]));
    }
    return columns;
}

// The cells of a column that differ between source and copy: value or storage class.
std::vector<std::int64_t> differing_rows(Sqlite& source, Sqlite& copy, const std::string& table,
                                         const std::string& column) {
    // Walks the source's rows. A row missing in the copy counts as differing, but a row that only
    // the copy has is not seen. With rows 1, 2, 3 in the source, and a copy that lacks row 2 and
    // has another value in row 3, the result is 2 and 3.
    const auto before = cells_of(source, table, column);
    const auto after = cells_of(copy, table, column);
    std::vector<std::int64_t> rows;
    for (const auto& [id, cell] : before) {
        auto now = after.find(id);
        if (now == after.end() || !sanitize::same_cell(cell, now->second)) {
            rows.push_back(id);
        }
    }
    return rows;
}

// Numbers and NULL give an empty string. For replaced_words this means that a replaced number
// yields no word to search for, and that a text replaced by NULL yields all its words.
std::string bytes_of(const CellValue& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return *text;
    if (const auto* blob = std::get_if<sanitize::Blob>(&cell))
        return std::string(blob->bytes.begin(), blob->bytes.end());
    return {};
}

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The parts of the source's cells that the copy no longer holds anywhere in the same cell:
// the words (runs of letters, digits and . @ _ + - : /) of six characters or more.
std::set<std::string> replaced_words(Sqlite& source, Sqlite& copy) {
    // Characters outside the class end a word. "token=abc123" splits at the equals sign into
    // "token", too short with five characters, and "abc123", which is just long enough.
    static const std::regex word(R"([A-Za-z0-9.@_+\-:/]{6,})");
    std::set<std::string> words;
    for (const auto& row : source.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::string table = text_of(row[0]);
        for (const std::string& column : columns_of(source, table)) {
            const auto after = cells_of(copy, table, column);
            for (const auto& [id, cell] : cells_of(source, table, column)) {
                const std::string was = bytes_of(cell);
                // A row that the copy no longer has is treated as an empty cell, so its words all
                // count as replaced.
                const std::string now = after.count(id) != 0 ? bytes_of(after.at(id)) : std::string();
                if (was == now) continue;
                // The iterator keeps pointing into `was`, which is why the cell's bytes are held
                // in a named string and not passed as a temporary.
                for (auto it = std::sregex_iterator(was.begin(), was.end(), word); it != std::sregex_iterator(); ++it) {
                    // A word that survives in the new value is not a replaced one. If "backup
                    // secret99" became "backup folder1", only "secret99" is kept. The comparison
                    // is within one cell, so a word may be listed here although another cell of
                    // the copy still holds it.
                    if (now.find(it->str()) == std::string::npos) words.insert(it->str());
                }
            }
        }
    }
    return words;
}

// Every replaced word that the report holds, in any letter case.
std::vector<std::string> replaced_words_in(const std::string& report, const std::set<std::string>& words) {
    // Both sides are lowered for the search, but the word is returned as the source spells it, so
    // a failing test shows what to look for in the database.
    const std::string haystack = lower(report);
    std::vector<std::string> found;
    for (const std::string& word : words) {
        if (haystack.find(lower(word)) != std::string::npos) found.push_back(word);
    }
    return found;
}

// The text the log's warning gives a finding's rows: its first ten ids, and how many more.
std::string shown_rows(const json::Value& finding) {
    // Rebuilds the end of the log's warning from the report's ranges, whose two ends are both
    // included. Ranges 1 to 3 and 7 to 20 with 17 rows give "(row ids 1, 2, 3, 7, 8, 9, 10, 11,
    // 12, 13, and 7 more)".
    std::vector<long long> ids;
    for (const json::Value& range : array_member(finding, "row_ids")) {
        const long long first = std::stoll(range.as_array()[0].integer_digits());
        const long long last = std::stoll(range.as_array()[1].integer_digits());
        // The limit of ten is part of the loop condition, so a range over millions of rows stops
        // early and the ranges after the tenth id add nothing.
        for (long long id = first; id <= last && ids.size() < 10; ++id)
            ids.push_back(id);
    }
    std::string text = member(finding, "by_position").as_bool() ? "(rows " : "(row ids ";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
    const long long rows = integer_member(finding, "rows");
    // The comparison is signed and comes first because the subtraction mixes in an unsigned size:
    // with fewer rows than ids it would wrap to a huge number.
    if (rows > static_cast<long long>(ids.size())) text += ", and " + std::to_string(rows - ids.size()) + " more";
    return text + ")";
}

// The audit's warnings about findings, in log order.
std::vector<std::string> finding_warnings(const std::string& log) {
    std::vector<std::string> warnings;
    for (const LogLine& line : parse_log(log)) {
        // rfind with position 0 tests for a prefix. Both marks are needed: a warning that names a
        // table but no column is not about a finding, and counting it would shift the pairing by
        // position in expect_findings_are_the_warnings.
        if (line.logger == "Audit" && line.level == "WARNING" && line.message.rfind("Table '", 0) == 0 &&
            line.message.find("', column '") != std::string::npos) {
            warnings.push_back(line.message);
        }
    }
    return warnings;
}

// Each finding of the report is the warning of the log in the same place: its table, column,
// number of rows and row ids.
void expect_findings_are_the_warnings(const json::Array& findings, const std::vector<std::string>& warnings) {
    // A failed ASSERT leaves this helper only, not the test that called it. It is needed before
    // the loop, which indexes `warnings` by the position in `findings`.
    ASSERT_EQ(findings.size(), warnings.size());
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const json::Value& finding = findings[i];
        const long long rows = integer_member(finding, "rows");
        // The start and the end of the warning are compared, and what stands between them is not.
        // For one row of column body in table notes the start is "Table 'notes', column 'body': 1
        // row ", with the singular the log uses.
        const std::string start = "Table '" + text_member(finding, "table") + "', column '" +
                                  text_member(finding, "column") + "': " + std::to_string(rows) +
                                  (rows == 1 ? " row " : " rows ");
        EXPECT_EQ(warnings[i].rfind(start, 0), 0U) << warnings[i] << "\nexpected to start with: " << start;
        const std::string ids = shown_rows(finding);
        // std::min keeps the start of the substring from going below zero when the expected ids
        // are longer than the whole warning. The check then fails with a readable message instead
        // of an exception from substr.
        EXPECT_EQ(warnings[i].substr(warnings[i].size() - std::min(ids.size(), warnings[i].size())), ids)
            << warnings[i];
    }
}

// The log of a run without its times and its temporary folder, for comparing two runs.
std::string timeless(const SanitizerCase& run) {
    // The multiline flag makes ^ match at the start of each line; the time in front of every log
    // line has to go, not just the first.
    static const std::regex time(R"(^\[[0-9 :,-]+\] )", std::regex::multiline);
    std::string log = std::regex_replace(run.log(), time, "");
    const std::string root = run.root().string();
    // The search resumes where the replacement was put. It ends because "<root>" does not contain
    // the root's path, and it relies on that path not being empty, since an empty text would be
    // found again and again.
    for (auto at = log.find(root); at != std::string::npos; at = log.find(root, at)) {
        log.replace(at, root.size(), "<root>");
    }
    return log;
}

// The sample server database, run once with a report and once without.
class SampleReport : public ::testing::Test {
protected:
    // Runs once for all tests of the fixture, as the sample takes two full runs of the program.
    // Both databases come from the same SQL and differ only in the --report option, which is what
    // makes their logs comparable.
    static void SetUpTestSuite() {
        with_ = new SanitizerCase(false);
        with_->exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
        with_->run({"--report", (with_->root() / "report.json").string()});
        without_ = new SanitizerCase(false);
        without_->exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
        without_->run();
    }
    static void TearDownTestSuite() {
        delete with_;
        delete without_;
        with_ = without_ = nullptr;
    }
    static SanitizerCase& run() { return *with_; }
    static fs::path report_path() { return with_->root() / "report.json"; }
    // Parsed anew on each call and returned by value. database() returns a reference into the
    // value it is given, so a test stores the report first and passes that variable.
    static json::Value report() { return parse_report(read_file(report_path())); }
    static const json::Value& database(const json::Value& report) { return array_member(report, "databases").at(0); }

    // Owned by the fixture from SetUpTestSuite to TearDownTestSuite and shared by its tests. A
    // test must leave the databases and report.json as they are, or the result of another would
    // depend on the order they run in.
    static SanitizerCase* with_;
    static SanitizerCase* without_;
};

SanitizerCase* SampleReport::with_ = nullptr;
SanitizerCase* SampleReport::without_ = nullptr;

TEST_F(SampleReport, IsValidAgainstTheSchemaAndTheRunIsAsWithout) {
    ASSERT_TRUE(succeeded(run()));
    EXPECT_TRUE(valid_against_schema(report_path()));
    // The report changes nothing else: the same log, nothing on standard output.
    EXPECT_EQ(timeless(run()), timeless(*without_));
    EXPECT_EQ(run().result().out, "");
    if (!sanitize::platform::IS_WINDOWS) {
        // The mask leaves the read, write and execute bits. The report must be readable and
        // writable by its owner and closed to group and others, which POSIX permissions can
        // express and Windows ones cannot.
        EXPECT_EQ(fs::status(report_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // Looks for names that contain the report's name, so a leftover such as "report.json.tmp"
    // would be a second entry. Files that other tests put into this shared folder must not contain
    // that name.
    EXPECT_EQ(entries_containing(run().root(), "report.json"), std::vector<std::string>{"report.json"})
        << "a work file of the report is left";

    const json::Value document = report();
    EXPECT_EQ(integer_member(document, "schema_version"), 1);
    const json::Value& tool = member(document, "tool");
    const RunResult version = run_program(SANITIZER_EXECUTABLE, {"--version"});
    EXPECT_EQ(text_member(tool, "name") + " " + text_member(tool, "version") + "\n", version.out);
    const json::Value& run_part = member(document, "run");
    // Compared as text, which follows the order in time as long as both are written in the same
    // fixed-width form.
    EXPECT_LE(text_member(run_part, "started"), text_member(run_part, "ended"));
    EXPECT_EQ(integer_member(run_part, "exit_status"), 0);
    EXPECT_TRUE(member(run_part, "error").is_null());
    const json::Value& options = member(run_part, "options");
    EXPECT_EQ(text_member(options, "path"), (run().root() / "src").string());
    EXPECT_TRUE(member(options, "output_dir").is_null());
    // fs::equivalent asks whether both paths lead to the same file or folder, so a different
    // spelling of the path in the report does not matter. It also needs the folder to exist.
    EXPECT_TRUE(fs::equivalent(text_member(run_part, "output_dir"), run().output_dir()));

    const json::Value& sample = database(document);
    EXPECT_EQ(text_member(sample, "source"), "data.db");
    EXPECT_EQ(text_member(sample, "outcome"), "sanitized");
    EXPECT_TRUE(fs::equivalent(text_member(sample, "copy"), run().copy_path()));
    EXPECT_TRUE(fs::equivalent(text_member(sample, "transfers_info"), run().output_dir() / "transfers_info.json"));
    // An exact list, in order: a new phase of the run has to be added here. This run has no
    // --scrub, and the full-text passes that TermsOfAContentlessIndexAreAFinding looks for must
    // not appear.
    EXPECT_EQ(keys_of(member(sample, "seconds")),
              (std::vector<std::string>{"copy", "connect", "check", "transfers info", "rules", "index samples",
                                        "commit", "audit", "compact", "sync", "seal"}));
}

// For every column of every table: the cells the report says the rules changed are the cells
// that differ between source and copy. Tables without a rule have their rows.
TEST_F(SampleReport, CountsAreThoseOfTheCopy) {
    const json::Value document = report();
    const json::Value& sample = database(document);
    Sqlite source(run().source_path());
    const Rows tables = source.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    // Together with the lookup of each source table by name below, the equal count rules out a
    // table in the report that the source does not have.
    ASSERT_EQ(array_member(sample, "tables").size(), tables.size());
    std::size_t changed_columns = 0;
    for (const auto& row : tables) {
        const std::string name = text_of(row[0]);
        const json::Value& table = table_of(sample, name);
        const auto rows = std::get<std::int64_t>(source.scalar("SELECT count(*) FROM \"" + name + "\""));
        // A table without a rule reports `rows`, one with a rule `rows_read`. The latter is
        // compared only where the rule changed cells; for a rule that changed none this test asks
        // nothing about the rows.
        if (member(table, "rule").is_null()) {
            EXPECT_EQ(integer_member(table, "rows"), rows) << name;
        } else if (!member(table, "changed_cells").as_object().empty()) {
            EXPECT_EQ(integer_member(table, "rows_read"), rows) << name;
        }
        for (const std::string& column : columns_of(source, name)) {
            const std::uint64_t differing = differing_rows(source, run().copy(), name, column).size();
            EXPECT_EQ(changed_cells(table, column), differing) << name << "." << column;
            changed_columns += differing > 0 ? 1 : 0;
        }
    }
    // Without a fixed number the loop would also pass if the rules changed nothing and the report
    // said so. This and the counts below belong to sample_server.sql and change with it.
    EXPECT_EQ(changed_columns, 15U);
    EXPECT_EQ(changed_cells(table_of(sample, "transfers"), "folderid"), 2U);
    EXPECT_EQ(text_member(table_of(sample, "transfers"), "rule"), "TransfersTable");
    EXPECT_EQ(integer_member(table_of(sample, "support_notes"), "rows"), 5);
}

TEST_F(SampleReport, FindingsAreTheWarningsWithEveryRowAndNoReplacedValue) {
    const json::Value document = report();
    const json::Value& audit = member(database(document), "audit");
    expect_findings_are_the_warnings(array_member(audit, "findings"), finding_warnings(run().log()));
    // No --scrub was given, so there is no second search to report.
    EXPECT_TRUE(member(audit, "scrub").is_null());
    const json::Value& first = array_member(audit, "findings").at(0);
    EXPECT_EQ(text_member(first, "kind"), "replaced_value");
    std::set<std::string> kinds;
    std::set<std::string> forms;
    for (const json::Value& finding : array_member(audit, "findings")) {
        kinds.insert(text_member(finding, "kind"));
        for (const json::Value& form : array_member(finding, "forms"))
            forms.insert(form.as_string());
    }
    // Compared as whole sets: the sample must produce each of these kinds and forms, and a new one
    // in its findings fails the test until it is listed here.
    EXPECT_EQ(kinds, (std::set<std::string>{"replaced_value", "email", "private_key", "url_with_password"}));
    EXPECT_EQ(forms, (std::set<std::string>{"json_escape", "utf16"}));

    Sqlite source(run().source_path());
    const std::set<std::string> words = replaced_words(source, run().copy());
    // The next check passes trivially on an empty set, so the sample must first be shown to yield
    // enough replaced words to search for.
    EXPECT_GT(words.size(), 40U);
    EXPECT_EQ(replaced_words_in(read_file(report_path()), words), std::vector<std::string>{});
    // Four letters are below the six that replaced_words takes, so this word needs a search of its
    // own.
    EXPECT_EQ(lower(read_file(report_path())).find("acme"), std::string::npos);
}

// A validator that accepts anything would prove nothing: reports of another shape fail.
TEST_F(SampleReport, TheSchemaRefusesReportsOfAnotherShape) {
    // Needed because valid_against_schema reports success where it cannot validate, which would
    // fail each EXPECT_FALSE below.
    if (!can_validate()) GTEST_SKIP() << "no JSON Schema validator on this system";
    const std::string valid = read_file(report_path());
    // Pairs of text to find and text to put in its place, each breaking one thing: a fixed value,
    // two named choices, a member too many, and an error object with only a kind. The left sides
    // must match the report's own spacing and member order.
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"\"schema_version\": 1", "\"schema_version\": 2"},
        {"\"kind\": \"private_key\"", "\"kind\": \"a private key\""},
        {"\"outcome\": \"sanitized\"", "\"outcome\": \"done\""},
        {"\"exit_status\": 0", "\"exit_status\": 0, \"note\": \"\""},
        {"\"error\": null, \"seconds\"", "\"error\": {\"kind\": \"X\"}, \"seconds\""},
    };
    for (const auto& [from, to] : edits) {
        const auto at = valid.find(from);
        // Stops when the text to edit is not in the report, for instance after a change of its
        // formatting. Otherwise the replace below would throw on the position.
        ASSERT_NE(at, std::string::npos) << from;
        std::string changed = valid;
        changed.replace(at, from.size(), to);
        // The edited text goes to a file of its own, written again for each edit, so that
        // report.json stays valid for the other tests of the fixture.
        const fs::path file = run().root() / "changed.json";
        write_file(file, changed);
        EXPECT_FALSE(valid_against_schema(file)) << to;
    }
}

// With --scrub: the first search's findings, what the scrub rewrote as the log says, and what
// the second search left. The cells that differ are those the rules changed, and those the
// scrub rewrote beside them.
TEST(RunReport, AScrubRunTellsWhatWasFoundRewrittenAndLeft) {
    SanitizerCase run(false);
    run.exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
    const fs::path report_path = run.root() / "report.json";
    run.run({"--scrub", "--report", report_path.string()});
    ASSERT_TRUE(succeeded(run));
    EXPECT_TRUE(valid_against_schema(report_path));
    const json::Value document = parse_report(read_file(report_path));
    const json::Value& sample = array_member(document, "databases").at(0);
    const json::Value& audit = member(sample, "audit");
    EXPECT_EQ(array_member(audit, "findings").size(), 8U);
    const json::Value& scrub = member(audit, "scrub");
    // What the second search finds is what the log reports.
    expect_findings_are_the_warnings(array_member(scrub, "findings"), finding_warnings(run.log()));
    EXPECT_EQ(array_member(scrub, "not_rewritten_whole").size(), 0U);

    std::vector<std::string> scrubbed_lines;
    std::map<std::pair<std::string, std::string>, std::uint64_t> scrubbed_cells;
    for (const json::Value& rewrite : array_member(scrub, "rewritten")) {
        const long long cells = integer_member(rewrite, "cells");
        // Only the start of the log line is built. What the cells held follows "that held " in the
        // log and is not compared.
        scrubbed_lines.push_back("Scrubbed " + std::to_string(cells) + (cells == 1 ? " cell" : " cells") +
                                 " of table '" + text_member(rewrite, "table") + "', column '" +
                                 text_member(rewrite, "column") + "' that held ");
        // Added up, not assigned, so that several entries for the same column count together.
        scrubbed_cells[{text_member(rewrite, "table"), text_member(rewrite, "column")}] +=
            static_cast<std::uint64_t>(cells);
    }
    std::vector<std::string> logged;
    for (const std::string& message : messages_of(run.log(), "Audit")) {
        if (message.rfind("Scrubbed ", 0) == 0) logged.push_back(message);
    }
    ASSERT_EQ(logged.size(), scrubbed_lines.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].rfind(scrubbed_lines[i], 0), 0U) << logged[i];
    }

    Sqlite source(run.source_path());
    for (const json::Value& table : array_member(sample, "tables")) {
        const std::string name = text_member(table, "name");
        for (const std::string& column : columns_of(source, name)) {
            const std::uint64_t differing = differing_rows(source, run.copy(), name, column).size();
            const std::uint64_t changed = changed_cells(table, column);
            // operator[] adds a count of 0 for a column the scrub did not touch, so the bounds
            // below then demand that the differing cells are exactly the changed ones.
            const std::uint64_t scrubbed = scrubbed_cells[std::make_pair(name, column)];
            // A cell may be changed by a rule and rewritten by the scrub as well, so the two
            // counts give bounds and no sum. With 3 cells changed and 2 scrubbed, one of them the
            // same cell, 4 cells differ: at least 3 and at most 5.
            EXPECT_LE(changed, differing) << name << "." << column;
            EXPECT_LE(differing, changed + scrubbed) << name << "." << column;
        }
    }
    EXPECT_EQ(replaced_words_in(read_file(report_path), replaced_words(source, run.copy())),
              std::vector<std::string>{});
}

// What the terms of a contentless full-text index hold is a finding like any other, in a form
// of its own; its passes are timed where the copy has such an index.
TEST(RunReport, TermsOfAContentlessIndexAreAFinding) {
    SanitizerCase run;
    run.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
    run.exec("INSERT INTO api_tokens VALUES (1, 'ci', 'apitokensecret11112222333344445555');");
    // With content='' FTS5 keeps the index but not the text, so reading the column gives NULL. The
    // token can then be found in the index's terms alone, which is the case this test is about.
    run.exec("CREATE VIRTUAL TABLE notes USING fts5(body, content='');");
    // The first word shares its beginning with the token but is not a value of api_tokens. The row
    // id is given so that the finding's row can be checked below.
    run.exec("INSERT INTO notes(rowid, body) VALUES (5, 'apitokensecretAAAA apitokensecret11112222333344445555');");
    const fs::path report_path = run.root() / "report.json";
    run.run({"--report", report_path.string()});
    ASSERT_TRUE(succeeded(run));
    EXPECT_TRUE(valid_against_schema(report_path));
    const json::Value document = parse_report(read_file(report_path));
    const json::Value& database = array_member(document, "databases").at(0);
    const json::Array& findings = array_member(member(database, "audit"), "findings");
    expect_findings_are_the_warnings(findings, finding_warnings(run.log()));
    // The loop checks nothing if no finding is about `notes`, so the matches are counted and must
    // come to exactly one.
    std::size_t in_terms = 0;
    for (const json::Value& finding : findings) {
        if (text_member(finding, "table") != "notes") {
            continue;
        }
        ++in_terms;
        EXPECT_EQ(text_member(finding, "column"), "body");
        EXPECT_EQ(text_member(finding, "kind"), "replaced_value");
        // The ASSERTs on the sizes come before the reads of element 0, here and for the row ids. A
        // range is a pair of first and last id, and the first must be the 5 inserted above.
        ASSERT_EQ(array_member(finding, "forms").size(), 1U);
        EXPECT_EQ(array_member(finding, "forms").at(0).as_string(), "full_text_terms");
        ASSERT_EQ(array_member(finding, "row_ids").size(), 1U);
        EXPECT_EQ(array_member(finding, "row_ids").at(0).as_array().at(0).integer_digits(), "5");
    }
    EXPECT_EQ(in_terms, 1U);
    const std::vector<std::string> passes = keys_of(member(database, "seconds"));
    // Asks only that these passes are present, in any order and among others.
    for (const char* pass : {"full-text indexes", "full-text terms", "full-text findings"}) {
        EXPECT_NE(std::find(passes.begin(), passes.end(), pass), passes.end()) << pass;
    }
}

// Under --scrub the index is emptied: the finding is among what the audit found first, and
// nothing is left for the second search.
TEST(RunReport, TermsOfAnEmptiedIndexAreFoundFirstAndNotLeft) {
    SanitizerCase run;
    run.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
    run.exec("INSERT INTO api_tokens VALUES (1, 'ci', 'apitokensecret11112222333344445555');");
    run.exec("CREATE VIRTUAL TABLE notes USING fts5(body, content='');");
    run.exec("INSERT INTO notes(rowid, body) VALUES (5, 'apitokensecretAAAA apitokensecret11112222333344445555');");
    const fs::path report_path = run.root() / "report.json";
    run.run({"--scrub", "--report", report_path.string()});
    ASSERT_TRUE(succeeded(run));
    EXPECT_TRUE(valid_against_schema(report_path));
    const json::Value document = parse_report(read_file(report_path));
    const json::Value& audit = member(array_member(document, "databases").at(0), "audit");
    // Counts the findings about the index in either list. The same data as in the test before
    // gives one in the first search, which shows that the 0 after the scrub comes from the emptied
    // index and not from a search that missed it.
    const auto in_notes = [](const json::Array& findings) {
        return std::count_if(findings.begin(), findings.end(),
                             [](const json::Value& finding) { return text_member(finding, "table") == "notes"; });
    };
    EXPECT_EQ(in_notes(array_member(audit, "findings")), 1);
    EXPECT_EQ(in_notes(array_member(member(audit, "scrub"), "findings")), 0);
}

// --strict refuses the sample's copy: status 3, the report on standard output, which holds
// nothing else, and the reasons of the refusal.
TEST(RunReport, ARefusedCopyIsInTheReportOnStandardOutput) {
    SanitizerCase run(false);
    run.exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
    run.run({"--strict", "--scrub", "--report", "-"});
    ASSERT_EQ(run.result().status, 3) << run.result().err;
    const fs::path report_path = run.root() / "stdout.json";
    // The validator reads files, so the captured output is saved first.
    write_file(report_path, run.result().out);
    EXPECT_TRUE(valid_against_schema(report_path));
    const json::Value document = parse_report(run.result().out);
    // Writing the parsed document again must give the output byte for byte plus one newline. A log
    // line before or after the report would break this, as would a different order of members or
    // spacing.
    EXPECT_EQ(json::dump(document) + "\n", run.result().out) << "standard output holds the report alone";

    const json::Value& run_part = member(document, "run");
    EXPECT_EQ(integer_member(run_part, "exit_status"), 3);
    const std::vector<std::string> errors = other_lines(run.result().err);
    // The same single line of standard error is expected in two places: as the error of the run
    // and as that of the database.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(text_member(member(run_part, "error"), "kind"), "AuditError");
    EXPECT_EQ(text_member(member(run_part, "error"), "message"), errors[0]);
    EXPECT_TRUE(member(member(run_part, "options"), "strict").as_bool());
    EXPECT_EQ(text_member(member(run_part, "options"), "report"), "-");

    const json::Value& sample = array_member(document, "databases").at(0);
    EXPECT_EQ(text_member(sample, "outcome"), "refused");
    EXPECT_TRUE(member(sample, "copy").is_null());
    EXPECT_TRUE(member(sample, "transfers_info").is_null());
    EXPECT_EQ(text_member(member(sample, "error"), "message"), errors[0]);
    const json::Value& refusal = member(sample, "refusal");
    // The scrub leaves no finding to count against the copy, yet it is refused, and the report
    // names the two tables that have no rule.
    EXPECT_EQ(integer_member(refusal, "findings"), 0);
    // Compared as dumped text, so the order of the tables and the null for the columns are checked
    // too.
    EXPECT_EQ(json::dump(member(refusal, "tables_without_rule")),
              "[{\"table\": \"custom_reports\", \"unnamed_columns\": null}, "
              "{\"table\": \"support_notes\", \"unnamed_columns\": null}]");
    // The audit's part is kept although the copy was refused: the report still tells what the
    // scrub rewrote.
    EXPECT_GT(array_member(member(member(sample, "audit"), "scrub"), "rewritten").size(), 0U);
}

// Two folders, each with its database and its transfers info; then the same with a database
// in the second folder that is none, which ends the run with status 1: the first stays done,
// the second failed with the error of standard error and went into no transfers info.
TEST(RunReport, TwoFoldersAndARunThatEndsInAnError) {
    for (const bool broken : {false, true}) {
        // A new workspace for each pass, so the failing run cannot find output of the successful
        // one.
        Workspace space;
        make_simple_db(space.source() / "data.db", "FIRSTFOLDER", "First");
        fs::create_directories(space.source() / "site");
        if (broken) {
            write_file(space.source() / "site" / "history.db", "no database at all");
        } else {
            make_simple_db(space.source() / "site" / "history.db", "SECONDFOLDER", "Second");
        }
        const fs::path report_path = space.root() / "report.json";
        const RunResult result = space.run({"--report", report_path.string(), space.source().string()});
        ASSERT_EQ(result.status, broken ? 1 : 0) << result.err;
        EXPECT_TRUE(valid_against_schema(report_path));
        const json::Value document = parse_report(read_file(report_path));
        const json::Array& databases = array_member(document, "databases");
        ASSERT_EQ(databases.size(), 2U);

        EXPECT_EQ(text_member(databases[0], "source"), "data.db");
        EXPECT_EQ(text_member(databases[0], "outcome"), "sanitized");
        EXPECT_TRUE(fs::equivalent(text_member(databases[0], "copy"), space.output() / "data.sanitized0.db"));
        EXPECT_TRUE(
            fs::equivalent(text_member(databases[0], "transfers_info"), space.output() / "transfers_info.json"));
        EXPECT_EQ(changed_cells(table_of(databases[0], "transfers"), "rw_secret"), 1U);

        // The source is given relative to the folder passed to the program. Building it with
        // fs::path yields the separator of the platform.
        EXPECT_EQ(text_member(databases[1], "source"), (fs::path("site") / "history.db").string());
        const json::Value& run_part = member(document, "run");
        if (!broken) {
            EXPECT_EQ(text_member(databases[1], "outcome"), "sanitized");
            EXPECT_TRUE(fs::equivalent(text_member(databases[1], "transfers_info"),
                                       space.output() / "site" / "transfers_info.json"));
            EXPECT_TRUE(member(run_part, "error").is_null());
            continue;
        }
        EXPECT_EQ(integer_member(run_part, "exit_status"), 1);
        const std::vector<std::string> errors = other_lines(result.err);
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(text_member(member(run_part, "error"), "kind"), "DatabaseError");
        EXPECT_EQ(text_member(member(run_part, "error"), "message"), errors[0]);
        EXPECT_EQ(text_member(databases[1], "outcome"), "failed");
        EXPECT_EQ(text_member(member(databases[1], "error"), "message"), errors[0]);
        EXPECT_TRUE(member(databases[1], "copy").is_null());
        EXPECT_TRUE(member(databases[1], "transfers_info").is_null());
        EXPECT_TRUE(member(databases[1], "audit").is_null());
        // Beside the sample's list, `connect` and the later phases are absent: the file was
        // copied, and nothing after that has a time.
        EXPECT_EQ(keys_of(member(databases[1], "seconds")), std::vector<std::string>{"copy"});
    }
}

// A report that cannot be written is a usage error before any work: nothing is created. A
// usage error of another kind leaves no report either.
TEST(RunReport, ADestinationThatCannotTakeItIsAUsageError) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "FOLDER", "Job");
    // The first three name a destination that cannot take a report: a parent folder that does not
    // exist, a folder, and an empty name. In the fourth the destination is fine and two options
    // contradict each other, which must leave no report.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--report", (space.root() / "missing" / "report.json").string()}, "cannot write the report"},
        {{"--report", space.root().string()}, "it is a folder"},
        {{"--report", ""}, "the report needs a file name"},
        {{"--report", (space.root() / "report.json").string(), "--strict", "--no-audit"}, "excludes"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        // The cases share one workspace, which works because each must leave it unchanged; the
        // checks on the output folder and on report files below confirm that after every run.
        arguments.push_back(space.source().string());
        const RunResult result = space.run(arguments);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(space.output())) << c.error;
        // Searches for any name with "report" in it, so a work file left beside the destination
        // would be noticed as well.
        EXPECT_EQ(entries_containing(space.root(), "report"), std::vector<std::string>{}) << c.error;
    }
}

// The output folder is made by the run; a report inside it is written once the run ends, also
// in a folder of its own there.
TEST(RunReport, AReportInsideAnOutputFolderThatDoesNotExistYetIsWritten) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "FOLDER", "Job");
    // Three levels that do not exist yet. Unlike the missing parent in the test before, which is a
    // usage error, this one is accepted because the report lies inside the output folder given
    // with -o.
    const fs::path out = space.root() / "made" / "by" / "run";
    // The first pass creates the output folder. The second runs with it already there and has only
    // the `reports` folder left to make.
    for (const fs::path& report : {out / "report.json", out / "reports" / "report.json"}) {
        const RunResult result = space.run({"--report", report.string(), "-o", out.string(), space.source().string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(fs::is_regular_file(report)) << report;
        EXPECT_TRUE(fs::is_regular_file(out / "output.log"));
    }
}

}  // namespace
