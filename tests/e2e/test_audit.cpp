// The leak audit of every copy: values that a rule replaced and that still stand elsewhere,
// secrets that no rule knows, SQLite's index samples, and --strict / --no-audit. Every
// finding is logged without its value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/audit/forms/encoded_forms.hpp"
#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

constexpr const char* TOKEN = "LEAKEDAPITOKEN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* PEM_KEY =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDOriginalKeyBody\n"
    "-----END PRIVATE KEY-----\n";

struct LeakCase {
    const char* name;
    // Builds the source database.
    std::function<void(SanitizerCase&)> build;
    // The exact warning of logger Audit.
    std::string warning;
    // Texts that must never reach the log or standard error.
    std::vector<std::string> secrets;
    // Further warnings after it, in order.
    std::vector<std::string> also = {};
};

// A zip archive of one entry, "note.txt" deflated, and the start of its central directory.
sanitize::Blob zip_of(const std::string& text) {
    std::string raw = sanitize::encoded::deflate(sanitize::encoded::Form::Zlib, text);
    raw = raw.substr(2, raw.size() - 6);  // the raw deflate stream, without zlib's frame
    std::string zip("PK\3\4\x14\0\0\0\x08\0", 10);
    zip += std::string(16, '\0');
    zip += std::string("\x08\0\0\0", 4) + "note.txt" + raw + std::string("PK\1\2", 4);
    return sanitize::Blob{std::vector<unsigned char>(zip.begin(), zip.end())};
}

void api_token(SanitizerCase& run) {
    run.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
    run.exec("INSERT INTO api_tokens VALUES (1, 'ci', ?)", {CellValue(std::string(TOKEN))});
}

