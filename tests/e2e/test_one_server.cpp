// The databases of one source folder are one server's: what the rules of either replaced is
// searched for in both copies, and every place that no built-in rule writes (a scrubbed cell,
// a rules-file column, a line of the log) takes the one fake a built-in rule gave the
// original, with or without the audit. Two folders are two customers, and share no fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

constexpr const char* TOKEN = "apitokensecret1111AAAABBBBCCCCDDDDEEEEFFFF0000";
constexpr const char* EMAIL = "alice.smith@acme-corp.com";
constexpr const char* FOLDER_ID = "4f0c9a7e5b3d2c1a0f9e8d7c6b5a49382716a5b4c3d2e1f0aabbccddeeff0011";
constexpr const char* RW_SECRET = "AVH3JT6LMBQSWXYZ2ABCDEFGHIJKLMNOPQ4RSTUV5WXYZ23456ABC";
constexpr const char* ACCESS_ID = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* ACCESS_SECRET = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEYabcd";
// An address that no rule replaces: only the scrub gives it a fake.
constexpr const char* LOOSE_EMAIL = "dave.miller@partner-firm.com";

std::vector<std::string> originals() {
    return {TOKEN, EMAIL, FOLDER_ID, RW_SECRET, ACCESS_ID, ACCESS_SECRET, LOOSE_EMAIL};
}

// data.db: an API token, an administrator's address and a storage configuration, which its
// rules replace, and an error that names the folder only history.db's transfers hold.
// history.db: that folder's transfer, and errors and a table of notes that name the values
// data.db's rules replaced.
void make_server(const fs::path& folder) {
    fs::create_directories(folder);
    {
        Sqlite data(folder / "data.db");
        data.exec(EMPTY_TRANSFERS_TABLE);
        data.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
        data.exec("INSERT INTO api_tokens VALUES (1, 'ci', ?)", {CellValue(std::string(TOKEN))});
        data.exec("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);");
        data.exec("INSERT INTO notification_destinations VALUES (1, 'email', ?)", {CellValue(std::string(EMAIL))});
        data.exec("CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, type TEXT, config TEXT);");
        data.exec("INSERT INTO storage_configs VALUES (1, ?, 's3', ?)",
                  {CellValue("minio for " + std::string(LOOSE_EMAIL)),
                   CellValue(std::string(R"({"bucket": "b", "tier": "hot", "accessID": ")") + ACCESS_ID +
                             R"(", "accessSecret": ")" + ACCESS_SECRET + R"("})")});
        data.exec("CREATE TABLE errors (id INTEGER PRIMARY KEY, message TEXT);");
        data.exec("INSERT INTO errors VALUES (1, ?)",
                  {CellValue("sync of folder " + std::string(FOLDER_ID) + " failed")});
        data.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, settings TEXT);");
        data.exec(R"(INSERT INTO profiles VALUES (1, '{"settings": [{"values": {"custom_tracker": ")"
                  R"(tracker.acme-corp.com:3000"}}]}'))");
        data.exec("CREATE TABLE custom_notes (id INTEGER PRIMARY KEY, secret TEXT, host TEXT);");
        data.exec("INSERT INTO custom_notes VALUES (1, ?, 'tracker.acme-corp.com:8443')",
                  {CellValue(std::string(RW_SECRET))});
    }
    Sqlite history(folder / "history.db");
    history.exec("CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);");
    history.exec("INSERT INTO job_runs VALUES (1, 'Nightly')");
    history.exec(
        "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, "
        "ro_secret TEXT);");
    history.exec("INSERT INTO transfers VALUES (1, 1, ?, ?, 'BQSWXYZ2ABCDEFGHIJKLMNOPQ4RSTUV5')",
                 {CellValue(std::string(FOLDER_ID)), CellValue(std::string(RW_SECRET))});
    history.exec("CREATE TABLE errors (id INTEGER PRIMARY KEY, message TEXT);");
    history.exec("INSERT INTO errors VALUES (1, ?)",
                 {CellValue("token " + std::string(TOKEN) + " of " + EMAIL + " refused; S3 " + ACCESS_ID + " / " +
                            ACCESS_SECRET + "; mail " + LOOSE_EMAIL)});
    history.exec("CREATE TABLE custom_notes (id INTEGER PRIMARY KEY, secret TEXT, host TEXT);");
    history.exec("INSERT INTO custom_notes VALUES (1, ?, 'tracker.acme-corp.com')", {CellValue(std::string(TOKEN))});
}

