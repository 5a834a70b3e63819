// Full-text indexes over text that the rules and the scrub rewrite: an index whose text lives
// in a table is built anew from it, so that none of its terms is an original; one that keeps
// no text of its own has its terms searched in order, and is emptied under --scrub. Each
// original is planted after a term that shares its first letters, so that the index keeps it
// as a shared prefix and a tail, which no search of the bytes sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

constexpr const char* TOKEN = "apitokensecret11112222333344445555666677778888";
constexpr const char* EMAIL = "alice.smith@acme-corp.com";
// The words of EMAIL, as the index keeps them.
const std::vector<std::string> EMAIL_TERMS = {"alice", "smith", "acme", "corp"};

std::string message() {
    return std::string("apitokensecretAAAA then ") + TOKEN + " for " + EMAIL;
}

// A token and an address that rules replace, and an error message that holds both, which the
// audit finds and the scrub rewrites.
void base(SanitizerCase& run) {
    run.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
    run.exec("INSERT INTO api_tokens VALUES (1, 'ci', ?)", {CellValue(std::string(TOKEN))});
    run.exec("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email);");
    run.exec("INSERT INTO notification_destinations VALUES (1, 'mail', ?)", {CellValue(std::string(EMAIL))});
    run.exec("CREATE TABLE errors (id INTEGER PRIMARY KEY, message TEXT);");
    run.exec("INSERT INTO errors VALUES (7, ?)", {CellValue(message())});
}

struct IndexCase {
    const char* name;
    const char* declaration;
    // How the index gets its rows in the source.
    const char* fill;
    bool fts5;
    bool contentless;
};

const std::vector<IndexCase> INDEXES = {
    {"ext5", "fts5(message, content='errors', content_rowid='id')", "INSERT INTO ext5(ext5) VALUES('rebuild')", true,
     false},
    {"int5", "fts5(message)", "INSERT INTO int5(rowid, message) SELECT id, message FROM errors", true, false},
    {"bare5", "fts5(message, content='')", "INSERT INTO bare5(rowid, message) SELECT id, message FROM errors", true,
     true},
    {"ext4", "fts4(message, content=\"errors\")", "INSERT INTO ext4(ext4) VALUES('rebuild')", false, false},
    {"int4", "fts4(message)", "INSERT INTO int4(docid, message) SELECT id, message FROM errors", false, false},
    {"bare4", "fts4(message, content='')", "INSERT INTO bare4(docid, message) SELECT id, message FROM errors", false,
     true},
    {"int3", "fts3(message)", "INSERT INTO int3(docid, message) SELECT id, message FROM errors", false, false},
};

void add_index(SanitizerCase& run, const IndexCase& index) {
    run.exec(std::string("CREATE VIRTUAL TABLE ") + index.name + " USING " + index.declaration + ";");
    run.exec(std::string(index.fill) + ";");
}

// Every term the index keeps, from SQLite's own view of its terms.
std::vector<std::string> terms_of(Sqlite& db, const IndexCase& index) {
    const std::string view = std::string("terms_") + index.name;
    db.exec("CREATE VIRTUAL TABLE temp." + view + " USING " + (index.fts5 ? "fts5vocab" : "fts4aux") + "(main, " +
            index.name + (index.fts5 ? ", 'row')" : ")"));
    std::vector<std::string> terms;
    for (const auto& row : db.query("SELECT DISTINCT term FROM temp." + view)) {
        terms.push_back(text_of(row[0]));
    }
    db.exec("DROP TABLE temp." + view);
    return terms;
}

bool holds_term(const std::vector<std::string>& terms, const std::string& term) {
    return std::find(terms.begin(), terms.end(), term) != terms.end();
}

std::size_t matches(Sqlite& db, const IndexCase& index, const std::string& query) {
    return db
        .query(std::string("SELECT rowid FROM ") + index.name + " WHERE " + index.name + " MATCH ?", {CellValue(query)})
        .size();
}

void expect_sound(SanitizerCase& run, const IndexCase& index) {
    // FTS4's own check compares the index with the text, which a contentless table lacks.
    if (!index.fts5 && index.contentless) {
        EXPECT_EQ(integrity_of(run.copy_path()), "ok");
        return;
    }
    run.copy().exec(std::string("INSERT INTO ") + index.name + "(" + index.name + ") VALUES('integrity-check')");
    EXPECT_EQ(integrity_of(run.copy_path()), "ok");
}

