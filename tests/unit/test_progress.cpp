// The progress display line: figures, rate, and a width it never exceeds.
#include <gtest/gtest.h>

#include <string>

#include "support/progress.hpp"

namespace sanitize::progress {
namespace {

TEST(ProgressLine, ShowsTableRowsShareAndRate) {
    // 12345 of 200000 is 6.17%, shown as 6%. This form takes the rate itself, and 200 columns
    // leave the line uncut.
    EXPECT_EQ(format_line("site/data.db", "transfers", 12345, 200000, 41000.4, 200),
              "site/data.db: transfers 12,345/200,000 rows (6%), 41,000 rows/s");
    // With a total of zero there is no share to work out, so the percentage is left out.
    EXPECT_EQ(format_line("data.db", "empty", 0, 0, 0, 200), "data.db: empty 0/0 rows, 0 rows/s");
}

TEST(ProgressLine, ShowsBytesAndTheTimeOfAStepWithoutCount) {
    // This form takes elapsed seconds: 3.5 MB in 2.0 s is 1.75, shown as 1.8 MB/s.
    EXPECT_EQ(format_line("data.db", "copying", Unit::Bytes, 3 * 1024 * 1024 + 512 * 1024,
                          std::uint64_t{2} * 1024 * 1024 * 1024, 2.0, 200),
              "data.db: copying 3.5 MB/2.0 GB (0%), 1.8 MB/s");
    EXPECT_EQ(format_line("data.db", "compacting", Unit::Bytes, 512, 0, 0, 200), "data.db: compacting 512 B, 0 B/s");
    EXPECT_EQ(format_line("data.db", "syncing", Unit::None, 0, 0, 3.7, 200), "data.db: syncing, 3 s");
    // A count past its estimate never shows more than all of it.
    EXPECT_EQ(format_line("data.db", "audit", Unit::Rows, 12, 10, 1.0, 200), "data.db: audit 12/10 rows (100%), 12 rows/s");
}

TEST(ProgressLine, NeverReachesTheLastColumnAndNeverCutsACharacter) {
    // Three columns leave room for two bytes. The second would split the two-byte character after
    // "d", so that character is dropped whole.
    const std::string line = format_line("d\xC3\xA9j\xC3\xA0.db", "t", 1, 2, 3, 3);
    EXPECT_EQ(line, "d");
    for (int columns : {1, 2, 10, 20, 40}) {
        const std::string cut = format_line("data.db", "transfers", 1000000, 2000000, 5e6, columns);
        // A width of 1 is held to the bound for 2, so one byte may remain.
        EXPECT_LT(cut.size(), static_cast<std::size_t>(std::max(columns, 2))) << columns;
    }
}

}  // namespace
}  // namespace sanitize::progress
