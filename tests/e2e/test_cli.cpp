// The command line of sanitize_databases: help, usage errors, a missing source folder, and
// the exit statuses, run on the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(CommandLine, HelpPrintsDescriptionAndArgumentAndCreatesNothing) {
    for (const char* option : {"-h", "--help"}) {
        // Each spelling gets its own workspace, so an output folder made under "-h" cannot be
        // blamed on "--help".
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
    // The path comes first and is a usable source with a database in it, so help must win even
    // after a valid argument has been given.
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
        EXPECT_NE(lower(result.err).find("error"), std::string::npos) << c.what << ": no error message\n" << result.err;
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
        std::string expected = "FileNotFoundError: Source directory '" + path + "' not found!\n";
        // A file given in place of its folder: a second line says which folder to give.
        if (path == (space.root() / "plain_file").string()) {
            expected += "'" + path + "' is a file: give the folder that holds it ('" + space.root().string() + "')\n";
        }
        EXPECT_EQ(result.err, expected) << path;
        EXPECT_EQ(result.out, "") << path;
        EXPECT_FALSE(fs::exists(space.output())) << path << ": sanitizer_output was created";
    }
}

TEST(CommandLine, MissingSourceFolderLeavesAnEarlierLogUntouched) {
    Workspace space;
    fs::create_directories(space.output());
    // The log has to exist before the run, since the point is that a missing source is detected
    // before output.log is emptied. With an existing source the log is cleared, as the empty
    // folder test below expects.
    write_file(space.log_path(), "the log of an earlier run\n");
    const RunResult result = space.run({(space.root() / "gone").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(space.log(), "the log of an earlier run\n");
    EXPECT_EQ(entries_containing(space.output(), ""), std::vector<std::string>{"output.log"});
}

TEST(CommandLine, TrailingQuotesArePartOfThePathOnThisSystem) {
    // Only Windows drops trailing quotes; here a folder may really end in one.
    Workspace space;
    // The escape adds one double quote character, so the folder on disk is really named
    // with_quote" and no folder exists under the name without it. A program that dropped the quote
    // would report a missing source.
    const fs::path quoted = space.root() / "with_quote\"";
    fs::create_directories(quoted);
    make_simple_db(quoted / "data.db", "abc", "Run");
    fs::create_directories(space.root() / "plain");
    make_simple_db(space.root() / "plain" / "data.db", "abc", "Run");

    const RunResult found = space.run({quoted.string()});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(fs::is_regular_file(space.output() / "data.sanitized0.db"));

    // Two quotes are added to the path of a folder that exists and holds a database. If they were
    // stripped, the run would find "plain" and succeed, so status 1 shows that they were kept.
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
    // Needed beside the check above it, which a completely silent stderr would also pass.
    EXPECT_FALSE(log_lines(result.err).empty());
}

TEST(CommandLine, EmptySourceFolderIsACompleteRunWithAnEmptyLog) {
    Workspace space;
    fs::create_directories(space.output());
    // Old content is planted so that the empty log afterwards proves truncation; without it, a run
    // that never touched the file could look the same.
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
    // An ordinary file takes the very path of the output folder, so the folder cannot be created
    // there.
    write_file(space.output(), "a file, not a folder");
    const RunResult result = space.run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    const auto lines = lines_of(result.err);
    // This must be an ASSERT: lines[0] is read next and would be out of range if stderr were
    // empty.
    ASSERT_EQ(lines.size(), 1U) << result.err;
    // rfind with position 0 can only match at the start, so this is a "starts with" test that
    // leaves the rest of the message free.
    EXPECT_EQ(lines[0].rfind("FileSystemError", 0), 0U) << lines[0];
    EXPECT_EQ(read_file(space.output()), "a file, not a folder");
}

// Runs into one output folder at the same time: each writes its own copies, and the log that
// stands in the folder afterwards is one run's, whole, not the lines of several mixed.
TEST(CommandLine, ConcurrentRunsIntoOneFolderLeaveOneRunsLogWhole) {
    Workspace space;
    for (const char* site : {"a", "b", "c"}) {
        fs::create_directories(space.source() / site);
        make_many_transfers_db(space.source() / site / "data.db", 20000);
    }
    const fs::path output = space.root() / "out";
    constexpr int RUNS = 3;
    std::vector<RunResult> results;
    {
        std::vector<std::unique_ptr<StartedProgram>> runs;
        for (int run = 0; run < RUNS; ++run) {
            runs.push_back(std::make_unique<StartedProgram>(
                space.tool(), std::vector<std::string>{"--output-dir", output.string(), space.source().string()}));
        }
        for (auto& run : runs) {
            results.push_back(run->wait());
        }
    }
    // The runs overlapped: each began before another had ended (else this proves nothing).
    std::string last_start;
    std::string first_end = "~";
    for (const RunResult& result : results) {
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = lines_of(result.err);
        ASSERT_FALSE(lines.empty());
        last_start = std::max(last_start, lines.front().substr(0, 25));
        first_end = std::min(first_end, lines.back().substr(0, 25));
    }
    EXPECT_LT(last_start, first_end) << "the runs did not overlap";
    const std::string log = read_file(output / "output.log");
    int whole = 0;
    for (const RunResult& result : results) {
        whole += log == result.err;
    }
    EXPECT_EQ(whole, 1) << log;
    for (const char* site : {"a", "b", "c"}) {
        for (int run = 0; run < RUNS; ++run) {
            const fs::path copy = output / site / ("data.sanitized" + std::to_string(run) + ".db");
            EXPECT_EQ(integrity_of(copy), "ok") << copy;
        }
    }
}

}  // namespace
}  // namespace testing_support

