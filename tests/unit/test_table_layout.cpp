// What the schema tells about writing rows back: which columns an update may set, how one
// row is addressed, and whether the key column can repeat (only then is a table read whole
// before its first update).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/database/sqlite.hpp"
#include "packages/database/table_layout.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;

struct LayoutCase {
    const char* schema;  // creates table t
    bool key_is_unique;
    std::vector<std::string> row_address;
    std::vector<std::string> computed;
};

TEST(TableLayout, KeyUniquenessAddressAndComputedColumnsFollowTheSchema) {
    const LayoutCase cases[] = {
        {"CREATE TABLE t (id INTEGER PRIMARY KEY, v)", true, {"_rowid_"}, {}},
        {"CREATE TABLE t (id integer primary key, v)", true, {"_rowid_"}, {}},
        // Not the rowid, but the primary key's own index keeps it unique.
        {"CREATE TABLE t (id INTEGER PRIMARY KEY DESC, v)", true, {"_rowid_"}, {}},
        {"CREATE TABLE t (id INT PRIMARY KEY, v)", true, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT PRIMARY KEY, v)", true, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT UNIQUE, v)", true, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT, v); CREATE UNIQUE INDEX u ON t (id)", true, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT COLLATE NOCASE, v); CREATE UNIQUE INDEX u ON t (id)", true, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT, v)", false, {"_rowid_"}, {}},
        {"CREATE TABLE t (id, v)", false, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT, v); CREATE INDEX i ON t (id)", false, {"_rowid_"}, {}},
        // Unique only together with another column, only for some rows, or under a
        // stricter comparison than the column's: ids can still repeat.
        {"CREATE TABLE t (id TEXT, v, UNIQUE (id, v))", false, {"_rowid_"}, {}},
        {"CREATE TABLE t (id INTEGER, v, PRIMARY KEY (id, v))", false, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT, v); CREATE UNIQUE INDEX u ON t (id) WHERE v > 0", false, {"_rowid_"}, {}},
        {"CREATE TABLE t (id TEXT COLLATE NOCASE, v); CREATE UNIQUE INDEX u ON t (id COLLATE BINARY)",
         false,
         {"_rowid_"},
         {}},
        {"CREATE TABLE t (id TEXT, v); CREATE UNIQUE INDEX u ON t (lower(id))", false, {"_rowid_"}, {}},
        // Without rowid: the primary key addresses the row.
        {"CREATE TABLE t (id TEXT PRIMARY KEY, v) WITHOUT ROWID", true, {"\"id\""}, {}},
        {"CREATE TABLE t (k INTEGER, id TEXT, v, PRIMARY KEY (v, k)) WITHOUT ROWID", false, {"\"v\"", "\"k\""}, {}},
        // Columns that shadow the rowid's names.
        {"CREATE TABLE t (_rowid_ TEXT, id TEXT, v)", false, {"rowid"}, {}},
        {"CREATE TABLE t (_rowid_, rowid, oid, id TEXT)", false, {}, {}},
        // Generated columns are never set.
        {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, a AS (substr(v, 1, 2)), b AS (length(v)) STORED)",
         true,
         {"_rowid_"},
         {"a", "b"}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.schema);
        TempDir dir;
        {
            Sqlite db(dir / "t.db");
            db.exec(c.schema);
        }
        Cursor cursor((dir / "t.db").string());
        const TableLayout layout = read_table_layout(cursor, "t", "id");
        EXPECT_TRUE(layout.has_key);
        EXPECT_EQ(layout.key_is_unique, c.key_is_unique);
        EXPECT_EQ(layout.row_address, c.row_address);
        EXPECT_EQ(layout.computed_columns, c.computed);
    }
}

TEST(TableLayout, ATableWithoutTheKeyColumnHasNoKey) {
    TempDir dir;
    {
        Sqlite db(dir / "t.db");
        db.exec("CREATE TABLE t (name TEXT UNIQUE, v)");
    }
    Cursor cursor((dir / "t.db").string());
    const TableLayout layout = read_table_layout(cursor, "t", "id");
    EXPECT_FALSE(layout.has_key);
    EXPECT_FALSE(layout.key_is_unique);
}

struct StoredColumnsCase {
    const char* schema;  // creates table t
    // The virtual generated column kept, if any.
    const char* kept;
    const char* list;
};

TEST(TableLayout, StoredColumnsLeaveOutOnlyTheVirtualGeneratedOnesNotAskedFor) {
    const StoredColumnsCase cases[] = {
        {"CREATE TABLE t (id INTEGER PRIMARY KEY, v)", nullptr, "*"},
        // A stored generated column is in the file.
        {"CREATE TABLE t (id, v, s GENERATED ALWAYS AS (v || 'x') STORED)", nullptr, "*"},
        {"CREATE TABLE t (id, g GENERATED ALWAYS AS (zeroblob(10)) VIRTUAL, \"odd \"\"name\", s AS (id) STORED)",
         nullptr, "\"id\", \"odd \"\"name\", \"s\""},
        {"CREATE TABLE t (id, g AS (zeroblob(10)), h AS (id + 1))", "h", "\"id\", \"h\""},
        // Nothing left out: the statement stays as it always was.
        {"CREATE TABLE t (id, g AS (zeroblob(10)))", "g", "*"},
        {"CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, "*"},
    };
    for (const StoredColumnsCase& c : cases) {
        TempDir dir;
        Sqlite(dir / "data.db").exec(c.schema);
        Cursor cursor((dir / "data.db").string());
        const std::string kept = c.kept == nullptr ? "" : c.kept;
        EXPECT_EQ(stored_columns(cursor.handle(), "t", [&](std::string_view column) { return column == kept; }), c.list)
            << c.schema;
        const std::string sql = "SELECT " + stored_columns(cursor.handle(), "t") + " FROM t";
        EXPECT_NE(try_prepare(cursor.handle(), sql), nullptr) << sql;
    }
    TempDir dir;
    Sqlite(dir / "data.db").exec("CREATE TABLE t (id)");
    Cursor cursor((dir / "data.db").string());
    EXPECT_EQ(stored_columns(cursor.handle(), "absent"), "*");
}

}  // namespace
}  // namespace sanitize