const std::vector<LeakCase>& leak_cases() {
    static const std::vector<LeakCase> cases{
        {"TokenCopiedIntoUnregisteredTable",
         [](SanitizerCase& run) {
             api_token(run);
             run.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);");
             run.exec("INSERT INTO notes VALUES (7, ?)", {CellValue("rotate " + std::string(TOKEN) + " soon")});
         },
         "Table 'notes', column 'body': 1 row still holds a value that a rule replaced (row ids 7)",
         {TOKEN, "LEAKEDAPITOKEN", "ABCDEFGHIJ"}},
        // A column that takes the rowid's usual name: the rows are still named by their rowid.
        {"TokenInATableWithAColumnNamedRowid",
         [](SanitizerCase& run) {
             api_token(run);
             run.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, rowid TEXT, body TEXT);");
             run.exec("INSERT INTO notes (id, rowid, body) VALUES (9, 'abc', ?)",
                      {CellValue("rotate " + std::string(TOKEN) + " soon")});
         },
         "Table 'notes', column 'body': 1 row still holds a value that a rule replaced (row ids 9)",
         {TOKEN, "LEAKEDAPITOKEN", "ABCDEFGHIJ"}},
        {"AddressInProfileMemberTheRuleDoesNotTouch",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
             run.exec(R"(INSERT INTO profiles VALUES (3, 'p', '{"settings": [{"name": "folder", "values": )"
                      R"({"folder_defaults.known_hosts": "nas07.branch.example:3839", )"
                      R"("folder_defaults.comment": "moved from nas07.branch.example:3839"}}]}'))");
         },
         "Table 'profiles', column 'settings': 1 row still holds a value that a rule replaced (row ids 3)",
         {"nas07", "branch.example"}},
        {"EmailWithPlusThatTheRulesPatternMisses",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);");
             run.exec("INSERT INTO notification_destinations VALUES (4, 'email', 'ops+alerts@company.consulting')");
         },
         "Table 'notification_destinations', column 'email': 1 row holds an e-mail address that no rule replaced "
         "(row ids 4)",
         {"ops+alerts", "company.consulting", "@company"}},
        {"Utf16Database",
         [](SanitizerCase& run) {
             run.exec("PRAGMA encoding = 'UTF-16le';");
             api_token(run);
             run.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);");
             run.exec("INSERT INTO notes VALUES (2, ?)", {CellValue(std::string(TOKEN))});
         },
         "Table 'notes', column 'body': 1 row still holds a value that a rule replaced (row ids 2)",
         {TOKEN, "LEAKEDAPITOKEN"}},
        {"BlobHoldingUtf16Copy",
         [](SanitizerCase& run) {
             api_token(run);
             run.exec("CREATE TABLE attachments (id INTEGER PRIMARY KEY, data BLOB);");
             sanitize::Blob blob = utf16le_blob(std::string("x") + TOKEN);
             blob.bytes.insert(blob.bytes.begin(), 0x01);  // at an odd offset
             run.exec("INSERT INTO attachments VALUES (5, ?)", {CellValue(blob)});
         },
         "Table 'attachments', column 'data': 1 row still holds a value that a rule replaced, UTF-16-encoded (row "
         "ids 5)",
         {TOKEN, "LEAKEDAPITOKEN"}},
        {"JsonEscapedCopyOfANameWithAccents",
         [](SanitizerCase& run) {
             run.exec(
                 "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username TEXT, "
                 "name TEXT, email TEXT);");
             run.exec(
                 "INSERT INTO access_control_entries VALUES (1, 'InternalUserModel', "
                 "'zoe.mueller@acme-corp.com', 'Zoë Müllerová', NULL)");
             run.exec("CREATE TABLE audit_trail (id INTEGER PRIMARY KEY, payload TEXT);");
             run.exec(R"(INSERT INTO audit_trail VALUES (9, '{"actor": "Zo\u00eb M\u00fcllerov\u00e1"}'))");
         },
         "Table 'audit_trail', column 'payload': 1 row still holds a value that a rule replaced, JSON-escaped (row "
         "ids 9)",
         {"Zo\\u00eb", "M\\u00fcllerov", "Zoë", "Müllerová", "zoe.mueller"}},
        {"JsonEscapedCopyWithEscapedSlashes",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, name TEXT, url TEXT);");
             run.exec("INSERT INTO web_hooks VALUES (1, 'chat', 'https://hooks.acme.test/T1/B2/secret')");
             run.exec("CREATE TABLE hook_cache (id INTEGER PRIMARY KEY, json TEXT);");
             run.exec(R"(INSERT INTO hook_cache VALUES (6, '{"url":"https:\/\/hooks.acme.test\/T1\/B2\/secret"}'))");
         },
         "Table 'hook_cache', column 'json': 1 row still holds a value that a rule replaced, JSON-escaped (row ids "
         "6)",
         {"hooks.acme", "B2/secret"}},
        {"TokenInAFullTextIndex",
         [](SanitizerCase& run) {
             api_token(run);
             run.exec("CREATE VIRTUAL TABLE docs USING fts4(body);");
             run.exec("INSERT INTO docs (docid, body) VALUES (4, ?)", {CellValue("token " + std::string(TOKEN))});
         },
         "Table 'docs_content', column 'c0body': 1 row still holds a value that a rule replaced (row ids 4)",
         {TOKEN, "LEAKEDAPITOKEN"},
         // The index holds the token as a term, in small letters.
         {"Table 'docs_segdir', column 'root': 1 row still holds a value that a rule replaced (row ids 1)"}},
        {"PrivateKeyInUnregisteredTable",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE vault (id INTEGER PRIMARY KEY, pem TEXT);");
             run.exec("INSERT INTO vault VALUES (11, ?)", {CellValue(std::string(PEM_KEY))});
         },
         "Table 'vault', column 'pem': 1 row holds a private key (row ids 11)",
         {"MIIEvQ", "OriginalKeyBody", "BEGIN PRIVATE"}},
        {"ValueInTheSchema",
         [](SanitizerCase& run) {
             api_token(run);
             run.exec("CREATE VIEW rotation AS SELECT 'rotate " + std::string(TOKEN) + "' AS note;");
         },
         "Table 'sqlite_master', column 'sql': 1 row still holds a value that a rule replaced (row ids 3)",
         {TOKEN, "LEAKEDAPITOKEN"}},
        {"CredentialInAUrlQuery",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE shares (id INTEGER PRIMARY KEY, link TEXT);");
             run.exec(
                 "INSERT INTO shares VALUES (3, 'cannot reach https://acme.file.core.windows.net/share/x?"
                 "sv=2021-06-08&sig=Zm9vYmFyYmF6cXV4MTIzNDU2&spr=https'), (4, 'https://host.test/?page=12345678')");
         },
         "Table 'shares', column 'link': 1 row holds a URL with a credential in its query (row ids 3)",
         {"Zm9vYmFyYmF6cXV4MTIzNDU2"}},
        {"TokenInAZipEntry",
         [](SanitizerCase& run) {
             api_token(run);
             run.exec("CREATE TABLE files (id INTEGER PRIMARY KEY, data BLOB);");
             run.exec("INSERT INTO files VALUES (5, ?)", {CellValue(zip_of("rotate " + std::string(TOKEN)))});
         },
         "Table 'files', column 'data': 1 row still holds a value that a rule replaced, in a zip archive (row ids 5)",
         {TOKEN, "LEAKEDAPITOKEN"}},
        {"PrivateKeyAndAddressInABinaryBlob",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE attachments (id INTEGER PRIMARY KEY, data BLOB);");
             std::string bytes("\x00\x01\x02\xff\xfe", 5);
             bytes += PEM_KEY;
             bytes += std::string("\x00\x10", 2) + "mail ops+alerts@company.consulting" + std::string("\x00", 1);
             run.exec("INSERT INTO attachments VALUES (12, ?)",
                      {CellValue(sanitize::Blob{std::vector<unsigned char>(bytes.begin(), bytes.end())})});
         },
         "Table 'attachments', column 'data': 1 row holds an e-mail address that no rule replaced (row ids 12)",
         {"MIIEvQ", "OriginalKeyBody", "ops+alerts"},
         {"Table 'attachments', column 'data': 1 row holds a private key (row ids 12)"}},
        {"UrlWithPasswordInUnregisteredTable",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE mirrors (id INTEGER PRIMARY KEY, target TEXT);");
             run.exec(
                 "INSERT INTO mirrors VALUES (1, 'push to ftp://backup:Hunter2Pw@files.acme.test/x'), "
                 "(2, 'none'), (3, 'sftp://svc:pw@10.1.2.3')");
         },
         "Table 'mirrors', column 'target': 2 rows hold a URL with a user name and password (row ids 1, 3)",
         {"Hunter2Pw", "backup:", "files.acme", "svc:pw"}},
    };
    return cases;
}

