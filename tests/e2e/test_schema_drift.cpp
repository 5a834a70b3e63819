// A table with a rule that lacks a column the rule writes: the rule writes nothing there, so
// the run says so on the Audit logger, with or without the audit, and --strict refuses the
// copy. Where a rule needs the column to read it, the run still ends with the missing-column
// error, as before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

constexpr const char* KEPT_TOKEN = "RENAMEDCOLUMNTOKEN0123456789ABCDEFGHIJKLMNOPQRSTUV";

std::string warning(const std::string& table, const std::string& column) {
    return "Table '" + table + "' has no column '" + column + "' that its rule writes: that column was not sanitized";
}

struct DriftCase {
    const char* name;
    // Statements that build the source; the harness adds a complete, empty transfers table
    // unless `own_transfers` is set.
    std::string sql;
    bool own_transfers = false;
    // The Audit warnings, in order.
    std::vector<std::string> warnings;
    // Part of the --strict error line that names every missing column.
    std::string strict_reason;
};

const std::vector<DriftCase>& drift_cases() {
    static const std::vector<DriftCase> cases{
        {"RenamedTokenColumnWithRows",
         "CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token_hash TEXT);"
         "INSERT INTO api_tokens VALUES (1, 'ci', '" +
             std::string(KEPT_TOKEN) + "');",
         false,
         {warning("api_tokens", "token")},
         "'token' of 'api_tokens'"},
        // Column names are matched exactly, as the rule's writes are: "Token" is not written.
        {"ColumnInAnotherCase",
         "CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, Token TEXT);"
         "INSERT INTO bootstrap_tokens VALUES (1, 'BOOTSTRAPORIGINAL0123456789');",
         false,
         {warning("bootstrap_tokens", "token")},
         "'token' of 'bootstrap_tokens'"},
        {"TransfersWithoutBothSecrets",
         "CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);"
         "INSERT INTO job_runs VALUES (1, 'Nightly');"
         "CREATE TABLE transfers (id INTEGER PRIMARY KEY, folderid TEXT, job_run_id INTEGER, secret TEXT);"
         "INSERT INTO transfers VALUES (1, 'SOURCEFOLDERID0001', 1, 'GKEPTSECRET');",
         true,
         {warning("transfers", "rw_secret"), warning("transfers", "ro_secret")},
         "'rw_secret' of 'transfers', 'ro_secret' of 'transfers'"},
        // Without proxy rows the rule never reads the settings, so a missing column is no error.
        {"ClientsWithoutProxySettings",
         "CREATE TABLE clients (id INTEGER PRIMARY KEY, _type TEXT, settings TEXT);"
         "INSERT INTO clients VALUES (1, 'ClientModel', '{}');",
         false,
         {warning("clients", "advanced_settings")},
         "'advanced_settings' of 'clients'"},
    };
    return cases;
}

void PrintTo(const DriftCase& drift, std::ostream* out) {
    *out << drift.name;
}

class SchemaDrift : public ::testing::TestWithParam<DriftCase> {
protected:
    void build(SanitizerCase& run) const { run.exec(GetParam().sql); }
    std::unique_ptr<SanitizerCase> make() const {
        auto run = std::make_unique<SanitizerCase>(!GetParam().own_transfers);
        build(*run);
        return run;
    }
};

TEST_P(SchemaDrift, IsWarnedAboutOnceAfterTheRuleAndTheRunSucceeds) {
    auto run = make();
    run->run();
    ASSERT_TRUE(succeeded(*run));
    EXPECT_EQ(messages_of(run->log(), "Audit"), GetParam().warnings);
    for (const std::string& text : GetParam().warnings) {
        EXPECT_EQ(count_lines_containing(run->log(), "WARNING [Audit] " + text), 1u) << text;
    }
    EXPECT_TRUE(all_lines_well_formed(run->log()));
    EXPECT_EQ(run->log().find(KEPT_TOKEN), std::string::npos) << "a value is in the log";
}

TEST_P(SchemaDrift, IsStillWarnedAboutWithoutTheAudit) {
    auto run = make();
    run->run({"--no-audit"});
    ASSERT_TRUE(succeeded(*run));
    EXPECT_EQ(messages_of(run->log(), "Audit"), GetParam().warnings);
}

TEST_P(SchemaDrift, StrictRemovesTheCopyAndNamesTheColumns) {
    auto run = make();
    run->run({"--strict"});
    EXPECT_EQ(run->result().status, 3) << run->result().err;
    const auto errors = other_lines(run->result().err);
    ASSERT_EQ(errors.size(), 1u) << run->result().err;
    EXPECT_EQ(errors[0].rfind("AuditError: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(GetParam().strict_reason), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find(KEPT_TOKEN), std::string::npos) << errors[0];
    EXPECT_EQ(entries_containing(run->output_dir(), ".db"), std::vector<std::string>{}) << "no copy is left";
    EXPECT_TRUE(run->source_unchanged());
}

INSTANTIATE_TEST_SUITE_P(Audit, SchemaDrift, ::testing::ValuesIn(drift_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The warning tells the truth: the renamed column still holds what the source held.
TEST(SchemaDriftCopy, KeepsTheOriginalOfTheColumnItNames) {
    SanitizerCase run;
    run.exec(drift_cases()[0].sql);
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(run.copy().scalar("SELECT token_hash FROM api_tokens"), CellValue(std::string(KEPT_TOKEN)));
}

// Where the rule must read the missing column, the run ends with the missing-column error as
// it always did, and nothing more is logged about it.
TEST(SchemaDriftCopy, ColumnsTheRuleReadsStillEndTheRun) {
    for (const char* sql : {"CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, address TEXT);"
                            "INSERT INTO notification_destinations VALUES (1, 'ops@acme-corp.com');",
                            "CREATE TABLE app_config (id INTEGER PRIMARY KEY, config TEXT);"
                            "INSERT INTO app_config VALUES (1, '{}');"}) {
        SCOPED_TRACE(sql);
        SanitizerCase run;
        run.exec(sql);
        run.run();
        EXPECT_TRUE(failed_with(run, "MissingColumnError"));
        EXPECT_EQ(messages_of(run.log(), "Audit"), std::vector<std::string>{});
    }
}

// A database whose rule tables have every column they write logs no warning, and --strict
// passes: the check adds nothing to a clean run. Nor does a table that lacks columns but
// holds no row: an empty table leaks nothing.
TEST(SchemaDriftCopy, CompleteTablesAndEmptyTablesAreNotWarnedAbout) {
    const std::vector<std::string> sources = {
        "CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, token TEXT);"
        "CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, url TEXT);"
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, username TEXT, name TEXT, email TEXT);"
        "CREATE TABLE clients (id INTEGER PRIMARY KEY, _type TEXT, advanced_settings TEXT);",
        "CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, endpoint TEXT);"
        "CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE trackers (id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, username TEXT, email TEXT);"};
    for (const std::string& sql : sources) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, std::vector<std::string>{"--strict"},
              std::vector<std::string>{"--no-audit"}}) {
            SCOPED_TRACE(sql);
            SanitizerCase run;
            run.exec(sql);
            run.run(options);
            ASSERT_TRUE(succeeded(run)) << (options.empty() ? "" : options[0]);
            EXPECT_EQ(messages_of(run.log(), "Audit"), std::vector<std::string>{});
        }
    }
}

}  // namespace
