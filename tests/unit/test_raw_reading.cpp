// Reading a copy through SQLite's own calls: the rowid's free name, a cell's bytes, the
// catalogue's tables in order and a table's columns, on real SQLite files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/database/raw_reading.hpp"
#include "packages/database/sqlite_handles.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace testing_support;
using sanitize::free_rowid_name;

TEST(RawReading, TheRowidTakesTheFirstNameNoColumnTakes) {
    const struct {
        std::vector<std::string> columns;
        const char* expected;  // nullptr: every name is taken
    } cases[] = {
        {{"id", "name"}, "_rowid_"},
        {{"_ROWID_", "name"}, "rowid"},
        {{"_rowid_", "RowId"}, "oid"},
        {{"_rowid_", "rowid", "OID"}, nullptr},
        {{}, "_rowid_"},
    };
    for (const auto& c : cases) {
        const auto name = free_rowid_name(c.columns);
        if (c.expected == nullptr) {
            EXPECT_FALSE(name.has_value()) << ::testing::PrintToString(c.columns);
        } else {
            ASSERT_TRUE(name.has_value()) << ::testing::PrintToString(c.columns);
            EXPECT_EQ(*name, c.expected);
        }
    }
}

TEST(RawReading, CellsCatalogueAndColumnsAreReadAsSqliteHoldsThem) {
    TempDir temp;
    {
        Sqlite db(temp / "copy.db");
        db.exec(
            "CREATE TABLE b (id INTEGER PRIMARY KEY, rowid TEXT, body);"
            "CREATE TABLE a (x, y AS (x || 'y') VIRTUAL);"
            "CREATE VIRTUAL TABLE f USING fts5(message);");
        db.exec("INSERT INTO b (id, rowid, body) VALUES (1, 'r', ?)",
                {sanitize::CellValue(sanitize::Blob{{0, 1, 'z', 0xFF}})});
        db.exec("INSERT INTO b (id, rowid, body) VALUES (2, 'text with\nline', NULL)");
    }
    sanitize::Connection db = sanitize::open_connection((temp / "copy.db").string(), SQLITE_OPEN_READONLY);
    std::vector<std::string> names;
    for (const sanitize::CatalogueTable& table : sanitize::catalogue_tables(db.get())) {
        names.push_back(table.name);
    }
    // The full-text table's shadow tables follow it, in the catalogue's own order.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "b");
    EXPECT_EQ(names[1], "a");
    EXPECT_EQ(names[2], "f");
    EXPECT_EQ(sanitize::table_columns(db.get(), "a"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(sanitize::table_columns(db.get(), "a", false), std::vector<std::string>{"x"});
    EXPECT_EQ(sanitize::table_columns(db.get(), "f", false), std::vector<std::string>{"message"});
    EXPECT_TRUE(sanitize::table_columns(db.get(), "missing").empty());
    EXPECT_EQ(*free_rowid_name(sanitize::table_columns(db.get(), "b")), "_rowid_");

    sanitize::StatementHandle rows = sanitize::prepare_statement(db.get(), "SELECT id, rowid, body FROM b ORDER BY id");
    ASSERT_TRUE(sanitize::step(db.get(), rows.get()));
    EXPECT_EQ(sanitize::cell_bytes(rows.get(), 0), "");  // an integer has no bytes of its own
    EXPECT_EQ(sanitize::cell_bytes(rows.get(), 1), "r");
    EXPECT_EQ(sanitize::cell_bytes(rows.get(), 2), std::string("\x00\x01z\xFF", 4));
    ASSERT_TRUE(sanitize::step(db.get(), rows.get()));
    EXPECT_EQ(sanitize::column_text(rows.get(), 1), "text with\nline");
    EXPECT_EQ(sanitize::cell_bytes(rows.get(), 2), "");
    EXPECT_EQ(sanitize::column_text(rows.get(), 2), "");
}

}  // namespace
