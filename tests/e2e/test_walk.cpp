// The walk over the source tree: which files are taken, where their copies go, in which
// order folders are handled, links, repeated runs, and the layout of the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// Where the tool writes: beside the executable's real location.
fs::path output_of(const Workspace& space) {
    // fs::canonical resolves links and throws if the path does not exist, so call this only while
    // the tool is installed. The resolved spelling matters because callers compare the result with
    // paths in the log as plain text.
    return fs::canonical(space.tool()).parent_path() / "sanitizer_output";
}

// These three builders hold the exact wording of the log messages. They take the text from
// string(), because streaming a path would add double quotes around it.
std::string processing(const fs::path& source) {
    return "Processing '" + source.string() + "'...";
}
// Both paths go in exactly as spelled by the caller. Nothing is normalised here, so a copy path
// containing "/./" would not match the logged one.
std::string done(const fs::path& source, const fs::path& copy) {
    return "Done with '" + source.string() + "'. Sanitized db saved to '" + copy.string() + "'";
}
std::string saved(const fs::path& info) {
    return "Original transfers data saved to '" + info.string() + "'";
}

// Finds the first line equal to the whole text; a partial match does not count. The result is -1
// if there is none, which sorts below every real index, so an order check means something only
// once both lines are known to be present.
std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

TEST(Walk, OneDatabaseGivesCopyTransfersInfoAndTheseLogLines) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run one");
    // Taken before the run and compared at the end, so a run that changes the source tree fails
    // the test even if its output is right.
    const std::string before = tree_fingerprint(space.source());
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;

    const fs::path out = output_of(space);
    // The empty needle matches every entry, which makes this the complete content of the output
    // folder; any extra file left behind fails it. The comparison is ordered, so expected names
    // must be listed in order of their relative path.
    EXPECT_EQ(entries_containing(out, ""),
              (std::vector<std::string>{"data.sanitized0.db", "output.log", "transfers_info.json"}));
    EXPECT_EQ(integrity_of(out / "data.sanitized0.db"), "ok");
    // The database was made with "abc" and the key comes out as "ABC", so this pins the
    // upper-casing of the key as well as the exact JSON text.
    EXPECT_EQ(read_file(out / "transfers_info.json"), R"({"ABC": "Run one"})");

    const auto lines = parse_log(space.log());
    // Has to be an ASSERT: the loop below indexes lines by the rows of expected, and a shorter log
    // would be read past its end.
    ASSERT_EQ(lines.size(), 4U) << space.log();
    // Each row is level, logger and message. The order is part of the check: the table is reported
    // between the database's two lines, and the transfers info is saved after the copy.
    const std::vector<std::vector<std::string>> expected = {
        {"INFO", "Sanitizer", processing(space.source() / "data.db")},
        {"INFO", "Table", "[TransfersTable]: sanitizing..."},
        {"INFO", "Sanitizer", done(space.source() / "data.db", out / "data.sanitized0.db")},
        {"INFO", "Sanitizer", saved(out / "transfers_info.json")},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i][0]) << i;
        EXPECT_EQ(lines[i].logger, expected[i][1]) << i;
        EXPECT_EQ(lines[i].message, expected[i][2]) << i;
    }
    EXPECT_EQ(tree_fingerprint(space.source()), before);
}

TEST(Walk, LogLinesHaveTheLayoutAndGoToStderrAndTheLogFileAlike) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run one");
    {
        // The inner block ends the Sqlite object's lifetime before the tool runs, so the test does
        // not keep the database open meanwhile. The extra table is there to provoke the warning
        // checked below.
        Sqlite db(space.source() / "data.db");
        db.exec("CREATE TABLE custom_reports (id INTEGER PRIMARY KEY, title TEXT)");
    }
    fs::create_directories(space.source() / "site");
    make_simple_db(space.source() / "site" / "history.db", "def", "Run two");
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;

    const std::string log = space.log();
    // Calling back() on an empty string is undefined, so an empty log must stop the test here.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    for (const auto& line : lines_of(log)) {
        EXPECT_TRUE(is_log_line(line)) << "not in the log layout: " << line;
    }
    // Compares the two sequences as a whole, so a line that is missing, repeated or moved in one
    // of them fails.
    EXPECT_EQ(lines_of(log), lines_of(result.err)) << "stderr and output.log must hold the same lines in order";
    // Without this flag the loop would pass on a log that holds no warning at all.
    bool warned = false;
    for (const LogLine& line : parse_log(log)) {
        if (line.level == "WARNING") {
            warned = true;
            EXPECT_EQ(line.logger, "Table");
            EXPECT_EQ(
                line.message,
                "Unknown table 'custom_reports'. It won't be sanitized. Make sure it doesn't have sensitive data");
        }
    }
    EXPECT_TRUE(warned);
}

