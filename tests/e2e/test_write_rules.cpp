// --write-rules run by the real executable on real SQLite files: the draft of a folder's
// databases is a rules file with which a --scrub --strict run passes, it never replaces a
// file, "-" writes it to standard output and nothing else goes there, it cannot be combined
// with the options of a run's copies, and the copy it reads goes away on an error and on a
// signal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "packages/user_rules/rules_file.hpp"
#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

// The copy that the draft reads goes to the system's temporary folder: in these tests, a
// folder of the test's own.
class TemporaryFolder {
public:
    // The comma expression makes the folder before anything names it. The child process inherits
    // these variables, so build this object before starting the tool, but after the SanitizerCase
    // or TempDir of the test: their folder is also made under the system's temporary path and
    // would otherwise land in here and keep empty() from being true.
    explicit TemporaryFolder(const fs::path& folder)
        : m_folder((fs::create_directories(folder), folder)),
          m_tmpdir("TMPDIR", folder.string()),
          m_tmp("TMP", folder.string()),
          m_temp("TEMP", folder.string()) {}
    // Counts every entry, so a leftover beside the copy, such as a journal, fails the check as
    // well.
    bool empty() const { return fs::is_empty(m_folder); }
    const fs::path& path() const { return m_folder; }

private:
    // Declared first because members are initialized in declaration order: the folder has to exist
    // before the variables point to it.
    fs::path m_folder;
    // Three names cover the platforms: POSIX systems look at TMPDIR, Windows at TMP and TEMP. The
    // destructors remove the variables, so the redirection lasts as long as this object.
    ScopedEnvironment m_tmpdir;
    ScopedEnvironment m_tmp;
    ScopedEnvironment m_temp;
};

// The tool once more on the case's source folder, from an installation of its own (made once:
// a file that a process ran a moment ago may still be busy).
RunResult run_again(const SanitizerCase& run, std::vector<std::string> options) {
    // SanitizerCase runs its tool once only, so further runs go through run_program. The first
    // call installs the tool under <tmp>/again and later calls for the same case find it there.
    const fs::path tool = run.root() / "again" / fs::path(SANITIZER_EXECUTABLE).filename();
    // The source folder goes last, after the options; the vector is taken by value, so the
    // caller's list stays as it was.
    options.push_back((run.root() / "src").string());
    return run_program(fs::exists(tool) ? tool : install_tool(tool.parent_path()), options);
}

// Fills data.db with three tables and archive/history.db with one, the four that the tests expect
// in a draft. Call it before run(), which closes the source, and create src/archive first, since
// SQLite makes a missing file but not a missing folder.
void plant_tables(SanitizerCase& run) {
    run.exec(
        "CREATE TABLE sso_providers (id INTEGER PRIMARY KEY, client_secret TEXT, display_name TEXT, config TEXT, "
        "contact TEXT, server TEXT)");
    // With i = 1 the secret is 31 hex digits plus "1", 32 characters in all, and the JSON holds
    // the password LdapPassw0rd1. The counter has to stay a single digit for the length check on
    // the scrubbed copy to hold.
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        run.exec(
            "INSERT INTO sso_providers VALUES (?, ?, ?, ?, ?, ?)",
            {CellValue(std::int64_t{i}), CellValue("9c1d0e7f3a2b4c5d6e7f8091a2b3c4d" + n), CellValue("Provider " + n),
             CellValue(R"({"ldap": {"password": "LdapPassw0rd)" + n + R"(", "port": 636}, "name": "main"})"),
             CellValue("kestrel" + n + "@acme-corp.com"), CellValue("dc" + n + ".acme-corp.com:636")});
    }
    // SQLite stores an fts5 table in several shadow tables of its own; the draft is expected to
    // list help_pages alone.
    run.exec("CREATE VIRTUAL TABLE help_pages USING fts5(title, body)");
    run.exec("INSERT INTO help_pages VALUES ('Restoring', 'write to owl.keeper@acme-corp.com for a restore')");
    // The colon, the space before "#" and the line break within a column name all have a meaning
    // in YAML, so the names survive only if the draft quotes them properly.
    run.exec(R"(CREATE TABLE "odd: name #1" ("a b" TEXT, files TEXT, "line
break" TEXT))");
    run.exec(R"(INSERT INTO "odd: name #1" VALUES ('plain words', 'more words', 'no secret'))");
    // This connection closes at the end of the function, before the tool opens the file.
    Sqlite history(run.root() / "src" / "archive" / "history.db");
    history.exec(EMPTY_TRANSFERS_TABLE);
    history.exec("CREATE TABLE agent_notes (id INTEGER PRIMARY KEY, note TEXT, api_key TEXT)");
    history.exec(
        "INSERT INTO agent_notes VALUES (1, 'call puffin.warden@acme-corp.com', "
        "'qBQETUbVAaMBeRmq5vxfbea3KxbsU66CWCppHtn6')");
}

