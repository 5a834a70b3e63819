// The built tool on schemas that make reading or writing a row cost what they like: a virtual
// generated column of 900 MB, a CHECK constraint that builds a huge value, a trigger and a
// view that would call functions. The run ends soon, with bounded memory, and gives a copy that
// keeps the schema as it was; or, where the tool must read such a value, one error line that
// names the table and the limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "constants.hpp"
#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

using sanitize::CellValue;

// The rows each hostile table gets: enough that a cost paid per row adds up to minutes.
constexpr int ROWS = 22;
// Far below what the reads and writes of the columns above would take: 900 MB a row.
constexpr long PEAK_RSS_BOUND_KIB = 500L * 1024;

// A column that SQLite would compute on each read of its row as 900 MB of zeros.
constexpr const char* HUGE_VIRTUAL = "heavy BLOB GENERATED ALWAYS AS (zeroblob(900000000)) VIRTUAL";
// A CHECK that builds 400 MB of text for each row it is evaluated on.
constexpr const char* HEAVY_CHECK = "CHECK (length(hex(zeroblob(200000000))) > 0)";

// The largest resident size of the children this process waited for, in KiB.
long peak_child_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// Runs `sql` on the source with CHECK constraints off, so that the fixture is made fast.
void build(SanitizerCase& run, const std::string& sql) {
    run.exec("PRAGMA ignore_check_constraints = ON;" + sql);
}

// ROWS rows of `table` with `column` given from the pattern `text` (where "#" stands for the
// row number).
void fill(SanitizerCase& run, const std::string& table, const std::string& column, const std::string& text) {
    for (int i = 1; i <= ROWS; ++i) {
        std::string value = text;
        value.replace(value.find('#'), 1, std::to_string(i));
        run.exec("INSERT INTO " + table + " (id, " + column + ") VALUES (?, ?)",
                 {CellValue(std::int64_t{i}), CellValue(value)});
    }
}