TEST(Walk, FoldersAreHandledBeforeTheirSubfoldersDepthFirst) {
    Workspace space;
    const fs::path s = space.source();
    const std::vector<fs::path> databases = {
        s / "data.db",       s / "a" / "history.db",       s / "a" / "b" / "data.db", s / "a" / "b" / "history.db",
        s / "c" / "data.db", s / "x" / "y" / "history.db",
    };
    int n = 0;
    // The counter gives each database its own name, folder0 to folder5, so no two of them hold the
    // same data.
    for (const fs::path& path : databases) {
        fs::create_directories(path.parent_path());
        make_simple_db(path, "folder" + std::to_string(n++), "Run");
    }
    // Two nested folders with no database in them, to show that they leave no trace in the output
    // or in the message count.
    fs::create_directories(s / "empty" / "deeper");
    const std::string before = tree_fingerprint(s);

    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tree_fingerprint(s), before);

    const fs::path out = output_of(space);
    EXPECT_EQ(entries_containing(out, "transfers_info.json"),
              (std::vector<std::string>{"a/b/transfers_info.json", "a/transfers_info.json", "c/transfers_info.json",
                                        "transfers_info.json", "x/y/transfers_info.json"}));
    EXPECT_EQ(
        entries_containing(out, ".sanitized"),
        (std::vector<std::string>{"a/b/data.sanitized0.db", "a/b/history.sanitized0.db", "a/history.sanitized0.db",
                                  "c/data.sanitized0.db", "data.sanitized0.db", "x/y/history.sanitized0.db"}));
    EXPECT_TRUE(fs::is_directory(out / "x")) << "intermediate folder of x/y";
    EXPECT_FALSE(fs::exists(out / "empty")) << "a folder without databases gets no output folder";

    const auto messages = messages_of(space.log(), "Sanitizer");
    // Six databases give 2 * 6 = 12 messages, and the five folders that hold them (the root, a,
    // a/b, c and x/y) add one saved line each, 17 in all. The folder x holds no database itself
    // and adds none. Table messages are left out by the logger filter.
    ASSERT_EQ(messages.size(), 2 * databases.size() + 5) << space.log();
    // Each database: its Processing line directly followed by its Done line.
    for (const fs::path& path : databases) {
        // For a database in the root, fs::relative gives ".", so the path reads
        // out/./data.sanitized0.db. The lexically_normal call in the comparison below removes that
        // dot.
        const fs::path copy = out / fs::relative(path.parent_path(), s) /
                              (path.stem().string() + ".sanitized0" + path.extension().string());
        const auto at = index_of(messages, processing(path));
        // Must come before the casts below: with -1 for a missing line, at + 1 would be 0 and the
        // first message would be compared instead.
        ASSERT_GE(at, 0) << path;
        ASSERT_LT(static_cast<std::size_t>(at + 1), messages.size());
        EXPECT_EQ(messages[static_cast<std::size_t>(at + 1)], done(path, copy.lexically_normal()));
    }
    // A folder's transfers info is written before anything below it is processed.
    auto saved_at = [&](const std::string& relative) {
        return index_of(messages, saved((relative.empty() ? out : out / relative) / "transfers_info.json"));
    };
    auto processing_at = [&](const fs::path& path) { return index_of(messages, processing(path)); };
    // Only the parent-before-child order is pinned. Which of a, c and x comes first is left open,
    // as folder listings come in no specified order.
    EXPECT_LT(saved_at(""), processing_at(s / "a" / "history.db"));
    EXPECT_LT(saved_at(""), processing_at(s / "c" / "data.db"));
    EXPECT_LT(saved_at(""), processing_at(s / "x" / "y" / "history.db"));
    EXPECT_LT(saved_at("a"), processing_at(s / "a" / "b" / "data.db"));
    EXPECT_LT(saved_at("a"), processing_at(s / "a" / "b" / "history.db"));
    // Both databases of a/b must come before its info file, while their order between themselves
    // is left open.
    EXPECT_LT(processing_at(s / "a" / "b" / "history.db"), saved_at("a/b"));
    EXPECT_LT(processing_at(s / "a" / "b" / "data.db"), saved_at("a/b"));
    // Depth first: the lines of one subtree are not interleaved with those of a sibling.
    auto span_of = [&](const std::string& top) {
        // Gives the first and last index of the messages that mention a folder, or -1 for both if
        // none does. The slashes around the name keep "a" from matching inside "data.db". For "a"
        // the span covers a/b too: three messages for a and five for a/b, so if it is handled
        // right after the root's three messages it runs from 3 to 10.
        std::ptrdiff_t first = -1, last = -1;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].find("/" + top + "/") != std::string::npos) {
                if (first < 0) first = static_cast<std::ptrdiff_t>(i);
                last = static_cast<std::ptrdiff_t>(i);
            }
        }
        return std::pair{first, last};
    };
    const std::map<std::string, std::pair<std::ptrdiff_t, std::ptrdiff_t>> spans = {
        {"a", span_of("a")}, {"c", span_of("c")}, {"x", span_of("x")}};
    for (const auto& [name, span] : spans) {
        for (const auto& [other, other_span] : spans) {
            // A span always overlaps itself, so comparing a folder with itself would fail.
            if (name == other) continue;
            // Two spans are disjoint when one ends before the other begins. Both directions are
            // accepted because the order of siblings is not fixed.
            const bool apart = span.second < other_span.first || other_span.second < span.first;
            EXPECT_TRUE(apart) << "subtrees " << name << " and " << other << " are interleaved:\n" << space.log();
        }
    }
}

