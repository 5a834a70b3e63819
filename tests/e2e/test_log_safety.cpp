// What a database or a folder name cannot do to the log: split a line, forge one, or send
// terminal commands; and what a planted link cannot do: make the run empty another file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// A hostile folder name and a hostile table name go through one run, then both standard error and
// the log file are read back line by line. Escaping has to happen only in what is logged, so the
// output folder is looked up by its raw name at the end.
TEST(LogSafety, ControlCharactersInNamesAreEscapedAndEveryEventIsOneLine) {
    Workspace space;
    // The text after the newline is a complete log prefix, so an unescaped name would put a
    // believable entry on a line of its own.
    const std::string folder = "site\n[2024-01-01 00:00:00,000] INFO [Sanitizer] forged";
    fs::create_directories(space.source() / folder);
    make_server_db(space.source() / folder / "data.db", {{std::int64_t{1}, std::string("Run")}},
                   {{std::int64_t{1}, std::string("abc")}},
                   "CREATE TABLE \"evil\nname\x1b[2J\" (id INTEGER PRIMARY KEY);");
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string& text : {result.err, space.log()}) {
        EXPECT_TRUE(other_lines(text).empty()) << "a line was split:\n" << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        for (const std::string& line : lines_of(text)) {
            // rfind with position 0 matches only at the start of the line, so the forged text may
            // still appear inside an escaped name.
            EXPECT_NE(line.rfind("[2024-01-01 00:00:00,000]", 0), 0U) << "a forged line: " << line;
        }
    }
    // The doubled backslash makes the expected text hold a backslash and the letter n, not a
    // newline.
    const std::string escaped_source =
        space.source().string() + "/site\\n[2024-01-01 00:00:00,000] INFO [Sanitizer] forged/data.db";
    EXPECT_EQ(count_lines_containing(result.err, "Processing '" + escaped_source + "'..."), 1U) << result.err;
    EXPECT_GE(count_lines_containing(result.err, "Unknown table 'evil\\nname\\x1b[2J'"), 1U) << result.err;
    // The copy itself keeps the names as they are.
    EXPECT_TRUE(fs::exists(space.output() / folder / "data.sanitized0.db"));
}

TEST(LogSafety, ALinkInPlaceOfTheLogFileIsRefusedAndItsTargetKept) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    write_file(space.root() / "victim.txt", "precious\n");
    fs::create_directories(space.output());
    // The link is planted before the run, so the tool finds it already standing where its log
    // belongs.
    fs::create_symlink(space.root() / "victim.txt", space.log_path());
    const RunResult result = space.run();
    EXPECT_EQ(result.status, 1);
    const auto lines = lines_of(result.err);
    // This must stop the test on a mismatch, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1U) << result.err;
    EXPECT_EQ(lines[0], "FileSystemError: cannot open '" + space.log_path().string() +
                            "': it is a symbolic link, which is never followed");
    // Opening the link for writing with truncation would have emptied this file.
    EXPECT_EQ(read_file(space.root() / "victim.txt"), "precious\n");
    EXPECT_TRUE(entries_containing(space.output(), ".sanitized").empty());
}

}  // namespace
}  // namespace testing_support