// Test names show the case's name, not its bytes.
void PrintTo(const LeakCase& leak, std::ostream* out) {
    *out << leak.name;
}

class LeakChannel : public ::testing::TestWithParam<LeakCase> {};

TEST_P(LeakChannel, IsFoundAndLoggedWithoutItsValue) {
    const LeakCase& leak = GetParam();
    SanitizerCase run;
    leak.build(run);
    run.run();
    ASSERT_TRUE(succeeded(run));
    std::vector<std::string> expected{leak.warning};
    expected.insert(expected.end(), leak.also.begin(), leak.also.end());
    EXPECT_EQ(messages_of(run.log(), "Audit"), expected);
    EXPECT_EQ(count_lines_containing(run.log(), "WARNING [Audit] " + leak.warning), 1u);
    EXPECT_TRUE(all_lines_well_formed(run.log()));
    for (const std::string& secret : leak.secrets) {
        EXPECT_EQ(run.log().find(secret), std::string::npos) << secret << " is in the log";
        EXPECT_EQ(run.result().err.find(secret), std::string::npos) << secret << " is on standard error";
    }
}

TEST_P(LeakChannel, StrictRemovesTheCopyAndExitsWithThree) {
    const LeakCase& leak = GetParam();
    SanitizerCase run;
    leak.build(run);
    run.run({"--strict"});
    EXPECT_EQ(run.result().status, 3) << run.result().err;
    const auto errors = other_lines(run.result().err);
    ASSERT_EQ(errors.size(), 1u) << run.result().err;
    EXPECT_EQ(errors[0].rfind("AuditError: ", 0), 0u) << errors[0];
    EXPECT_EQ(entries_containing(run.output_dir(), ".db"), std::vector<std::string>{}) << "no copy is left";
    EXPECT_TRUE(run.source_unchanged());
    EXPECT_EQ(run.log().find("Done with"), std::string::npos);
    for (const std::string& secret : leak.secrets) {
        EXPECT_EQ(run.result().err.find(secret), std::string::npos) << secret << " is on standard error";
    }
}