TEST(Walk, OnlyFilesNamedExactlyDataDbOrHistoryDbAreTaken) {
    Workspace space;
    const fs::path s = space.source();
    // Each decoy is built as a real database, so wrongly taking one would show up as a copy and a
    // Processing line. The names cover case, suffix, prefix, a missing extension and a trailing
    // space. Data.db and DATA.DB must be separate files, so the test needs a case-sensitive file
    // system.
    for (const char* decoy : {"Data.db", "DATA.DB", "History.db", "data.db.bak", "data.sanitized0.db", "xdata.db",
                              "data.db-journal", "history.sqlite", "data", "data.db "}) {
        make_simple_db(s / decoy, "decoy", "Decoy");
    }
    // A folder named data.db is walked into, not copied.
    fs::create_directories(s / "data.db");
    make_simple_db(s / "data.db" / "history.db", "abc", "Inside");
    // An empty folder with a matching name: it must be neither copied as a file nor given an
    // output folder, which the full listing below confirms.
    fs::create_directories(s / "history.db");
    const std::string before = tree_fingerprint(s);

    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path out = output_of(space);
    EXPECT_EQ(entries_containing(out, ""), (std::vector<std::string>{"data.db", "data.db/history.sanitized0.db",
                                                                     "data.db/transfers_info.json", "output.log"}));
    EXPECT_EQ(count_lines_containing(space.log(), "Processing '"), 1U) << space.log();
    EXPECT_EQ(read_file(out / "data.db" / "transfers_info.json"), R"({"ABC": "Inside"})");
    EXPECT_EQ(tree_fingerprint(s), before);
}

TEST(Walk, TheArgumentIsUsedAsTypedAndItsFolderMapsToTheOutputFolder) {
    struct Case {
        std::string argument;  // relative to the workspace root
        std::string logged;    // the root database's path as logged
        std::string logged_sub;
    };
    // The logged path is the argument with the file name appended and nothing collapsed: "source/"
    // gains no second slash, "./" stays, and "source/sub/.." keeps its dots even when the walk
    // goes down into sub again.
    const Case cases[] = {
        {"source", "source/data.db", "source/sub/data.db"},
        {"source/", "source/data.db", "source/sub/data.db"},
        {"./source/", "./source/data.db", "./source/sub/data.db"},
        {"source/sub/..", "source/sub/../data.db", "source/sub/../sub/data.db"},
    };
    for (const Case& c : cases) {
        // A fresh workspace for each case keeps the copy index at 0; a shared one would give
        // data.sanitized1.db from the second case on.
        Workspace space;
        make_simple_db(space.source() / "data.db", "abc", "Root");
        fs::create_directories(space.source() / "sub");
        make_simple_db(space.source() / "sub" / "data.db", "def", "Sub");
        // The second argument sets the working folder, against which the relative arguments are
        // resolved.
        const RunResult result = space.run({c.argument}, space.root());
        ASSERT_EQ(result.status, 0) << c.argument << "\n" << result.err;
        const fs::path out = output_of(space);
        EXPECT_EQ(entries_containing(out, ".sanitized"),
                  (std::vector<std::string>{"data.sanitized0.db", "sub/data.sanitized0.db"}))
            << c.argument;
        EXPECT_EQ(read_file(out / "transfers_info.json"), R"({"ABC": "Root"})") << c.argument;
        const std::string log = space.log();
        // The needle includes the quote before the path, so "source/data.db" cannot be satisfied
        // by a logged "./source/data.db".
        EXPECT_EQ(count_lines_containing(log, processing(c.logged)), 1U) << c.argument << "\n" << log;
        EXPECT_EQ(count_lines_containing(log, processing(c.logged_sub)), 1U) << c.argument << "\n" << log;
        // The two paths in this line differ in kind: the source stays relative as typed, while the
        // copy is absolute because it derives from the executable's location.
        EXPECT_EQ(count_lines_containing(log, done(c.logged, out / "data.sanitized0.db")), 1U) << c.argument;
        EXPECT_EQ(count_lines_containing(log, done(c.logged_sub, out / "sub" / "data.sanitized0.db")), 1U)
            << c.argument << "\n"
            << log;
    }
}