void expect_no_original(SanitizerCase& run, const IndexCase& index) {
    const std::vector<std::string> terms = terms_of(run.copy(), index);
    EXPECT_FALSE(holds_term(terms, TOKEN));
    for (const std::string& word : EMAIL_TERMS) {
        EXPECT_FALSE(holds_term(terms, word)) << word;
    }
    EXPECT_EQ(matches(run.copy(), index, TOKEN), 0u);
    EXPECT_EQ(matches(run.copy(), index, "\"alice smith acme corp com\""), 0u);
}

// Under --scrub the message is rewritten, and every index follows it: one built from the
// rewritten text, one without text of its own emptied with a WARNING that names it.
TEST(FullText, ScrubLeavesNoOriginalInAnyIndex) {
    for (const IndexCase& index : INDEXES) {
        SCOPED_TRACE(index.name);
        SanitizerCase run;
        base(run);
        add_index(run, index);
        run.run({"--scrub"});
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        const std::string fake = text_of(run.copy().scalar("SELECT token FROM api_tokens WHERE id = 1"));
        const std::string text = text_of(run.copy().scalar("SELECT message FROM errors WHERE id = 7"));
        ASSERT_EQ(text.find(TOKEN), std::string::npos);
        ASSERT_NE(text.find(fake), std::string::npos);
        expect_no_original(run, index);
        expect_sound(run, index);
        const std::vector<std::string> warnings = messages_of(run.log(), "Audit");
        const std::string emptied = std::string("Table '") + index.name + "': the " + (index.fts5 ? "FTS5" : "FTS4") +
                                    " index held values that rules replaced and cannot be built anew (it is "
                                    "contentless, and keeps only its terms): it is emptied";
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), emptied), index.contentless ? 1 : 0);
        for (const std::string& warning : warnings) {
            EXPECT_EQ(warning.find("still hold"), std::string::npos) << warning;
        }
        if (!index.contentless) {
            // Built from the rewritten text: the fake is found, the words around it stay.
            EXPECT_EQ(matches(run.copy(), index, fake), 1u);
            EXPECT_EQ(matches(run.copy(), index, "apitokensecretAAAA"), 1u);
        } else {
            EXPECT_EQ(run.copy()
                          .query(std::string("SELECT rowid FROM ") + index.name + " WHERE " + index.name +
                                 " MATCH 'apitokensecretAAAA'")
                          .size(),
                      0u);
        }
    }
}

// An index over a column a rule writes is built anew from the fakes before the audit: the
// copy's index holds no original, without --scrub.
TEST(FullText, IndexOverAColumnARuleWritesFollowsTheRule) {
    for (const char* module : {"fts5", "fts4"}) {
        SCOPED_TRACE(module);
        SanitizerCase run;
        base(run);
        run.exec("DELETE FROM errors;");
        const bool fts5 = std::string(module) == "fts5";
        run.exec(std::string("CREATE VIRTUAL TABLE tok USING ") + module +
                 (fts5 ? "(token, content='api_tokens', content_rowid='id');" : "(token, content='api_tokens');"));
        run.exec("INSERT INTO tok(tok) VALUES('rebuild');");
        run.run();
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        const IndexCase index{"tok", "", "", fts5, false};
        const std::vector<std::string> terms = terms_of(run.copy(), index);
        EXPECT_FALSE(holds_term(terms, TOKEN));
        const std::string fake = text_of(run.copy().scalar("SELECT token FROM api_tokens WHERE id = 1"));
        EXPECT_EQ(matches(run.copy(), index, fake), 1u);
        expect_sound(run, index);
        EXPECT_TRUE(messages_of(run.log(), "Audit").empty()) << run.log();
    }
}