constexpr const char* RULES =
    "version: 1\ntables:\n  custom_notes:\n    id: keep\n    secret: token\n    host: address\n";

struct ServerRun {
    TempDir temp;
    fs::path source = temp / "src";
    fs::path output = temp / "out";
    RunResult result;
    std::string log;

    explicit ServerRun(std::vector<std::string> options, bool with_rules = true) {
        make_server(source);
        if (with_rules) {
            write_file(temp / "rules.yaml", RULES);
            options.insert(options.end(), {"--rules", (temp / "rules.yaml").string()});
        }
        options.insert(options.end(), {"-o", output.string(), source.string()});
        result = run_program(SANITIZER_EXECUTABLE, options);
        if (fs::exists(output / "output.log")) {
            log = read_file(output / "output.log");
        }
    }
    fs::path copy(const std::string& base) const { return output / (base + ".sanitized0.db"); }
};

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// No copy and no line of the log holds an original, in any letter case.
void expect_no_original(const ServerRun& run) {
    for (const char* base : {"data", "history"}) {
        const std::string bytes = lower(read_file(run.copy(base)));
        for (const std::string& original : originals()) {
            EXPECT_EQ(bytes.find(lower(original)), std::string::npos) << base << " holds " << original;
        }
    }
    for (const std::string& original : originals()) {
        EXPECT_EQ(lower(run.log).find(lower(original)), std::string::npos) << "the log holds " << original;
    }
}