TEST(Walk, LinksToFoldersAreNotEnteredButLinksToFilesAreTaken) {
    Workspace space;
    const fs::path s = space.source();
    fs::create_directories(s / "real");
    make_simple_db(s / "real" / "data.db", "real", "Real");
    // If this link were entered, real/data.db would be copied a second time under link_inside. The
    // other link checks the same for a target outside the source tree.
    fs::create_directory_symlink(s / "real", s / "link_inside");
    fs::create_directories(space.root() / "elsewhere");
    make_simple_db(space.root() / "elsewhere" / "data.db", "elsewhere", "Elsewhere");
    fs::create_directory_symlink(space.root() / "elsewhere", s / "link_outside");
    // A link named data.db to a file of another name is taken, with its target's content.
    fs::create_directories(s / "store");
    // The name server.bin is not one the walk takes, so this content can reach the output only
    // through the link in files.
    make_simple_db(s / "store" / "server.bin", "linked", "Linked");
    {
        Sqlite db(s / "store" / "server.bin");
        // The row serves as a marker: finding it in the copy proves that the target's content was
        // copied.
        db.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO jobs VALUES (7, 'marker job')");
    }
    fs::create_directories(s / "files");
    // A relative link target is resolved from the folder holding the link, here files, and not
    // from the working folder.
    fs::create_symlink("../store/server.bin", s / "files" / "data.db");
    const std::string before = tree_fingerprint(s);

    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path out = output_of(space);
    EXPECT_EQ(entries_containing(out, ".sanitized"),
              (std::vector<std::string>{"files/data.sanitized0.db", "real/data.sanitized0.db"}));
    EXPECT_FALSE(fs::exists(out / "link_inside"));
    EXPECT_FALSE(fs::exists(out / "link_outside"));
    EXPECT_EQ(read_file(out / "files" / "transfers_info.json"), R"({"LINKED": "Linked"})");
    EXPECT_FALSE(fs::is_symlink(out / "files" / "data.sanitized0.db")) << "the copy holds the content, not a link";
    Sqlite copy(out / "files" / "data.sanitized0.db");
    EXPECT_EQ(copy.text("SELECT name FROM jobs WHERE id = 7"), "marker job");
    EXPECT_EQ(tree_fingerprint(s), before);
    // The source entry must still be a link after the run, not a regular file put in its place.
    EXPECT_TRUE(fs::is_symlink(s / "files" / "data.db"));
}

TEST(Walk, ASourceFolderThatIsALinkIsEntered) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    // The rule against entering linked folders applies to those found during the walk, not to the
    // starting folder itself.
    fs::create_directory_symlink(space.source(), space.root() / "source_link");
    const RunResult result = space.run({(space.root() / "source_link").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(output_of(space) / "data.sanitized0.db"));
    // The log must name the path through the link, as given, and not the folder it resolves to.
    EXPECT_EQ(count_lines_containing(space.log(), processing(space.root() / "source_link" / "data.db")), 1U)
        << space.log();
}

TEST(Walk, OutputGoesBesideTheRealExecutableWhenStartedThroughALink) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    fs::create_directories(space.root() / "bin");
    // Two links in a row, so resolving only one step would end at first_link and put the output in
    // bin.
    fs::create_symlink(space.tool(), space.root() / "bin" / "first_link");
    fs::create_symlink(space.root() / "bin" / "first_link", space.root() / "bin" / "second_link");
    // The source folder is also the working folder here, so output placed relative to either the
    // link or the working folder would land somewhere the checks below look.
    const RunResult result =
        run_program(space.root() / "bin" / "second_link", {space.source().string()}, space.source());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(space.tool().parent_path() / "sanitizer_output" / "data.sanitized0.db"));
    EXPECT_FALSE(fs::exists(space.root() / "bin" / "sanitizer_output"));
    EXPECT_FALSE(fs::exists(space.source() / "sanitizer_output")) << "the working folder plays no part";
}