TEST(WriteRules, TheDraftOfAFolderLetsAScrubbedStrictRunPass) {
    SanitizerCase run;
    fs::create_directories(run.root() / "src" / "archive");
    plant_tables(run);
    const TemporaryFolder temporary(run.root() / "tmp");
    const fs::path rules = run.root() / "rules.yaml";

    const RunResult& drafted = run.run({"--write-rules", rules.string()});
    ASSERT_EQ(drafted.status, 0) << drafted.err;
    EXPECT_EQ(drafted.out, "");
    EXPECT_TRUE(all_lines_well_formed(drafted.err));
    // No copy, no output folder, no output.log; the copies it read are gone.
    EXPECT_FALSE(fs::exists(run.output_dir()));
    EXPECT_TRUE(temporary.empty());
    EXPECT_TRUE(run.source_unchanged());
    const std::string draft = read_file(rules);
    // Reading the draft with the tool's own parser shows that it is a valid rules file and that
    // the odd names come back unchanged.
    const sanitize::user_rules::RulesFile file = sanitize::user_rules::parse_rules(draft, "rules.yaml");
    std::vector<std::string> tables;
    for (const auto& table : file.tables)
        tables.push_back(table.table);
    // The tables of data.db come first, in the order they were created, then that of history.db.
    // The transfers table and the shadow tables of help_pages are absent.
    EXPECT_EQ(tables, (std::vector<std::string>{"sso_providers", "help_pages", "odd: name #1", "agent_notes"}));
    // An entry names its database by file name alone, without the archive folder.
    EXPECT_EQ(file.find("agent_notes")->files, std::vector<std::string>{"history.db"});
    EXPECT_EQ(file.find("sso_providers")->files, std::vector<std::string>{"data.db"});
    // Matches the whole line, indentation and line end included. Both counts are 5 because each of
    // the five planted rows has its own token.
    EXPECT_NE(draft.find("    client_secret: token  # TEXT; 5 values; 5 look like random tokens\n"), std::string::npos)
        << draft;

    // Without the draft the tables fail --strict; with it the run passes.
    const RunResult without = run_again(run, {"--scrub", "--strict", "-o", (run.root() / "out0").string()});
    // Status 3 is the strict failure. This run shows that the pass below is due to the draft and
    // not to harmless data; each run has its own output folder, so neither sees the other's
    // copies.
    EXPECT_EQ(without.status, 3) << without.err;
    const fs::path out = run.root() / "out";
    const RunResult with = run_again(run, {"--rules", rules.string(), "--scrub", "--strict", "-o", out.string()});
    ASSERT_EQ(with.status, 0) << with.err;
    Sqlite copy(out / "data.sanitized0.db");
    const auto row =
        copy.query("SELECT client_secret, display_name, contact, config FROM sso_providers WHERE id = 1").at(0);
    // The secret has to change but keep its 32 characters, while the plain display name has to
    // stay: a draft that replaced everything would fail here too.
    EXPECT_NE(text_of(row[0]), "9c1d0e7f3a2b4c5d6e7f8091a2b3c4d1");
    EXPECT_EQ(text_of(row[0]).size(), 32u);
    EXPECT_EQ(text_of(row[1]), "Provider 1");
    EXPECT_TRUE(is_safe_email(text_of(row[2]))) << text_of(row[2]);
    EXPECT_EQ(text_of(row[3]).find("LdapPassw0rd1"), std::string::npos) << text_of(row[3]);
    EXPECT_EQ(copy.text("SELECT body FROM help_pages").find("owl.keeper"), std::string::npos);
    // The output repeats the source's subfolders, so the copy of archive/history.db lies in
    // out/archive.
    Sqlite history(out / "archive" / "history.sanitized0.db");
    EXPECT_EQ(history.text("SELECT note FROM agent_notes").find("puffin.warden"), std::string::npos);
}