TEST_P(LeakChannel, NoAuditLogsNothingOfIt) {
    const LeakCase& leak = GetParam();
    SanitizerCase run;
    leak.build(run);
    run.run({"--no-audit"});
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(messages_of(run.log(), "Audit"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Audit, LeakChannel, ::testing::ValuesIn(leak_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A database whose rules replaced everything: the log is the same as without the audit, and
// --strict passes.
void build_clean(SanitizerCase& run) {
    api_token(run);
    run.exec(
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username TEXT, name TEXT, "
        "email TEXT);");
    run.exec(
        "INSERT INTO access_control_entries VALUES (1, 'InternalUserModel', 'alice@acme-corp.com', "
        "'Alice Smith', NULL)");
    run.exec("CREATE TABLE app_config (id INTEGER PRIMARY KEY, settings TEXT);");
    run.exec(
        R"(INSERT INTO app_config VALUES (1, '{"peerCert": null, "_type": "smtp", "from": "it@acme-corp.com", )"
        R"("auth": {"user": "it@acme-corp.com", "pass": "SmtpPassw0rd!"}, "pd": {"username": "o@acme-corp.com"}}'))");
    run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, settings TEXT);");
    run.exec(R"(INSERT INTO profiles VALUES (1, '{"settings": [{"name": "f", "values": )"
             R"({"folder_defaults.known_hosts": "192.168.1.7:3839;192.168.1.8"}}]}'))");
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT);");
    run.exec("INSERT INTO jobs VALUES (1, 'Project sync')");
}

TEST(Audit, CleanDatabaseLogsWhatItLogsWithoutTheAudit) {
    SanitizerCase audited;
    build_clean(audited);
    audited.run();
    ASSERT_TRUE(succeeded(audited));
    SanitizerCase plain;
    build_clean(plain);
    plain.run({"--no-audit"});
    ASSERT_TRUE(succeeded(plain));
    EXPECT_EQ(messages_of(audited.log(), "Audit"), std::vector<std::string>{});
    std::vector<std::string> expected;
    for (const auto& line : parse_log(plain.log())) {
        expected.push_back(line.level + " " + line.logger + " " + line.message);
    }
    std::vector<std::string> actual;
    for (const auto& line : parse_log(audited.log())) {
        actual.push_back(line.level + " " + line.logger + " " + line.message);
    }
    // The paths differ only by the temporary folder of each case.
    auto without_root = [](std::vector<std::string>& lines, const std::string& root) {
        for (auto& line : lines) {
            for (auto at = line.find(root); at != std::string::npos; at = line.find(root)) {
                line.replace(at, root.size(), "<root>");
            }
        }
    };
    without_root(expected, plain.root().string());
    without_root(actual, audited.root().string());
    EXPECT_EQ(actual, expected);

    SanitizerCase strict;
    build_clean(strict);
    strict.run({"--strict"});
    EXPECT_TRUE(succeeded(strict));
}

// A full-text table's shadow tables (its content, index and settings) count as the full-text
// table itself, by its own name: registered or not, holding rows or not.
TEST(Audit, StrictFailsForAnUnregisteredTableWithRowsOnly) {
    struct Case {
        const char* sql = nullptr;
        int status = 0;
        const char* named = "custom_reports";  // the table the error names
    };
    for (const Case& c : {Case{"CREATE TABLE custom_reports (id INTEGER PRIMARY KEY, title TEXT);", 0},
                          Case{"CREATE TABLE custom_reports (id INTEGER PRIMARY KEY, title TEXT);"
                               "INSERT INTO custom_reports VALUES (1, 'Quarterly volume');",
                               3},
                          Case{"CREATE TABLE t (a INTEGER PRIMARY KEY); CREATE INDEX i ON t (a); "
                               "INSERT INTO t VALUES (1); DROP TABLE t; ANALYZE;",
                               0},
                          Case{"CREATE VIRTUAL TABLE tags USING fts5(label); INSERT INTO tags VALUES ('blue');", 0},
                          Case{"CREATE VIRTUAL TABLE tags USING fts4(label); INSERT INTO tags VALUES ('blue');", 0},
                          Case{"CREATE VIRTUAL TABLE notes_index USING fts5(body);", 0},
                          Case{"CREATE VIRTUAL TABLE notes_index USING fts4(body);", 0},
                          Case{"CREATE VIRTUAL TABLE notes_index USING fts5(body);"
                               "INSERT INTO notes_index VALUES ('Quarterly volume');",
                               3, "notes_index"},
                          Case{"CREATE VIRTUAL TABLE notes_index USING fts3(body);"
                               "INSERT INTO notes_index VALUES ('Quarterly volume');",
                               3, "notes_index"}}) {
        SCOPED_TRACE(c.sql);
        SanitizerCase run;
        run.exec(c.sql);
        run.run({"--strict"});
        EXPECT_EQ(run.result().status, c.status) << run.result().err;
        if (c.status == 3) {
            const std::vector<std::string> errors = other_lines(run.result().err);
            ASSERT_EQ(errors.size(), 1u) << run.result().err;
            const std::string& error = errors[0];
            EXPECT_NE(error.find("rows: '" + std::string(c.named) + "'"), std::string::npos) << error;
            EXPECT_EQ(error.find(std::string(c.named) + "_"), std::string::npos)
                << "a shadow table is named: " << error;
            EXPECT_FALSE(fs::exists(run.copy_path()));
        }
    }
}

TEST(Audit, StrictKeepsTheCopiesFinishedBefore) {
    Workspace space;
    const std::string folder_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    make_simple_db(space.source() / "data.db", "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
                   "clean");
    fs::create_directories(space.source() / "later");
    make_server_db(
        space.source() / "later" / "data.db", {{std::int64_t{1}, std::string("leaky")}}, {{std::int64_t{1}, folder_id}},
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, '" + folder_id + "');");
    const RunResult result = space.run({"--strict", space.source().string()});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_TRUE(fs::exists(space.output() / "data.sanitized0.db"));
    EXPECT_TRUE(fs::exists(space.output() / "transfers_info.json"));
    EXPECT_EQ(entries_containing(space.output() / "later", ".db"), std::vector<std::string>{});
    EXPECT_EQ(result.err.find(folder_id.substr(0, 12)), std::string::npos);
    EXPECT_EQ(space.log().find(folder_id.substr(0, 12)), std::string::npos);
}

TEST(Audit, OptionsAreUsageErrorsTogether) {
    SanitizerCase run;
    run.run({"--strict", "--no-audit"});
    EXPECT_EQ(run.result().status, 2);
}

// Debian's SQLite has no STAT4 and refuses a table of that name: the fixture is a table of the
// same shape under a name of the same length, renamed in the file's bytes.
void rename_in_file(const fs::path& file, const std::string& from, const std::string& to) {
    std::string bytes = read_file(file);
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
        bytes.replace(at, to.size(), to);
    }
    write_file(file, bytes);
}

TEST(IndexSamples, AreRemovedFromTheCopyWithAndWithoutTheAudit) {
    for (const char* table : {"sqlite_stat4", "sqlite_stat3"}) {
        for (bool audit : {true, false}) {
            SCOPED_TRACE(std::string(table) + (audit ? " audited" : " --no-audit"));
            Workspace space;
            const fs::path source = space.source() / "data.db";
            const std::string stand_in = std::string("zqlite_stat") + table[11];
            {
                Sqlite db(source);
                db.exec(EMPTY_TRANSFERS_TABLE);
                db.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT UNIQUE);");
                db.exec("INSERT INTO api_tokens VALUES (1, 'ci', ?), (2, 'backup', 'OTHERTOKENVALUE000000000000')",
                        {CellValue(std::string(TOKEN))});
                db.exec("ANALYZE;");
                db.exec("CREATE TABLE " + stand_in + " (tbl, idx, neq, nlt, ndlt, sample);");
                const std::string token(TOKEN);
                db.exec("INSERT INTO " + stand_in +
                            " VALUES ('api_tokens', 'sqlite_autoindex_api_tokens_1', '1 1', '0 0', '0 0', ?)",
                        {CellValue(sanitize::Blob{std::vector<unsigned char>(token.begin(), token.end())})});
            }
            rename_in_file(source, stand_in, table);
            std::string stat1_rows;
            {
                Sqlite db(source);
                ASSERT_EQ(db.text("SELECT count(*) || '' FROM " + std::string(table)), "1");
                ASSERT_EQ(db.text("PRAGMA integrity_check"), "ok");
                stat1_rows = db.text("SELECT count(*) || '' FROM sqlite_stat1");
            }
            const RunResult result = audit ? space.run({source.parent_path().string()})
                                           : space.run({"--no-audit", source.parent_path().string()});
            ASSERT_EQ(result.status, 0) << result.err;
            const fs::path copy = space.output() / "data.sanitized0.db";
            EXPECT_EQ(read_file(copy).find(TOKEN), std::string::npos) << "the original token is in the copy";
            EXPECT_EQ(integrity_of(copy), "ok");
            Sqlite db(copy);
            EXPECT_EQ(db.text("SELECT count(*) || '' FROM " + std::string(table)), "0") << "the table stays, empty";
            EXPECT_EQ(db.text("SELECT count(*) || '' FROM sqlite_stat1"), stat1_rows) << "counts stay";
            EXPECT_EQ(messages_of(space.log(), "Audit"),
                      std::vector<std::string>{"Removed 1 row(s) of '" + std::string(table) +
                                               "': SQLite's samples of indexed values hold copies of them"});
        }
    }
}

}  // namespace