// Without --scrub, a contentless index that keeps the words of a replaced value in order is
// reported; under --strict it refuses the copy. FTS4 keeps no positions: the token, one term,
// is found all the same.
TEST(FullText, ContentlessIndexWithAnOriginalIsReportedAndRefused) {
    const std::vector<std::pair<const IndexCase*, std::vector<std::string>>> cases = {
        {&INDEXES[2],
         {"Table 'bare5', column 'message': 1 row still holds a value that a rule replaced, in the terms of a "
          "full-text index (row ids 7)"}},
        {&INDEXES[5],
         {"Table 'bare4', column 'message': 1 row still holds a value that a rule replaced, in the terms of a "
          "full-text index (the index does not tell which rows; FTS4 keeps no positions that can be read, so only "
          "a value of one term is found)"}},
    };
    for (const auto& [index, expected] : cases) {
        SCOPED_TRACE(index->name);
        {
            SanitizerCase run;
            base(run);
            add_index(run, *index);
            run.run();
            ASSERT_TRUE(succeeded(run)) << run.result().err;
            std::vector<std::string> found;
            for (const std::string& warning : messages_of(run.log(), "Audit")) {
                if (warning.starts_with(std::string("Table '") + index->name + "'")) {
                    found.push_back(warning);
                }
            }
            EXPECT_EQ(found, expected);
        }
        {
            SanitizerCase run;
            base(run);
            add_index(run, *index);
            run.exec("DELETE FROM errors;");
            run.run({"--strict"});
            EXPECT_EQ(run.result().status, 3);
            EXPECT_FALSE(fs::exists(run.copy_path()));
            EXPECT_NE(run.result().err.find("the audit found 1 leftover"), std::string::npos) << run.result().err;
        }
    }
}

// Only the words of the address, in order, are left in a contentless index: found as the
// sequence of its terms, and emptied under --scrub.
TEST(FullText, AddressSplitIntoWordsIsFoundInOrder) {
    SanitizerCase run;
    base(run);
    run.exec("DELETE FROM errors;");
    run.exec("CREATE VIRTUAL TABLE bare USING fts5(note, content='');");
    run.exec(
        "INSERT INTO bare(rowid, note) VALUES (3, 'mail to Alice.Smith at acme-corp.com'), "
        "(4, ?)",
        {CellValue(std::string("contact: ") + EMAIL + ", please")});
    run.run();
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    std::vector<std::string> found;
    for (const std::string& warning : messages_of(run.log(), "Audit")) {
        if (warning.starts_with("Table 'bare'")) {
            found.push_back(warning);
        }
    }
    // Row 3 holds the customer's domain, which is a value the audit looks for too.
    EXPECT_EQ(found, (std::vector<std::string>{"Table 'bare', column 'note': 2 rows still hold a value that a rule "
                                               "replaced, in the terms of a full-text index (row ids 3, 4)"}));
}

// An index that cannot be read (a shadow table damaged, a tokenizer that this build lacks) is
// reported, and refuses the copy under --strict.
TEST(FullText, UnreadableIndexIsReported) {
    const std::vector<std::pair<const char*, const char*>> fixtures = {
        {"damaged",
         "CREATE VIRTUAL TABLE bare USING fts5(note, content='');"
         "INSERT INTO bare(rowid, note) VALUES (3, 'some words here');"
         "UPDATE bare_data SET block = x'00ffffff' WHERE id > 10;"},
        {"tokenizer",
         "PRAGMA writable_schema = ON;"
         "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', 'bare', 'bare', 0, "
         "'CREATE VIRTUAL TABLE bare USING fts5(note, tokenize = ''no_such_tokenizer'')');"
         "PRAGMA writable_schema = OFF;"},
    };
    for (const auto& [what, fixture] : fixtures) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(what) + (strict ? " --strict" : ""));
            SanitizerCase run;
            base(run);
            run.exec("DELETE FROM errors;");
            run.exec(fixture);
            run.run(strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
            if (strict) {
                EXPECT_EQ(run.result().status, 3);
                EXPECT_FALSE(fs::exists(run.copy_path()));
                EXPECT_NE(run.result().err.find("the audit found 1 leftover"), std::string::npos) << run.result().err;
                continue;
            }
            ASSERT_TRUE(succeeded(run)) << run.result().err;
            std::size_t reported = 0;
            for (const std::string& warning : messages_of(run.log(), "Audit")) {
                reported += warning.starts_with("Table 'bare': the full-text index cannot be read (") ? 1 : 0;
            }
            EXPECT_EQ(reported, 1u) << run.log();
        }
    }
}

}  // namespace