std::string schema_of(Sqlite& db, const std::string& table) {
    return db.text("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
}

struct CostlyCase {
    const char* name;
    // Makes the hostile tables of the source.
    void (*make)(SanitizerCase&);
    std::vector<std::string> options;
    // The tables whose CREATE statement must reach the copy holding `kept`.
    std::vector<std::string> tables;
    const char* kept;
};

// Read by the rules and the audit, never written: the column is never computed. (An update of
// a row computes every generated column of the new row, whatever it sets.)
void virtual_columns(SanitizerCase& run) {
    build(run, std::string("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT, ") +
                   HUGE_VIRTUAL + ");" + "CREATE TABLE gadgets (id INTEGER PRIMARY KEY, label TEXT, " + HUGE_VIRTUAL +
                   ");");
    fill(run, "notification_destinations", "email", "not an address #");
    fill(run, "gadgets", "label", "gadget #");
}

void heavy_checks(SanitizerCase& run) {
    build(run, std::string("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT ") +
                   HEAVY_CHECK + ");" + "CREATE TABLE mirrors (id INTEGER PRIMARY KEY, target TEXT " + HEAVY_CHECK +
                   ");");
    fill(run, "notification_destinations", "email", "ops#@company.test");
    fill(run, "mirrors", "target", "push to ftp://backup:Hunter2Pw#@files.acme.test/x");
}

std::vector<CostlyCase> costly_cases() {
    return {
        {"VirtualGeneratedColumns",
         &virtual_columns,
         {},
         {"notification_destinations", "gadgets"},
         "zeroblob(900000000)"},
        {"VirtualGeneratedColumnsScrubbed",
         &virtual_columns,
         {"--scrub"},
         {"notification_destinations", "gadgets"},
         "zeroblob(900000000)"},
        {"HeavyChecks", &heavy_checks, {}, {"notification_destinations", "mirrors"}, "zeroblob(200000000)"},
        // The scrub rewrites every password of table mirrors, through the same CHECK.
        {"HeavyChecksScrubbed",
         &heavy_checks,
         {"--scrub"},
         {"notification_destinations", "mirrors"},
         "zeroblob(200000000)"},
    };
}

void PrintTo(const CostlyCase& costly, std::ostream* out) {
    *out << costly.name;
}

class CostlySchema : public ::testing::TestWithParam<CostlyCase> {};

TEST_P(CostlySchema, EndsSoonWithBoundedMemoryAndACopyThatKeepsTheSchema) {
    const CostlyCase& costly = GetParam();
    SanitizerCase run;
    costly.make(run);
    // The run's own watchdog ends it after a minute: a hang fails here.
    run.run(costly.options);
    ASSERT_TRUE(succeeded(run));
    EXPECT_LT(peak_child_rss_kib(), PEAK_RSS_BOUND_KIB);
    for (const std::string& table : costly.tables) {
        EXPECT_NE(schema_of(run.copy(), table).find(costly.kept), std::string::npos) << table;
    }
    const auto emails = run.copy().query("SELECT email FROM notification_destinations ORDER BY id");
    ASSERT_EQ(emails.size(), static_cast<std::size_t>(ROWS));
    if (costly.tables[1] == "mirrors") {
        // Every address of the rule's table was replaced, through the costly CHECK.
        for (const auto& row : emails) {
            EXPECT_TRUE(is_safe_email(text_of(row[0]))) << text_of(row[0]);
        }
        const bool scrubbed = !costly.options.empty();
        EXPECT_EQ(run.copy().scalar("SELECT count(*) FROM mirrors WHERE target LIKE '%Hunter2Pw%'"),
                  CellValue(std::int64_t{scrubbed ? 0 : ROWS}));
    } else {
        // The virtual column is not evaluated by the check of the copy either.
        EXPECT_EQ(run.copy().text("PRAGMA integrity_check"), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(HostileSchemas, CostlySchema, ::testing::ValuesIn(costly_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The audit leaves out what SQLite computes on each read, and searches a stored generated
// column, which the file holds like any other.
TEST(HostileSchemas, AStoredGeneratedColumnIsAuditedAndAVirtualOneIsNot) {
    SanitizerCase run;
    build(run,
          "CREATE TABLE mirrors (id INTEGER PRIMARY KEY, target TEXT,"
          " shown TEXT GENERATED ALWAYS AS ('push to ' || target) STORED,"
          " echo TEXT GENERATED ALWAYS AS (target) VIRTUAL);"
          "INSERT INTO mirrors (id, target) VALUES (1, 'sftp://svc:Hunter2Pw@10.1.2.3');");
    run.run();
    ASSERT_TRUE(succeeded(run));
    std::vector<std::string> audited;
    for (const std::string& message : log_messages(run.log())) {
        if (message.find("Table 'mirrors'") != std::string::npos) {
            audited.push_back(message);
        }
    }
    const std::string found = ": 1 row holds a URL with a user name and password (row ids 1)";
    EXPECT_EQ(audited, (std::vector<std::string>{"Table 'mirrors', column 'target'" + found,
                                                 "Table 'mirrors', column 'shown'" + found}));
    EXPECT_EQ(run.log().find("Hunter2Pw"), std::string::npos);
}

// The copy's triggers never fire on the tool's writes, and its views are never read: a
// function that either would call is not called.
TEST(HostileSchemas, TriggersAndViewsOfTheCopyAreNotRun) {
    SanitizerCase run;
    build(run,
          "CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);"
          "INSERT INTO notification_destinations VALUES (1, 'mail', 'ops@company.test');"
          "CREATE TABLE seen (v);"
          "CREATE TRIGGER keep AFTER UPDATE ON notification_destinations"
          " BEGIN INSERT INTO seen VALUES (old.email || hex(zeroblob(200000000))); END;"
          "CREATE VIEW loader AS SELECT load_extension('/nonexistent/library') AS loaded;");
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(run.copy().scalar("SELECT count(*) FROM seen"), CellValue(std::int64_t{0}));
    EXPECT_TRUE(is_safe_email(run.copy().text("SELECT email FROM notification_destinations")));
    EXPECT_EQ(run.copy().scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('keep', 'loader')"),
              CellValue(std::int64_t{2}));
}

// A virtual generated column that a rule reads is read: the storage rule takes the type of a
// configuration from one.
TEST(HostileSchemas, AVirtualColumnThatARuleReadsIsRead) {
    SanitizerCase run;
    build(run,
          "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, config TEXT,"
          " type TEXT GENERATED ALWAYS AS ('azure') VIRTUAL);"
          "INSERT INTO storage_configs (id, name, config) VALUES"
          " (1, 'archive', '{\"endpoint\": \"storage.corp.io:9000\", \"bucket\": \"corp-archive\"}');");
    run.run();
    ASSERT_TRUE(succeeded(run));
    const sanitize::json::Value config = json_of(run.copy().scalar("SELECT config FROM storage_configs"));
    EXPECT_EQ(text_member(config, "endpoint"), "blob.core.windows.net");
    EXPECT_EQ(text_member(config, "bucket"), "fakebucket");
}

// The run ended in one line that names the bound of a value's length, the table and the
// source, soon and with little memory.
void expect_the_length_bound_named(const SanitizerCase& run, const std::string& table) {
    ASSERT_TRUE(failed_with(run, "DatabaseError"));
    const std::string line = other_lines(run.result().err).at(0);
    EXPECT_NE(line.find("string or blob too big: a value or row of more than " +
                        std::to_string(sanitize::constants::SqliteLimits::LENGTH) + " bytes"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("table '" + table + "'"), std::string::npos) << line;
    EXPECT_NE(line.find("while sanitizing '"), std::string::npos) << line;
    EXPECT_LT(peak_child_rss_kib(), PEAK_RSS_BOUND_KIB);
}

// A row that a rule rewrites gets its generated columns computed by SQLite, whatever the
// rule sets: the bound of the length of a value ends the run in one line, soon and with little
// memory, where the column would take 900 MB for each of the rows.
TEST(HostileSchemas, AHugeVirtualColumnOfARowThatARuleRewritesEndsTheRunInOneLine) {
    SanitizerCase run;
    build(run, std::string("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT, ") +
                   HUGE_VIRTUAL + ");");
    fill(run, "notification_destinations", "email", "ops#@company.test");
    run.run();
    expect_the_length_bound_named(run, "notification_destinations");
}

// A column that the rule reads is read, whatever it costs: the bound of the length of a value
// ends the run, in one line that names the table and the bound.
TEST(HostileSchemas, AValueOverTheLengthBoundThatARuleReadsEndsTheRunInOneLine) {
    SanitizerCase run;
    build(run,
          "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, type TEXT, config TEXT,"
          " name BLOB GENERATED ALWAYS AS (zeroblob(300000000)) VIRTUAL);"
          "INSERT INTO storage_configs (id, type, config) VALUES (1, 's3', '{}');");
    run.run();
    expect_the_length_bound_named(run, "storage_configs");
}

}  // namespace
}  // namespace testing_support