TEST(OneServer, EveryValueReplacedInEitherDatabaseIsScrubbedInBothWithItsOneFake) {
    ServerRun run({"--scrub", "--strict"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    expect_no_original(run);
    Sqlite data(run.copy("data"));
    Sqlite history(run.copy("history"));
    const std::string token = data.text("SELECT token FROM api_tokens");
    const std::string email = data.text("SELECT email FROM notification_destinations");
    const std::string folder = history.text("SELECT folderid FROM transfers");
    const std::string rw = history.text("SELECT rw_secret FROM transfers");
    ASSERT_NE(token, TOKEN);
    ASSERT_NE(folder, FOLDER_ID);
    const std::string errors = history.text("SELECT message FROM errors");
    EXPECT_EQ(errors.find("token " + token + " of " + email + " refused"), 0u) << errors;
    EXPECT_EQ(data.text("SELECT message FROM errors"), "sync of folder " + folder + " failed");
    // The rules file's columns take the built-in rules' fakes, whichever database they are in,
    // and an address with another port (or none) takes the fake of its host.
    EXPECT_EQ(history.text("SELECT secret FROM custom_notes"), token);
    EXPECT_EQ(data.text("SELECT secret FROM custom_notes"), rw);
    const std::string tracker =
        data.text("SELECT json_extract(settings, '$.settings[0].values.custom_tracker') FROM profiles");
    const std::string tracker_host = tracker.substr(0, tracker.find(':'));
    ASSERT_EQ(tracker_host.rfind("192.168.1.", 0), 0u) << tracker;
    EXPECT_EQ(data.text("SELECT host FROM custom_notes"), tracker_host + ":8443");
    EXPECT_EQ(history.text("SELECT host FROM custom_notes"), tracker_host);
    // The address no rule replaced has one fake in both copies and in the log's line.
    const std::string name = data.text("SELECT name FROM storage_configs");
    ASSERT_EQ(name.rfind("minio for ", 0), 0u) << name;
    const std::string fake_mail = name.substr(std::string("minio for ").size());
    EXPECT_NE(errors.find("; mail " + fake_mail), std::string::npos) << errors;
    EXPECT_NE(run.log.find("[minio for " + fake_mail + "] config parameter tier"), std::string::npos) << run.log;
    for (const char* base : {"data", "history"}) {
        Sqlite copy(run.copy(base));
        EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok") << base;
    }
}

// Without --scrub the leaks across the two databases are found, and --strict refuses.
TEST(OneServer, TheSearchOfEachCopyLooksForWhatTheOtherReplaced) {
    ServerRun run({});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_NE(run.log.find("WARNING [Audit] Table 'errors', column 'message': 1 row still holds a value that a rule "
                           "replaced (row ids 1)"),
              std::string::npos)
        << run.log;
    const std::vector<std::string> lines = lines_of(run.log);
    std::vector<std::string> driver;
    for (const std::string& line : lines) {
        if (line.find("[Sanitizer]") != std::string::npos) {
            driver.push_back(line.substr(line.find("[Sanitizer]")));
        }
    }
    // Each database's lines keep their order, and come as one stretch.
    const std::string data_source = (run.source / "data.db").string();
    const std::string history_source = (run.source / "history.db").string();
    ASSERT_EQ(driver.size(), 5u) << run.log;
    EXPECT_EQ(driver[0], "[Sanitizer] Processing '" + data_source + "'...");
    EXPECT_EQ(driver[1].rfind("[Sanitizer] Done with '" + data_source + "'", 0), 0u);
    EXPECT_EQ(driver[2], "[Sanitizer] Processing '" + history_source + "'...");
    EXPECT_EQ(driver[3].rfind("[Sanitizer] Done with '" + history_source + "'", 0), 0u);
    ServerRun strict({"--strict"});
    EXPECT_EQ(strict.result.status, 3) << strict.result.err;
}

// Without the audit the rules file still gives the built-in rules' fakes.
TEST(OneServer, TheRulesFileTakesTheBuiltInFakesWithoutTheAudit) {
    ServerRun run({"--no-audit"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    Sqlite data(run.copy("data"));
    Sqlite history(run.copy("history"));
    EXPECT_EQ(history.text("SELECT secret FROM custom_notes"), data.text("SELECT token FROM api_tokens"));
    EXPECT_EQ(data.text("SELECT secret FROM custom_notes"), history.text("SELECT rw_secret FROM transfers"));
}

// Two folders of one run are two customers: the same address gets another fake in each.
TEST(OneServer, TwoFoldersShareNoFake) {
    TempDir temp;
    for (const char* customer : {"a", "b"}) {
        make_server(temp / "src" / customer);
    }
    const fs::path output = temp / "out";
    const RunResult result =
        run_program(SANITIZER_EXECUTABLE, {"--scrub", "-o", output.string(), (temp / "src").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> fakes;
    for (const char* customer : {"a", "b"}) {
        Sqlite data(output / customer / "data.sanitized0.db");
        fakes.push_back(data.text("SELECT name FROM storage_configs"));
        fakes.push_back(data.text("SELECT token FROM api_tokens"));
    }
    EXPECT_NE(fakes[0], fakes[2]);
    EXPECT_NE(fakes[1], fakes[3]);
}

}  // namespace

namespace {

// A database of the folder that fails ends the folder: no copy of it is sealed, no work file
// is left, and the log holds every line logged before the failure.
TEST(OneServer, AFailingDatabaseLeavesNoCopyOfTheFolder) {
    TempDir temp;
    make_server(temp / "src");
    write_file(temp / "src" / "history.db", "this is no database, only text that looks like none");
    const fs::path output = temp / "out";
    const RunResult result = run_program(SANITIZER_EXECUTABLE, {"-o", output.string(), (temp / "src").string()});
    EXPECT_EQ(result.status, 1) << result.err;
    const std::vector<std::string> errors = lines_of(result.err);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("history.db"), std::string::npos) << result.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(output)) {
        if (entry.path().filename() != "output.log") {
            left.push_back(entry.path().filename().string());
        }
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    const std::string log = read_file(output / "output.log");
    // Every copy of the folder is opened before any rule runs: the file that is no database
    // ends the folder before any work on the other.
    const std::size_t data = log.find("Processing '" + (temp / "src" / "data.db").string());
    const std::size_t history = log.find("Processing '" + (temp / "src" / "history.db").string());
    EXPECT_LT(data, history) << log;
    EXPECT_NE(history, std::string::npos) << log;
    EXPECT_EQ(log.find("sanitizing..."), std::string::npos) << log;
    EXPECT_EQ(log.find("Done with"), std::string::npos) << log;
}

}  // namespace

namespace {

// A contentless full-text index of history.db that keeps the words of an address only
// data.db's rules replaced: found, emptied by --scrub, and refused by --strict without it.
TEST(OneServer, AContentlessIndexIsSearchedForTheOtherDatabasesValues) {
    for (const bool scrub : {true, false}) {
        SCOPED_TRACE(scrub ? "--scrub --strict" : "--strict");
        TempDir temp;
        make_server(temp / "src");
        {
            Sqlite history(temp / "src" / "history.db");
            history.exec("CREATE VIRTUAL TABLE bare USING fts5(message, content='');");
            history.exec("INSERT INTO bare (rowid, message) VALUES (1, ?)",
                         {CellValue("mail to " + std::string(EMAIL) + " bounced")});
        }
        const fs::path output = temp / "out";
        write_file(temp / "rules.yaml", RULES);
        std::vector<std::string> options = {"--strict", "--rules",       (temp / "rules.yaml").string(),
                                            "-o",       output.string(), (temp / "src").string()};
        if (scrub) {
            options.insert(options.begin(), "--scrub");
        }
        const RunResult result = run_program(SANITIZER_EXECUTABLE, options);
        if (!scrub) {
            EXPECT_EQ(result.status, 3) << result.err;
            EXPECT_NE(result.err.find("history.db"), std::string::npos) << result.err;
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        Sqlite history(output / "history.sanitized0.db");
        history.exec("CREATE VIRTUAL TABLE terms USING fts5vocab(bare, 'row');");
        EXPECT_EQ(history.text("SELECT CAST(count(*) AS TEXT) FROM terms"), "0");
        EXPECT_NE(read_file(output / "output.log").find("WARNING [Audit] Table 'bare'"), std::string::npos);
    }
}

}  // namespace

namespace {

// The folder's transfers info waits on disk while the copies are worked on; one without a
// JSON form (a folder id stored as a blob) fails where it always did, once the copy is sealed,
// and no work file of it is left.
TEST(OneServer, ATransfersInfoWithoutAJsonFormFailsAfterTheCopyIsSealed) {
    TempDir temp;
    fs::create_directories(temp / "src");
    {
        Sqlite data(temp / "src" / "data.db");
        data.exec(
            "CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO job_runs VALUES (1, 'Nightly');");
        data.exec(
            "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid, rw_secret TEXT, "
            "ro_secret TEXT);");
        data.exec("INSERT INTO transfers VALUES (1, 1, x'00112233445566778899aabbccddeeff', 'a', 'b')");
    }
    const fs::path output = temp / "out";
    const RunResult result = run_program(SANITIZER_EXECUTABLE, {"-o", output.string(), (temp / "src").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("JsonEncodeError: a transfers info key taken from a blob folder id has no JSON form "
                              "(while writing '" +
                              (output / "transfers_info.json").string() + "')"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(fs::exists(output / "data.sanitized0.db"));
    EXPECT_FALSE(fs::exists(output / "transfers_info.json"));
    EXPECT_TRUE(entries_containing(output, ".incomplete-").empty());
}

}  // namespace
