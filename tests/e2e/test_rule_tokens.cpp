// Bootstrap tokens, API tokens and web hooks: every row gets a new token or URL, whatever it
// held before.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/rules_harness.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

// Checks that the sanitizer replaces the secret column of three tables, two holding tokens and one
// holding URLs, whatever the old value was. The tests loop over KINDS to build the same fixture
// for each table, call run(), and then check the copied rows and the trace entries in the log.
// is_new_value() picks the expected form from is_token. Tables without the secret column or
// without id mark the limits: the first pass through unchanged, the second end the run as soon as
// there is a row.
struct Kind {
    const char* table;
    const char* column;
    const char* class_name;
    bool is_token;  // otherwise a web-hook URL
};

// Every test here loops over this list, so a table added to it is covered by all of them.
// class_name must match the name in the trace log, not the SQL table.
const Kind KINDS[] = {
    {"bootstrap_tokens", "token", "BootstrapTokensTable", true},
    {"api_tokens", "token", "ApiTokensTable", true},
    {"web_hooks", "url", "WebHooksTable", false},
};

::testing::AssertionResult is_new_value(const Kind& kind, const std::string& value) {
    // 256 bits at five bits per base32 character take 51.2 characters, so a token has 52.
    if (kind.is_token) {
        if (is_token(value)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "\"" << value << "\" is not 52 base32 characters";
    }
    return has_shape(value, "http://{L}:{P}/");
}

TEST(TokenRules, EmptyTablesLogTraceAndWriteNothing) {
    SanitizerCase run;
    for (const Kind& kind : KINDS) {
        run.exec(std::string("CREATE TABLE ") + kind.table + " (id INTEGER PRIMARY KEY, " + kind.column + " TEXT);");
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (const Kind& kind : KINDS) {
        EXPECT_EQ(trace_count(run.log(), kind.class_name), 1u) << kind.class_name;
        // Appending an empty text turns the count into text, which lets it be compared with "0".
        EXPECT_EQ(run.copy().text(std::string("SELECT count(*) || '' FROM ") + kind.table), "0");
    }
    EXPECT_TRUE(table_warnings(run.log()).empty());
}

// Null, empty, numeric, blob and filled values are all replaced; the other columns stay.
TEST(TokenRules, EveryRowGetsNewValueAndOtherColumnsStay) {
    // Each table gets all six values, so URLs also land in token columns and tokens in the URL
    // column; the old form must not matter. The TEXT column stores 12345 as text, while the null
    // and the blob keep their class.
    const std::vector<CellValue> old_values = {
        std::monostate{},
        std::string(""),
        std::string("BOOTSTRAPSECRETAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
        std::string("https://hooks.corp.io/services/T000/B000/XXXX?key=HookSecret"),
        std::int64_t{12345},
        sanitize::Blob{{'s', 'e', 'c', 'r', 'e', 't'}},
    };
    SanitizerCase run;
    for (const Kind& kind : KINDS) {
        run.exec(std::string("CREATE TABLE ") + kind.table + " (id INTEGER PRIMARY KEY, name TEXT, " + kind.column +
                 ", created_at INTEGER);");
        for (std::size_t i = 0; i < old_values.size(); ++i) {
            // created_at alternates: rows with an even index hold 1700000001 and the others null,
            // so both a value and a null must survive the rewrite.
            run.exec(std::string("INSERT INTO ") + kind.table + " VALUES (?, ?, ?, ?)",
                     {static_cast<std::int64_t>(i + 1), "name " + std::to_string(i), old_values[i],
                      i % 2 ? CellValue(std::monostate{}) : CellValue(std::int64_t{1700000000 + 1})});
        }
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    // One set serves both token tables, so a value shared between them is caught as well. Two
    // tables of six rows must give 12 distinct tokens.
    std::set<std::string> tokens;
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.table);
        EXPECT_EQ(trace_count(run.log(), kind.class_name), 1u);
        // Ordering by id restores the insertion order, so index i means the same row here as in
        // old_values.
        auto rows = run.copy().query(std::string("SELECT id, name, ") + kind.column + ", created_at FROM " +
                                     kind.table + " ORDER BY id");
        ASSERT_EQ(rows.size(), old_values.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i + 1));
            EXPECT_EQ(rows[i][1], CellValue("name " + std::to_string(i)));
            EXPECT_EQ(rows[i][3], i % 2 ? CellValue(std::monostate{}) : CellValue(std::int64_t{1700000001}));
            const std::string value = text_of(rows[i][2]);
            EXPECT_TRUE(is_new_value(kind, value));
            if (kind.is_token) tokens.insert(value);
        }
    }
    // 256 random bits each: any repetition means tokens are not drawn per row.
    EXPECT_EQ(tokens.size(), 2 * old_values.size()) << "tokens repeat across rows or tables";
}

// An assignment to a column the row lacks is dropped; the row is written back as it was.
TEST(TokenRules, TableWithoutReplacedColumnIsWrittenBackAsRead) {
    SanitizerCase run;
    for (const Kind& kind : KINDS) {
        run.exec(std::string("CREATE TABLE ") + kind.table + " (id INTEGER PRIMARY KEY, secret TEXT, n REAL);");
        // The second row is null apart from its id, to show that nulls are written back as nulls
        // and 1.5 as a number.
        run.exec(std::string("INSERT INTO ") + kind.table + " VALUES (1, 'keep-me', 1.5), (2, NULL, NULL);");
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.table);
        auto rows = run.copy().query(std::string("SELECT id, secret, n FROM ") + kind.table + " ORDER BY id");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], (std::vector<CellValue>{std::int64_t{1}, std::string("keep-me"), 1.5}));
        EXPECT_EQ(rows[1], (std::vector<CellValue>{std::int64_t{2}, std::monostate{}, std::monostate{}}));
    }
}

TEST(TokenRules, TableWithoutIdEndsTheRunAtItsFirstRow) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.table);
        // A run per table is needed: the first failure ends the run, so tables sharing one would
        // not all be tested.
        SanitizerCase run;
        run.exec(std::string("CREATE TABLE ") + kind.table + " (name TEXT, " + kind.column + " TEXT);");
        run.exec(std::string("INSERT INTO ") + kind.table + " VALUES ('a', 'old');");
        run.run();
        EXPECT_TRUE(failed_with(run, "MissingColumnError"));
        // The trace entry is there despite the failure, so it is logged before the first row is
        // handled.
        EXPECT_EQ(trace_count(run.log(), kind.class_name), 1u);
    }
}

TEST(TokenRules, EmptyTableWithoutIdPasses) {
    // The three tables can share one run because none of them ends it: with no row to write back,
    // the missing id is not noticed.
    SanitizerCase run;
    for (const Kind& kind : KINDS) {
        run.exec(std::string("CREATE TABLE ") + kind.table + " (name TEXT, " + kind.column + " TEXT);");
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (const Kind& kind : KINDS)
        EXPECT_EQ(trace_count(run.log(), kind.class_name), 1u) << kind.class_name;
}

}  // namespace
