// The full-text indexes of a file: what their statements declare, where their text lives, and
// reading and emptying them on the hardened connections the tool opens (trusted_schema off,
// defensive, read-only for the search).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packages/audit/connection.hpp"
#include "packages/audit/full_text.hpp"
#include "support/test_helpers.hpp"

namespace sanitize::audit {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;

// Runs the full-text functions first on statement strings alone, then on real files in a temporary
// directory, and last checks the term splitter on plain text. In the file tests a plain Sqlite
// helper builds the data and is closed by its block before a tool connection opens the same path.
// list_full_text turns the catalogue into FullTextIndex entries, and these entries are what
// rebuilding, reading and emptying take. The tests address them by position, so the order of the
// CREATE statements is part of what they rely on.
struct DeclarationCase {
    const char* statement;
    std::optional<FullTextModule> module;  // none: no full-text table
    // No value means the option is absent, while an empty string means content='' was written,
    // which makes an index contentless. The two must stay apart.
    std::optional<std::string> content;
};

TEST(FullTextDeclarations, ModuleAndContentAreReadAsSqliteReadsThem) {
    // Names may stand bare, in single or double quotes or in brackets, and a doubled quote inside
    // a quoted name stands for one: "my ""odd"" table" is read as my "odd" table. A comma inside
    // quotes does not end the option, so 'c, d' is one name.
    const std::vector<DeclarationCase> cases = {
        {"CREATE VIRTUAL TABLE t USING fts5(a, b)", FullTextModule::Fts5, std::nullopt},
        {"create virtual table \"t\" using FTS4(a)", FullTextModule::Fts4, std::nullopt},
        {"CREATE VIRTUAL TABLE t USING fts3", FullTextModule::Fts3, std::nullopt},
        {"CREATE VIRTUAL TABLE main.t USING fts5(a, content='errors', content_rowid='id')", FullTextModule::Fts5,
         "errors"},
        {"CREATE VIRTUAL TABLE t USING fts4(a, content=\"my \"\"odd\"\" table\")", FullTextModule::Fts4,
         "my \"odd\" table"},
        {"CREATE VIRTUAL TABLE t USING fts5(a, content = [errors])", FullTextModule::Fts5, "errors"},
        {"CREATE VIRTUAL TABLE t USING fts4(a, content=errors)", FullTextModule::Fts4, "errors"},
        {"CREATE VIRTUAL TABLE t USING fts5(a, content='')", FullTextModule::Fts5, ""},
        {"CREATE VIRTUAL TABLE IF NOT EXISTS t USING fts5(a, CONTENT='')", FullTextModule::Fts5, ""},
        // A name, a column or a tokenizer's argument that only looks like the option.
        {"CREATE VIRTUAL TABLE \"content='x'\" USING fts5(a)", FullTextModule::Fts5, std::nullopt},
        {"CREATE VIRTUAL TABLE t USING fts5(\"content\", tokenize = 'unicode61 content=x')", FullTextModule::Fts5,
         std::nullopt},
        {"CREATE VIRTUAL TABLE t USING fts5(a, tokenize = \"porter unicode61\", content = 'c, d')",
         FullTextModule::Fts5, "c, d"},
        {"CREATE VIRTUAL TABLE \"a using fts5(x\" USING rtree(id, x0, x1)", std::nullopt, std::nullopt},
        {"CREATE VIRTUAL TABLE t USING fts5vocab(main, x, 'row')", std::nullopt, std::nullopt},
        {"CREATE TABLE t (a TEXT)", std::nullopt, std::nullopt},
        // Not read whole: no parenthesis closes, something follows it, a quote never ends.
        {"CREATE VIRTUAL TABLE t USING fts5(a, content=''", std::nullopt, std::nullopt},
        {"CREATE VIRTUAL TABLE t USING fts5(a) ; DROP TABLE x", std::nullopt, std::nullopt},
        {"CREATE VIRTUAL TABLE t USING fts5(a, content='x)", std::nullopt, std::nullopt},
    };
    for (const DeclarationCase& test : cases) {
        SCOPED_TRACE(test.statement);
        const std::optional<FullTextDeclaration> declared = parse_full_text(test.statement);
        // A mismatch ends the whole test here, so the dereference of test.module below is reached
        // only when both sides hold a value. Rows without a module expect no declaration at all,
        // not one with empty fields.
        ASSERT_EQ(declared.has_value(), test.module.has_value());
        if (declared) {
            EXPECT_EQ(declared->module, *test.module);
            // Both sides are optionals, so an absent option does not compare equal to content=''.
            EXPECT_EQ(declared->content, test.content);
        }
    }
}

// One expected entry of the listing. content_table is empty where no table is named, but an index
// whose content table is missing still reports the name it asked for, as gone5 does with
// "dropped".
struct ListedCase {
    const char* name;
    FullTextModule module;
    FullTextContent content;
    const char* content_table;
};

// Every kind of index in one file, listed in catalogue order on a read-only hardened
// connection.
TEST(FullTextIndexes, EachIsListedWithWhereItsTextLives) {
    TempDir dir;
    const auto path = dir / "data.db";
    {
        Sqlite db(path);
        // The order of these statements is the order the listing is expected in. The tables that
        // each index creates for its own storage also land in the catalogue, as does the rtree
        // table, and none of them may be listed.
        db.exec(
            "CREATE TABLE errors (id INTEGER PRIMARY KEY, message TEXT);"
            "CREATE VIEW recent AS SELECT id, message FROM errors;"
            "CREATE VIRTUAL TABLE internal5 USING fts5(message);"
            "CREATE VIRTUAL TABLE external5 USING fts5(message, content='errors', content_rowid='id');"
            "CREATE VIRTUAL TABLE viewed5 USING fts5(message, content='recent', content_rowid='id');"
            "CREATE VIRTUAL TABLE bare5 USING fts5(message, content='');"
            "CREATE VIRTUAL TABLE gone5 USING fts5(message, content='dropped');"
            "CREATE VIRTUAL TABLE internal4 USING fts4(message);"
            "CREATE VIRTUAL TABLE \"odd \"\"name\"\"\" USING fts4(message, content=\"errors\");"
            "CREATE VIRTUAL TABLE bare4 USING fts4(message, content='');"
            "CREATE VIRTUAL TABLE internal3 USING fts3(message);"
            "CREATE VIRTUAL TABLE shapes USING rtree(id, x0, x1);");
        // A tokenizer of its own, which the tool's build does not have.
        db.exec(
            "PRAGMA writable_schema = ON;"
            "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', 'alien', 'alien', 0, "
            "'CREATE VIRTUAL TABLE alien USING fts5(message, tokenize = ''no_such_tokenizer'')');"
            "PRAGMA writable_schema = OFF;");
    }
    Connection db = open_for_reading(path.string());
    // The listing gets the raw handle only; db keeps ownership and closes the connection at the
    // end of the test.
    const std::vector<FullTextIndex> indexes = list_full_text(db.get());
    // Ten entries: the nine full-text tables created above, then alien, which was put into the
    // catalogue last. The table, the view and shapes have no entry.
    const std::vector<ListedCase> expected = {
        {"internal5", FullTextModule::Fts5, FullTextContent::Internal, ""},
        {"external5", FullTextModule::Fts5, FullTextContent::External, "errors"},
        {"viewed5", FullTextModule::Fts5, FullTextContent::External, "recent"},
        {"bare5", FullTextModule::Fts5, FullTextContent::Contentless, ""},
        {"gone5", FullTextModule::Fts5, FullTextContent::ContentMissing, "dropped"},
        {"internal4", FullTextModule::Fts4, FullTextContent::Internal, ""},
        {"odd \"name\"", FullTextModule::Fts4, FullTextContent::External, "errors"},
        {"bare4", FullTextModule::Fts4, FullTextContent::Contentless, ""},
        {"internal3", FullTextModule::Fts3, FullTextContent::Internal, ""},
        {"alien", FullTextModule::Fts5, FullTextContent::Unopenable, ""},
    };
    // Stops the test on a different count, because the loop indexes both lists with the same i.
    ASSERT_EQ(indexes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(indexes[i].name, expected[i].name);
        EXPECT_EQ(indexes[i].module, expected[i].module);
        EXPECT_EQ(indexes[i].content, expected[i].content);
        EXPECT_EQ(indexes[i].content_table, expected[i].content_table);
        // External covers tables and views alike, so external5 and viewed5 differ only in this
        // flag and in the name of their content.
        EXPECT_EQ(indexes[i].content_is_view, std::string(expected[i].name) == "viewed5");
        // A rebuild needs the text to be stored somewhere: in the index itself or in an existing
        // table or view. Contentless, missing and unopenable content offer none.
        const bool rebuildable =
            expected[i].content == FullTextContent::Internal || expected[i].content == FullTextContent::External;
        EXPECT_EQ(indexes[i].rebuildable(), rebuildable);
        if (expected[i].content == FullTextContent::Unopenable) {
            // The complaint has to carry the cause, here the name of the unknown tokenizer, so
            // that a reader learns why the index cannot be opened.
            EXPECT_NE(indexes[i].complaint.find("no_such_tokenizer"), std::string::npos) << indexes[i].complaint;
        } else {
            // Checked for gone5 too: the columns are known even when the content table does not
            // exist.
            EXPECT_EQ(indexes[i].columns, std::vector<std::string>{"message"});
        }
    }
}

// On the tool's hardened connections: built anew from the rewritten text; a contentless
// index read back in order of position, then emptied.
TEST(FullTextIndexes, RebuildReadAndEmptyOnHardenedConnections) {
    TempDir dir;
    const auto path = dir / "data.db";
    {
        Sqlite db(path);
        // No trigger links errors to its indexes, so the last UPDATE changes the table alone. All
        // three indexes still hold "secret alpha beta" for row 2 when the tool first opens the
        // file.
        db.exec(
            "CREATE TABLE errors (id INTEGER PRIMARY KEY, message TEXT);"
            "INSERT INTO errors VALUES (2, 'Secret Alpha beta'), (5, 'gamma');"
            "CREATE VIRTUAL TABLE ext USING fts5(message, content='errors', content_rowid='id');"
            "INSERT INTO ext(ext) VALUES('rebuild');"
            "CREATE VIRTUAL TABLE bare5 USING fts5(message, content='');"
            "INSERT INTO bare5(rowid, message) SELECT id, message FROM errors;"
            "CREATE VIRTUAL TABLE bare4 USING fts4(message, content='');"
            "INSERT INTO bare4(docid, message) SELECT id, message FROM errors;"
            "UPDATE errors SET message = 'fake words' WHERE id = 2;");
    }
    {
        Connection db = open_for_writing(path.string());
        std::vector<FullTextIndex> indexes = list_full_text(db.get());
        // Fixes the positions used from here on: 0 is ext, 1 is bare5 and 2 is bare4.
        ASSERT_EQ(indexes.size(), 3u);
        // The whole list is passed, including the two contentless indexes, and their presence must
        // not turn the result into a failure.
        EXPECT_TRUE(rebuild_indexes(db.get(), indexes));
        EXPECT_TRUE(indexes[0].complaint.empty()) << indexes[0].complaint;
        // Rebuilding what has no text fails, and leaves the index as it was.
        EXPECT_TRUE(rebuild_index(db.get(), indexes[1]).has_value());
    }
    Connection reader = open_for_reading(path.string());
    // Listed afresh on the reader. These entries are used again after the reader is closed, so
    // they may not depend on its connection.
    const std::vector<FullTextIndex> indexes = list_full_text(reader.get());
    std::vector<std::string> streams;
    // Flattens a stream into "row column: terms (rows)", with ? where the stream has no row. Row 2
    // of bare5 becomes "2 message: secret alpha beta (1)".
    const auto collect = [&](const TermStream& stream) {
        streams.push_back((stream.row ? std::to_string(*stream.row) : "?") + " " + stream.column + ": " + stream.terms +
                          " (" + std::to_string(stream.rows) + ")");
    };
    // In one pass, and in passes over ranges of rows that keep two instances each.
    for (const std::size_t per_pass : {INSTANCES_PER_PASS, std::size_t{2}}) {
        // Row 2 has three terms, one more than a pass of two instances keeps, and must still
        // arrive as one stream in order of position.
        read_term_streams(reader.get(), indexes[1], collect, per_pass);
        EXPECT_EQ(streams, (std::vector<std::string>{"2 message: secret alpha beta (1)", "5 message: gamma (1)"}));
        // collect only appends, so without this the next read would be compared together with the
        // streams of the last one.
        streams.clear();
    }
    // The FTS4 index yields one stream per term in alphabetical order, with no row to tie the
    // terms together.
    read_term_streams(reader.get(), indexes[2], collect);
    EXPECT_EQ(streams, (std::vector<std::string>{"? message: alpha (1)", "? message: beta (1)", "? message: gamma (1)",
                                                 "? message: secret (1)"}));
    // The rebuilt index holds the rewritten text only.
    {
        Sqlite db(path);
        EXPECT_EQ(db.query("SELECT rowid FROM ext WHERE ext MATCH 'secret'").size(), 0u);
        EXPECT_EQ(db.query("SELECT rowid FROM ext WHERE ext MATCH 'fake'").size(), 1u);
    }
    // Closed before the writer opens, since a read lock still held on the file could block the
    // writes that follow.
    reader.reset();
    {
        Connection db = open_for_writing(path.string());
        // The entry comes from the closed reader, while the work is done on the new writing
        // connection.
        empty_index(db.get(), indexes[1]);
        empty_index(db.get(), indexes[2]);
    }
    Sqlite db(path);
    // The query also shows that the table itself is still there, because a missing table would be
    // an error and not an empty result.
    EXPECT_EQ(db.query("SELECT rowid FROM bare5 WHERE bare5 MATCH 'secret'").size(), 0u);
    EXPECT_EQ(db.query("SELECT docid FROM bare4 WHERE bare4 MATCH 'secret'").size(), 0u);
    // Made again as it was: still contentless, and it takes new rows.
    db.exec("INSERT INTO bare4(docid, message) VALUES (9, 'delta')");
    EXPECT_EQ(db.query("SELECT docid FROM bare4 WHERE bare4 MATCH 'delta'").size(), 1u);
    // Looks at the whole file, so damage done while the indexes were emptied would show even where
    // the searches above succeed.
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
}

// Terms come back in lower case, joined by single spaces. Punctuation and the underscore separate
// terms, so "Brûlée_42" gives two, and text without a letter or digit gives an empty string. A
// capital sigma at the end of a word becomes σ, not the final form ς.
TEST(TermSplitter, SplitsAsTheDefaultTokenizerOfAnIndex) {
    const TermSplitter splitter;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alice.smith@acme-corp.com", "alice smith acme corp com"},
        {"APITOKENSECRET1111", "apitokensecret1111"},
        {"  Crème   Brûlée_42 ", "creme brulee 42"},
        {"---", ""},
        // Diacritics are removed from Latin letters only, as the index does.
        {"Ωμέγα ΣΊΣΥΦΟΣ", "ωμέγα σίσυφοσ"},
    };
    for (const auto& [text, terms] : cases) {
        EXPECT_EQ(splitter.terms_of(text), terms) << text;
    }
}

}  // namespace
}  // namespace sanitize::audit