namespace testing_support {
namespace {

// The line of a text that starts with "Usage:".
std::string usage_of(const std::string& text) {
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("Usage:", 0) == 0) return line;
    }
    // A missing usage line gives an empty string, so two texts without one would compare equal. A
    // caller comparing results has to rule that out first.
    return "";
}

TEST(CommandLine, VersionPrintsNameAndVersionAndCreatesNothing) {
    Workspace space;
    const RunResult result = space.run({"--version"});
    EXPECT_EQ(result.status, 0);
    // regex_match must cover the whole output, so "sanitize_databases 1.2.3" and one newline pass,
    // while "1.2", a suffix after the last number or a second line fail.
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(sanitize_databases \d+\.\d+\.\d+\n)"))) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(space.output()));
}

TEST(CommandLine, HelpListsEveryOptionAndTheExitStatuses) {
    Workspace space;
    const RunResult result = space.run({"--help"});
    ASSERT_EQ(result.status, 0);
    for (const char* text :
         {"-o,--output-dir DIR", "--no-progress", "--version", "-h,--help", "Exit status:", "130, 143, 129"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
    }
    for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 "}) {
        EXPECT_NE(result.out.find(status), std::string::npos) << status << "\n" << result.out;
    }
    // Two commands to start from; the options' texts say which go together, not CLI11's lists.
    EXPECT_NE(result.out.find("Examples:\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" --scrub --strict -o "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" --write-rules rules.yaml "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Excludes"), std::string::npos) << result.out;
}

// A mistyped option is named with the option that was likely meant; one far from every option
// with none.
TEST(CommandLine, AMistypedOptionGetsASuggestion) {
    Workspace space;
    const struct {
        const char* typed;
        const char* said;
    } cases[] = {
        {"--strcit", "unknown option '--strcit' (did you mean '--strict'?)"},
        {"--scrubb", "unknown option '--scrubb' (did you mean '--scrub'?)"},
        {"--no-audti", "unknown option '--no-audti' (did you mean '--no-audit'?)"},
        {"--reprot=run.json", "unknown option '--reprot=run.json' (did you mean '--report'?)"},
        {"--frobnicate", "unknown option '--frobnicate'\n"},
    };
    for (const auto& c : cases) {
        const RunResult result = space.run({c.typed, space.source().string()});
        EXPECT_EQ(result.status, 2) << c.typed;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
}

TEST(CommandLine, AnUnknownOptionIsNamedWithTheUsageLineOfTheHelp) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    // The expected usage line comes from the program's own help, so rewording it needs no change
    // here as long as help and errors stay the same.
    const std::string help_usage = usage_of(space.run({"--help"}).out);
    ASSERT_FALSE(help_usage.empty());
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    // The first two cases also lack a path, yet the unknown option is what must be reported. The
    // third shows that a valid path does not hide the bad option, and the fourth that a second
    // path is named as the surplus one.
    const Case cases[] = {
        {{"-x"}, "unknown option '-x'"},
        {{"--foo"}, "unknown option '--foo'"},
        {{"--foo", space.source().string()}, "unknown option '--foo'"},
        {{space.source().string(), "extra"}, "unexpected argument 'extra'"},
        {{}, "path is required"},
    };
    for (const Case& c : cases) {
        const RunResult result = space.run(c.arguments);
        EXPECT_EQ(result.status, 2) << c.named;
        EXPECT_EQ(usage_of(result.err), help_usage) << result.err;
        EXPECT_NE(result.err.find("sanitize_databases: error: " + c.named), std::string::npos) << result.err;
        // For "-x" alone both complaints would be true; only the one about the option may appear.
        if (c.named != "path is required") {
            EXPECT_EQ(result.err.find("path is required"), std::string::npos) << result.err;
        }
        EXPECT_FALSE(fs::exists(space.output()));
    }
}

