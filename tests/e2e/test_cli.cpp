// The command line of sanitize_databases: help, usage errors, a missing source folder, and
// the exit statuses, run on the real executable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(CommandLine, HelpPrintsDescriptionAndArgumentAndCreatesNothing) {
    for (const char* option : {"-h", "--help"}) {
        Workspace space;
        make_simple_db(space.source() / "data.db", "abc", "Run");
        const RunResult result = space.run({option});
        EXPECT_EQ(result.status, 0) << option;
        EXPECT_EQ(result.signal, 0) << option;
        EXPECT_NE(result.out.find("Sanitize customer's databases."), std::string::npos) << option << "\n" << result.out;
        EXPECT_NE(result.out.find("path to directory with databases"), std::string::npos) << option << "\n"
                                                                                          << result.out;
        EXPECT_NE(lower(result.out).find("usage"), std::string::npos) << option << "\n" << result.out;
        EXPECT_EQ(result.err, "") << option;
        EXPECT_FALSE(fs::exists(space.output())) << option << ": help must not create the output folder";
    }
}

TEST(CommandLine, HelpWinsOverAPathArgument) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    const RunResult result = space.run({space.source().string(), "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("path to directory with databases"), std::string::npos);
    EXPECT_FALSE(fs::exists(space.output()));
}

TEST(CommandLine, UsageErrorsExitWithTwoBeforeAnythingHappens) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
    };
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    const std::string source = space.source().string();
    const Case cases[] = {
        {"no argument", {}},
        {"two paths", {source, source}},
        {"three paths", {source, source, source}},
        {"unknown option", {"--frobnicate", source}},
    };
    const std::string before = tree_fingerprint(space.source());
    for (const Case& c : cases) {
        const RunResult result = space.run(c.arguments);
        EXPECT_EQ(result.status, 2) << c.what << "\n" << result.err;
        EXPECT_EQ(result.signal, 0) << c.what;
        EXPECT_NE(lower(result.err).find("usage"), std::string::npos) << c.what << ": no usage line\n" << result.err;
        EXPECT_NE(lower(result.err).find("error"), std::string::npos) << c.what << ": no error message\n"
                                                                      << result.err;
        EXPECT_TRUE(log_lines(result.err).empty()) << c.what << ": nothing may be logged\n" << result.err;
        EXPECT_FALSE(fs::exists(space.output())) << c.what << ": sanitizer_output was created";
    }
    EXPECT_EQ(tree_fingerprint(space.source()), before);
}

TEST(CommandLine, MissingSourceFolderIsAFileNotFoundErrorAndCreatesNothing) {
    Workspace space;
    write_file(space.root() / "plain_file", "not a folder");
    fs::create_directories(space.root() / "real");
    fs::create_symlink(space.root() / "nowhere", space.root() / "dangling");
    const std::vector<std::string> paths = {
        (space.root() / "does-not-exist").string(),
        (space.root() / "plain_file").string(),  // a file is not a folder
        (space.root() / "dangling").string(),    // a link to nothing
        (space.root() / "does-not-exist" / "deeper").string(),
        "relative/not/there",
    };
    for (const std::string& path : paths) {
        const RunResult result = space.run({path}, space.root());
        EXPECT_EQ(result.status, 1) << path;
        EXPECT_EQ(result.signal, 0) << path;
        EXPECT_EQ(result.err, "FileNotFoundError: Source directory '" + path + "' not found!\n") << path;
        EXPECT_EQ(result.out, "") << path;
        EXPECT_FALSE(fs::exists(space.output())) << path << ": sanitizer_output was created";
    }
}

TEST(CommandLine, MissingSourceFolderLeavesAnEarlierLogUntouched) {
    Workspace space;
    fs::create_directories(space.output());
    write_file(space.log_path(), "the log of an earlier run\n");
    const RunResult result = space.run({(space.root() / "gone").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(space.log(), "the log of an earlier run\n");
    EXPECT_EQ(entries_containing(space.output(), ""), std::vector<std::string>{"output.log"});
}

TEST(CommandLine, TrailingQuotesArePartOfThePathOnThisSystem) {
    // Only Windows drops trailing quotes; here a folder may really end in one.
    Workspace space;
    const fs::path quoted = space.root() / "with_quote\"";
    fs::create_directories(quoted);
    make_simple_db(quoted / "data.db", "abc", "Run");
    fs::create_directories(space.root() / "plain");
    make_simple_db(space.root() / "plain" / "data.db", "abc", "Run");

    const RunResult found = space.run({quoted.string()});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(fs::is_regular_file(space.output() / "data.sanitized0.db"));

    const std::string plain_with_quotes = (space.root() / "plain").string() + "\"\"";
    const RunResult missing = space.run({plain_with_quotes});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "FileNotFoundError: Source directory '" + plain_with_quotes + "' not found!\n");
}

TEST(CommandLine, CompleteRunExitsWithZeroAndLogsOnlyLogLines) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    const RunResult result = space.run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(other_lines(result.err).empty()) << "a complete run writes only log lines to stderr:\n" << result.err;
    EXPECT_FALSE(log_lines(result.err).empty());
}

TEST(CommandLine, EmptySourceFolderIsACompleteRunWithAnEmptyLog) {
    Workspace space;
    fs::create_directories(space.output());
    write_file(space.log_path(), "stale lines of an earlier run\n");
    const RunResult result = space.run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(space.log(), "") << "output.log must be emptied at the start of every run";
    EXPECT_EQ(entries_containing(space.output(), ""), std::vector<std::string>{"output.log"});
}

TEST(CommandLine, AFileWhereTheOutputFolderBelongsIsOneErrorLine) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    write_file(space.output(), "a file, not a folder");
    const RunResult result = space.run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1U) << result.err;
    EXPECT_EQ(lines[0].rfind("FileSystemError", 0), 0U) << lines[0];
    EXPECT_EQ(read_file(space.output()), "a file, not a folder");
}

}  // namespace
}  // namespace testing_support