TEST(Walk, ASecondRunAddsANewCopyAndReplacesTransfersInfoAndLog) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "First");
    const RunResult first = space.run();
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path out = output_of(space);
    // Kept in memory so that the copy can be compared byte for byte after the second run.
    const std::string first_copy = read_file(out / "data.sanitized0.db");

    // The new database has the same name and other content, so both runs want the same copy name
    // and the replaced info file can be told from the old one.
    fs::remove(space.source() / "data.db");
    make_simple_db(space.source() / "data.db", "xyz", "Second");
    const RunResult second = space.run();
    ASSERT_EQ(second.status, 0) << second.err;

    EXPECT_EQ(entries_containing(out, ".sanitized"),
              (std::vector<std::string>{"data.sanitized0.db", "data.sanitized1.db"}));
    EXPECT_EQ(read_file(out / "data.sanitized0.db"), first_copy) << "an earlier copy is never overwritten";
    EXPECT_EQ(read_file(out / "transfers_info.json"), R"({"XYZ": "Second"})");
    EXPECT_EQ(lines_of(space.log()), lines_of(second.err)) << "output.log holds only the second run";
    EXPECT_EQ(count_lines_containing(space.log(), "data.sanitized1.db"), 1U);
    // The first run logged data.sanitized0.db in its Done line, so a count of zero shows that the
    // log was started anew and not appended to.
    EXPECT_EQ(count_lines_containing(space.log(), "data.sanitized0.db"), 0U);
}

TEST(Walk, RegularFilesTakeCopyNamesOnlyRegularFilesCount) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    make_simple_db(space.source() / "history.db", "abc", "Run");
    const fs::path out = space.output();
    // The folder exists before the run, so the tool must accept it and leave the files already in
    // it alone.
    fs::create_directories(out);
    write_file(out / "data.sanitized0.db", "occupied");
    write_file(space.root() / "target_file", "link target");
    // A link to a regular file counts as taken. With 0 a file and 1 a link, the copy of data.db
    // must go to index 2.
    fs::create_symlink(space.root() / "target_file", out / "data.sanitized1.db");
    // Index 0 is still free for history.db, so its copy goes there. Choosing one above the highest
    // existing index would give 2 and fail.
    write_file(out / "history.sanitized1.db", "gap");  // only the first free index counts

    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(out / "data.sanitized0.db"), "occupied");
    // Writing through the link would change this file instead of creating a new copy, so its
    // content is checked separately.
    EXPECT_EQ(read_file(space.root() / "target_file"), "link target");
    EXPECT_EQ(integrity_of(out / "data.sanitized2.db"), "ok");
    EXPECT_EQ(integrity_of(out / "history.sanitized0.db"), "ok");
    EXPECT_EQ(read_file(out / "history.sanitized1.db"), "gap");
    EXPECT_EQ(entries_containing(out, ".sanitized"),
              (std::vector<std::string>{"data.sanitized0.db", "data.sanitized1.db", "data.sanitized2.db",
                                        "history.sanitized0.db", "history.sanitized1.db"}));
}

TEST(Walk, AFolderOccupyingTheFreeCopyNameEndsTheRun) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "abc", "Run");
    // A folder is not a regular file, so index 0 still counts as free and the tool tries to write
    // there. It must then fail, not move on to index 1.
    fs::create_directories(space.output() / "data.sanitized0.db");
    const std::string before = tree_fingerprint(space.source());

    const RunResult result = space.run();
    EXPECT_EQ(result.status, 1);
    // Together with status 1 this shows that the program ended by its own exit and was not killed
    // by a signal, as an abort would do.
    EXPECT_EQ(result.signal, 0);
    const auto errors = other_lines(result.err);
    ASSERT_EQ(errors.size(), 1U) << result.err;
    // rfind with position 0 can match only at the start of the string, so this is a test for the
    // prefix.
    EXPECT_EQ(errors[0].rfind("FileSystemError", 0), 0U) << errors[0];
    EXPECT_TRUE(fs::is_directory(space.output() / "data.sanitized0.db"));
    // Copy functions that accept a folder as the target put the file inside it, so the folder must
    // also still be empty.
    EXPECT_TRUE(fs::is_empty(space.output() / "data.sanitized0.db"));
    // The log exists because it is opened before the failure, but no transfers_info.json does: the
    // run ends before the folder's info is saved.
    EXPECT_EQ(entries_containing(space.output(), ""), (std::vector<std::string>{"data.sanitized0.db", "output.log"}));
    EXPECT_EQ(count_lines_containing(space.log(), "Done with"), 0U);
    EXPECT_EQ(tree_fingerprint(space.source()), before);
}