// A usage error in the command line itself shows the help's usage line above its one error line
// and the way to the help below; one in a file or destination that an option names is its error
// line alone. Both escape the control characters of what they name.
TEST(CommandLine, EveryUsageErrorIsOneErrorLineAndOnlyTheCommandLineOnesShowTheUsage) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    write_file(space.root() / "bad.yaml", "version: 1\ntables:\n  t:\n    c: tokn\n");
    write_file(space.root() / "taken.yaml", "version: 1\n");
    const std::string help_usage = usage_of(space.run({"--help"}).out);
    ASSERT_FALSE(help_usage.empty());
    const std::string source = space.source().string();
    struct Case {
        std::vector<std::string> arguments;
        bool in_command_line;
        std::string error;  // how the error line begins, after "sanitize_databases: error: "
    };
    const Case cases[] = {
        {{"--frobnicate\x1b[1m", source}, true, "unknown option '--frobnicate\\x1b[1m'"},
        {{"--strict", "--no-audit", source}, true, "--strict excludes --no-audit"},
        {{"--inflate-limit", "0", source}, true, "--inflate-limit: Value 0 not in range"},
        {{}, true, "path is required"},
        {{"--rules", "bad.yaml", source}, false, "bad.yaml:4:8: unknown kind 'tokn'"},
        {{"--rules", "missing\x1b[1m.yaml", source}, false, "cannot read the rules file 'missing\\x1b[1m.yaml'"},
        {{"--write-rules", "taken.yaml", source}, false, "'taken.yaml' exists: --write-rules never replaces a file"},
        {{"--report", "", source}, false, "the report needs a file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const RunResult result = space.run(c.arguments, space.root());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> lines = lines_of(result.err);
        ASSERT_EQ(lines.size(), c.in_command_line ? 3u : 1u) << result.err;
        const std::string& error = c.in_command_line ? lines[1] : lines[0];
        EXPECT_EQ(error.rfind("sanitize_databases: error: " + c.error, 0), 0u) << result.err;
        if (c.in_command_line) {
            EXPECT_EQ(lines[0], help_usage);
            EXPECT_EQ(lines[2], "Run with --help for more information.");
        }
        EXPECT_FALSE(fs::exists(space.output()));
    }
}

TEST(CommandLine, OutputDirTakesEverythingTheDefaultFolderWould) {
    for (const bool relative : {false, true}) {
        Workspace space;
        make_simple_db(space.source() / "data.db", "abc", "Run");
        fs::create_directories(space.source() / "site");
        make_simple_db(space.source() / "site" / "history.db", "def", "Other");
        // Neither "chosen" nor "deeper" exists beforehand, so the program has to create the
        // missing parent as well.
        const fs::path chosen = space.root() / "chosen" / "deeper";
        const std::string argument = relative ? "chosen/deeper" : chosen.string();
        // Both spellings run into the same folder without clearing it. The first run writes
        // data.sanitized0.db and the second data.sanitized1.db, while the log and the JSON files
        // keep a single name. That gives four copies, two JSON files, one log and the "site"
        // folder: eight entries below.
        for (const char* option : {"-o", "--output-dir"}) {
            const RunResult result = space.run({option, argument, space.source().string()}, space.root());
            ASSERT_EQ(result.status, 0) << result.err;
        }
        EXPECT_FALSE(fs::exists(space.output())) << "nothing beside the executable";
        EXPECT_EQ(entries_containing(chosen, ""),
                  (std::vector<std::string>{"data.sanitized0.db", "data.sanitized1.db", "output.log", "site",
                                            "site/history.sanitized0.db", "site/history.sanitized1.db",
                                            "site/transfers_info.json", "transfers_info.json"}));
        EXPECT_EQ(integrity_of(chosen / "site" / "history.sanitized1.db"), "ok");
        // The "abc" given to the fixture appears as the key "ABC", and "def" from site/history.db
        // must not appear, because each folder has its own transfers_info.json.
        EXPECT_EQ(read_file(chosen / "transfers_info.json"), R"({"ABC": "Run"})");
    }
}

TEST(CommandLine, ADefaultFolderThatCannotBeCreatedPointsToOutputDir) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    write_file(space.output(), "a file, not a folder");
    const RunResult result = space.run();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("'" + space.output().string() + "'"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("default output folder"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--output-dir"), std::string::npos) << result.err;
    // With the option, the same run works.
    const RunResult chosen = space.run({"--output-dir", (space.root() / "out").string(), space.source().string()});
    // The blocking file is still in place, so success here shows that the default folder is not
    // needed once another is chosen.
    EXPECT_EQ(chosen.status, 0) << chosen.err;
}

// The source databases stand beside the copies when the output folder is the source folder or
// lies inside it: one warning at the start says so. A folder whose name merely begins with
// the source's name is not inside it.
TEST(CommandLine, AnOutputFolderInsideTheSourceIsWarnedAboutOnce) {
    struct Case {
        const char* output;  // relative to the workspace root
        bool warned;
    };
    const Case cases[] = {
        {"source", true},      {"source/out", true}, {"source/site/deeper/out", true},
        {"source-out", false}, {"elsewhere", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Workspace space;
        make_simple_db(space.source() / "data.db", "abc", "Run");
        const fs::path output = space.root() / c.output;
        const RunResult result = space.run({"--output-dir", output.string(), space.source().string()});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = lines_of(read_file(output / "output.log"));
        std::size_t warnings = 0;
        for (const std::string& line : lines) {
            warnings += line.find(" WARNING [Sanitizer] The output folder '" + output.string() +
                                  "' is the source folder or lies inside it") != std::string::npos;
        }
        EXPECT_EQ(warnings, c.warned ? 1U : 0U) << read_file(output / "output.log");
        if (c.warned) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines[0].find("WARNING"), std::string::npos) << "the warning comes first";
        }
    }
}

}  // namespace
}  // namespace testing_support