TEST(WriteRules, NeverReplacesAFileAndNeedsAFolderToWriteIn) {
    const struct {
        const char* what;
        const char* destination;
        const char* message;
    } cases[] = {
        {"a file", "rules.yaml", "exists: --write-rules never replaces a file"},
        {"a folder", "folder", "exists: --write-rules never replaces a file"},
        {"a missing folder", "missing/rules.yaml", "does not exist"},
    };
    // A fresh case for each destination, because a case runs once and the checks look at files
    // that an earlier run could have touched.
    for (const auto& c : cases) {
        SanitizerCase run;
        run.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'text')");
        // Planted for every destination, so each refusal also shows that a rules file nearby keeps
        // its content.
        write_file(run.root() / "rules.yaml", "version: 1  # checked by hand\n");
        fs::create_directories(run.root() / "folder");
        const fs::path destination = run.root() / c.destination;
        const RunResult& result = run.run({"--write-rules", destination.string()});
        EXPECT_EQ(result.status, 2) << c.what << "\n" << result.err;
        // One line only: the refusal comes before any logging. The rfind with position 0 below is
        // a "starts with" test.
        ASSERT_EQ(lines_of(result.err).size(), 1u) << c.what << "\n" << result.err;
        EXPECT_EQ(result.err.rfind("sanitize_databases: error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(read_file(run.root() / "rules.yaml"), "version: 1  # checked by hand\n");
        EXPECT_FALSE(fs::exists(run.output_dir())) << c.what;
        // The missing parent folder has to be reported, not created.
        EXPECT_FALSE(fs::exists(run.root() / "missing")) << c.what;
    }
}

TEST(WriteRules, AMinusWritesTheDraftToStandardOutputAndNothingElseThere) {
    SanitizerCase run;
    fs::create_directories(run.root() / "src" / "archive");
    plant_tables(run);
    const TemporaryFolder temporary(run.root() / "tmp");
    const RunResult& result = run.run({"--write-rules", "-"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(all_lines_well_formed(result.err));
    EXPECT_NE(result.err.find("INFO [Sanitizer] Draft of a rules file written to standard output (4 tables)"),
              std::string::npos)
        << result.err;
    // The draft must start at the very first byte, so a log line printed ahead of it fails the
    // test.
    EXPECT_EQ(result.out.rfind("# A first draft of a rules file", 0), 0u) << result.out;
    EXPECT_EQ(sanitize::user_rules::parse_rules(result.out, "-").tables.size(), 4u);
    EXPECT_FALSE(fs::exists(run.output_dir()));
    EXPECT_TRUE(temporary.empty());
    // The same draft as in a file.
    const fs::path rules = run.root() / "rules.yaml";
    const RunResult to_file = run_again(run, {"--write-rules", rules.string()});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    // Equal byte for byte, so nothing in the draft may depend on where it is written.
    EXPECT_EQ(read_file(rules), result.out);
}

TEST(WriteRules, IsNoOptionOfARunsCopies) {
    // The second field is the name expected in the message, which is the long form even when the
    // short one was given: "-o" is reported as --output-dir.
    const struct {
        std::vector<std::string> options;
        const char* excluded;
    } cases[] = {
        {{"--rules", "rules.yaml"}, "--rules"},
        {{"--scrub"}, "--scrub"},
        {{"--strict"}, "--strict"},
        {{"-o", "out"}, "--output-dir"},
        {{"--no-audit"}, "--no-audit"},
        {{"--inflate-limit", "8"}, "--inflate-limit"},
        {{"--report", "-"}, "--report"},
    };
    for (const auto& c : cases) {
        SanitizerCase run;
        std::vector<std::string> options = {"--write-rules", (run.root() / "draft.yaml").string()};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const RunResult& result = run.run(options);
        EXPECT_EQ(result.status, 2) << c.excluded << "\n" << result.err;
        EXPECT_NE(result.err.find("--write-rules"), std::string::npos) << result.err;
        // The message has to name both options of the conflict, not just one.
        EXPECT_NE(result.err.find(c.excluded), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(run.root() / "draft.yaml")) << c.excluded;
        EXPECT_FALSE(fs::exists(run.output_dir())) << c.excluded;
    }
}

TEST(WriteRules, ASourceThatIsNoDatabaseEndsTheRunWithoutDraftOrWorkFile) {
    SanitizerCase run;
    run.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'text')");
    // 8192 bytes of "x" lack the header that SQLite files start with. The valid data.db beside it
    // shows that one unreadable source is enough to prevent a draft.
    write_file(run.root() / "src" / "later" / "history.db", std::string(8192, 'x'));
    const TemporaryFolder temporary(run.root() / "tmp");
    const fs::path rules = run.root() / "rules.yaml";
    const RunResult& result = run.run({"--write-rules", rules.string()});
    EXPECT_EQ(result.status, 1) << result.err;
    // Log lines may precede the failure, so they are filtered out and exactly one error line has
    // to remain.
    const std::vector<std::string> others = other_lines(result.err);
    ASSERT_EQ(others.size(), 1u) << result.err;
    EXPECT_EQ(others[0].rfind("DatabaseError: ", 0), 0u) << others[0];
    EXPECT_NE(others[0].find("(while reading '"), std::string::npos) << others[0];
    EXPECT_FALSE(fs::exists(rules));
    EXPECT_TRUE(temporary.empty());
    EXPECT_FALSE(fs::exists(run.output_dir()));
}

#ifndef _WIN32
TEST(WriteRules, ASignalRemovesTheCopyBeingReadAndWritesNoDraft) {
    TempDir dir;
    fs::create_directories(dir / "src");
    {
        Sqlite db(dir / "src" / "data.db");
        db.exec(EMPTY_TRANSFERS_TABLE);
        // Enough rows that the draft is still reading them when the signal comes.
        db.exec(
            "CREATE TABLE events (id INTEGER PRIMARY KEY, body TEXT); "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
            "INSERT INTO events SELECT i, printf('{\"password\": \"value %d\", \"where\": \"10.1.%d.%d:80\"}', i, "
            "i % 250, i % 200) FROM n");
    }
    const TemporaryFolder temporary(dir / "tmp");
    const fs::path rules = dir / "rules.yaml";
    StartedProgram tool(install_tool(dir / "bin"), {"--write-rules", rules.string(), (dir / "src").string()});
    // The name of the copy ends in the tool's process id. It can be worked out here because exec
    // keeps the id that fork returned.
    const fs::path work = temporary.path() / ("sanitize_databases-draft.db.incomplete-" + std::to_string(tool.pid()));
    // Waiting for the file makes sure that the signal arrives when there is a copy to remove; sent
    // earlier, it would prove nothing about the cleanup.
    ASSERT_TRUE(wait_until([&] { return fs::exists(work); })) << "the copy never appeared";
    tool.send(SIGTERM);
    const RunResult result = tool.wait();
    // 143 is 128 + 15, the number of SIGTERM. The status is filled in only on a normal exit, so
    // the tool has to handle the signal and exit by itself; a process killed by it would show up
    // in result.signal instead.
    EXPECT_EQ(result.status, 143) << result.err;
    EXPECT_EQ(other_lines(result.err),
              std::vector<std::string>{"Interrupted: SIGTERM (signal 15) received; no draft was written"});
    EXPECT_TRUE(temporary.empty());
    EXPECT_FALSE(fs::exists(rules));
}
#endif

}  // namespace