TEST(Walk, AnOutputFolderInsideTheSourceTreeIsWalkedButItsCopiesAreNotTaken) {
    TempDir temp;
    const fs::path source = temp / "source";
    fs::create_directories(source);
    make_simple_db(source / "data.db", "abc", "Run");
    // The tool is installed inside the source tree, so its output folder,
    // source/tool/sanitizer_output, lies within the area being walked. That is why the test builds
    // its own layout instead of using Workspace.
    const fs::path tool = install_tool(source / "tool");
    const RunResult result = run_program(tool, {source.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // The copy is named data.sanitized0.db, which is not one of the two accepted names, so only
    // the original database is processed.
    EXPECT_EQ(count_lines_containing(result.err, "Processing '"), 1U) << result.err;
    EXPECT_TRUE(fs::is_regular_file(source / "tool" / "sanitizer_output" / "data.sanitized0.db"));
    // A database taken from below source/tool would have its copy mirrored under a tool folder
    // here.
    EXPECT_FALSE(fs::exists(source / "tool" / "sanitizer_output" / "tool"));
}

TEST(Walk, UnreadableFoldersAreSkippedWithAWarningThatNamesThem) {
    Workspace space;
    const fs::path s = space.source();
    make_simple_db(s / "data.db", "root", "Root");
    fs::create_directories(s / "locked" / "inner");
    make_simple_db(s / "locked" / "data.db", "locked", "Locked");
    make_simple_db(s / "locked" / "inner" / "data.db", "inner", "Inner");
    fs::create_directories(s / "open");
    make_simple_db(s / "open" / "data.db", "open", "Open");
    // Must come after the databases are created, as nothing can be created in the folder once its
    // permissions are gone.
    fs::permissions(s / "locked", fs::perms::none);

    std::optional<RunResult> result;
    if (::geteuid() == 0) {
        // Permissions do not stop root: run the tool as an unprivileged user instead.
        fs::permissions(space.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        // The tool creates its output folder beside itself, so the unprivileged user needs write
        // access here; for the workspace root, read and search access is enough.
        fs::permissions(space.tool().parent_path(), fs::perms::all);
        result = run_program_as(65534, 65534, space.tool(), {s.string()});
        if (!result) {
            // GTEST_SKIP returns from the test at once, so the permissions have to be restored
            // before it and not only further down.
            fs::permissions(s / "locked", fs::perms::owner_all);
            GTEST_SKIP() << "running as root and cannot switch to an unprivileged user";
        }
    } else {
        result = space.run();
    }
    // Restored before the first ASSERT, which may leave the test early and would otherwise leave
    // the folder locked.
    fs::permissions(s / "locked", fs::perms::owner_all);
    // A folder that cannot be listed is not an error for the run as a whole: the status stays 0
    // and the other folders are still handled.
    ASSERT_EQ(result->status, 0) << result->err;
    EXPECT_TRUE(other_lines(result->err).empty()) << result->err;
    // One line for the folder, none for the one below it, in the log file as on standard error.
    const std::string warning = "Cannot list the folder '" + (s / "locked").string() +
                                "': Permission denied; its databases and subfolders were skipped";
    // Every path below the folder contains "locked" too, so a count of one also proves that
    // neither its database nor inner is mentioned anywhere.
    EXPECT_EQ(count_lines_containing(result->err, "locked"), 1U) << result->err;
    EXPECT_EQ(count_lines_containing(result->err, "] WARNING [Sanitizer] " + warning), 1U) << result->err;
    EXPECT_EQ(lines_of(read_file(output_of(space) / "output.log")), lines_of(result->err));
    EXPECT_EQ(entries_containing(output_of(space), ".sanitized"),
              (std::vector<std::string>{"data.sanitized0.db", "open/data.sanitized0.db"}));
    EXPECT_FALSE(fs::exists(output_of(space) / "locked"));
}

}  // namespace
}  // namespace testing_support
