// The guard of every scan over a table's rows, on real SQLite files.
#include <gtest/gtest.h>

#include <string>

#include "packages/database/scan_guard.hpp"
#include "support/errors.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;

TEST(ScanGuard, RowidsThatDoNotRiseEndTheScanNamingTheTable) {
    TempDir folder;
    Sqlite db(folder / "data.db");
    db.exec("CREATE TABLE tokens (id INTEGER PRIMARY KEY, token TEXT); INSERT INTO tokens VALUES (1, 'a'), (5, 'b');");
    struct Case {
        const char* what;
        std::int64_t repeated;
    };
    for (const Case& c : {Case{"the same rowid again", 5}, Case{"a smaller rowid", 3}}) {
        SCOPED_TRACE(c.what);
        ScanGuard guard(db.handle(), "tokens");
        guard.row(1);
        guard.row(5);
        try {
            guard.row(c.repeated);
            FAIL() << "no error";
        } catch (const DatabaseError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("table 'tokens'"), std::string::npos) << message;
            EXPECT_NE(message.find("rowid " + std::to_string(c.repeated) + " comes after rowid 5"), std::string::npos)
                << message;
        }
    }
}

// The densest table a file can hold (rows of one null, the smallest cell there is) stays
// within the bound; one row past it is an error.
TEST(ScanGuard, TheMostRowsAreWhatTheFilesPagesHaveRoomFor) {
    TempDir folder;
    Sqlite db(folder / "data.db");
    db.exec(
        "PRAGMA page_size = 512; CREATE TABLE nulls (x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
        " INSERT INTO nulls SELECT NULL FROM n;");
    const auto pages = std::get<std::int64_t>(db.scalar("PRAGMA page_count"));
    ScanGuard guard(db.handle(), "nulls");
    EXPECT_EQ(guard.most_rows(), static_cast<std::uint64_t>(pages) * ((512 - 8) / 6));
    EXPECT_GE(guard.most_rows(), 20000U);
    for (std::uint64_t i = 0; i < guard.most_rows(); ++i) {
        guard.row();
    }
    EXPECT_THROW(guard.row(), DatabaseError);
}

}  // namespace
}  // namespace sanitize
