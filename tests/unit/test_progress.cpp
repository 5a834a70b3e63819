// The progress display line: figures, rate, and a width it never exceeds.
#include <gtest/gtest.h>

#include <string>

#include "support/progress.hpp"

namespace sanitize::progress {
namespace {

TEST(ProgressLine, ShowsTableRowsShareAndRate) {
    EXPECT_EQ(format_line("site/data.db", "transfers", 12345, 200000, 41000.4, 200),
              "site/data.db: transfers 12,345/200,000 rows (6%), 41,000 rows/s");
    EXPECT_EQ(format_line("data.db", "empty", 0, 0, 0, 200), "data.db: empty 0/0 rows, 0 rows/s");
}

TEST(ProgressLine, NeverReachesTheLastColumnAndNeverCutsACharacter) {
    const std::string line = format_line("d\xC3\xA9j\xC3\xA0.db", "t", 1, 2, 3, 3);
    EXPECT_EQ(line, "d");
    for (int columns : {1, 2, 10, 20, 40}) {
        const std::string cut = format_line("data.db", "transfers", 1000000, 2000000, 5e6, columns);
        EXPECT_LT(cut.size(), static_cast<std::size_t>(std::max(columns, 2))) << columns;
    }
}

}  // namespace
}  // namespace sanitize::progress
