// The project's sample server database, run through the tool: no sensitive value of it is
// left anywhere in the copy's bytes, everything else is as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
namespace json = sanitize::json;
using sanitize::CellValue;
using Rows = std::vector<std::vector<CellValue>>;

// The columns that a rule may change, by table; every other column must stay.
const std::map<std::string, std::set<std::string>> REPLACED_COLUMNS = {
    {"profiles", {"settings"}},
    {"bootstrap_tokens", {"token"}},
    {"app_config", {"settings"}},
    {"api_tokens", {"token"}},
    {"notification_destinations", {"email"}},
    {"storage_configs", {"config"}},
    {"web_hooks", {"url"}},
    {"access_control_entries", {"username", "name", "email"}},
    {"clients", {"advanced_settings"}},
    {"trackers", {"body_json"}},
    {"transfers", {"folderid", "rw_secret", "ro_secret"}},
};

const std::map<std::string, std::string> KIND_OF_TABLE = {
    {"profiles", "ProfilesTable"},
    {"bootstrap_tokens", "BootstrapTokensTable"},
    {"app_config", "AppConfigTable"},
    {"api_tokens", "ApiTokensTable"},
    {"notification_destinations", "NotificationDestinationsTable"},
    {"storage_configs", "StorageConfigsTable"},
    {"web_hooks", "WebHooksTable"},
    {"access_control_entries", "AccessControlEntriesTable"},
    {"clients", "ClientsTable"},
    {"trackers", "TrackersTable"},
    {"transfers", "TransfersTable"},
};

// Every secret, address, account and name of a person in the sample.
const char* const SENSITIVE[] = {
    // hosts and addresses
    "acme-corp", "10.20.30.40", "10.20.30.41", "10.20.30.50", "10.20.30.60", "10.20.30.61", "203.0.113.10",
    "203.0.113.11", "198.51.100.7", "mgmt.acme", "files.acme", "branch-nas",
    "tracker.acme", "mail.acme", "dc01.acme", "login.acme", "hooks.acme", "tickets.acme",
    // tokens, passwords and client credentials
    "BOOTSTRAPSECRET", "APITOKENSECRET", "SmtpPassw0rd!", "LdapPassw0rd!", "OwnerPassw0rd!", "svc-sync",
    "3f0e9c1a-client-id", "ClientSecretValue~123", "HookSecret", "T000/B000/XXXX",
    // certificates and keys
    "ORIGINALPEERCERT", "ORIGINALPEERKEY", "ORIGINALWEBCERT", "ORIGINALWEBKEY",
    // e-mail addresses and the person behind them
    "it-alerts@", "owner@", "ops-team@", "alice.smith@", "bob.jones@", "Alice Smith",
    // cloud credentials, accounts, buckets and endpoints
    "AKIAORIGINALACCESS01", "OriginalSecretAccessKey", "acme-archive", "MINIOORIGINALACCESS", "MinioOriginalSecret",
    "acme-minio", "acme-production-123", "acme-gcs", "GOOGORIGINALACCESSID", "GoogOriginalSecret", "acmestorageprod",
    "T3JpZ2luYWxBenVyZVN0b3JhZ2VLZXk=", "acmefilesprod", "OriginalSasSignature", "\"backups\"",
    // folder secrets
    "ORIGINALRWSECRET", "ORIGINALROSECRET",
};

// The leaks planted in the sample for the audit to find; they stay in the copy on purpose.
const char* const PLANTED_ADDRESSES[] = {"demo+leak@acme-demo.consulting"};

// Folder ids, looked for in any letter case.
const char* const FOLDER_IDS[] = {
    "a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455667788990aabbccddeeff",
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100",
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class SampleDatabase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        run_ = new SanitizerCase(false);
        run_->exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
        run_->run();
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    static SanitizerCase& run() { return *run_; }

    static std::vector<std::string> tables(Sqlite& db) {
        std::vector<std::string> names;
        for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
            names.push_back(text_of(row[0]));
        }
        return names;
    }
    static std::vector<std::string> columns(Sqlite& db, const std::string& table) {
        std::vector<std::string> names;
        for (const auto& row : db.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})) {
            names.push_back(text_of(row[0]));
        }
        return names;
    }
    static Rows rows(Sqlite& db, const std::string& table, const std::vector<std::string>& keep) {
        std::string select;
        for (const auto& column : keep) select += (select.empty() ? "\"" : ", \"") + column + "\"";
        if (select.empty()) select = "rowid";
        return db.query("SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid");
    }

private:
    static inline SanitizerCase* run_ = nullptr;
};

TEST_F(SampleDatabase, RunSucceedsAndCopyIsIntact) {
    ASSERT_TRUE(succeeded(run()));
    EXPECT_EQ(text_of(run().copy().scalar("PRAGMA integrity_check")), "ok");
    EXPECT_TRUE(run().source_unchanged());
    EXPECT_TRUE(all_lines_well_formed(run().log()));
    EXPECT_EQ(read_file(run().output_dir() / "transfers_info.json"),
              R"({"A1B2C3D4E5F60718293A4B5C6D7E8F9001122334": "Project sync #1", )"
              R"("FFEEDDCCBBAA99887766554433221100FFEEDDCC": "Nightly backup #7"})");
}

TEST_F(SampleDatabase, NoSensitiveValueIsLeftInTheCopyBytes) {
    ASSERT_TRUE(succeeded(run()));
    const std::string source = read_file(run().source_path());
    const std::string copy = read_file(run().copy_path());
    const std::string copy_lower = lower(copy);
    for (const char* secret : SENSITIVE) {
        ASSERT_NE(source.find(secret), std::string::npos) << "the sample no longer holds " << secret;
        EXPECT_EQ(copy.find(secret), std::string::npos) << secret << " is still in the sanitized copy";
    }
    for (const char* folder_id : FOLDER_IDS) {
        ASSERT_NE(source.find(folder_id), std::string::npos) << "the sample no longer holds " << folder_id;
        // The first 40 characters are what the transfers info keeps, upper-cased.
        EXPECT_EQ(copy_lower.find(std::string(folder_id).substr(0, 40)), std::string::npos)
            << "folder id " << folder_id << " is still in the sanitized copy";
    }
    EXPECT_EQ(copy_lower.find("acme-corp.com"), std::string::npos) << "the sample's mail domain, in any case";
}

// Whatever the sample's e-mail addresses were, every address in a text cell of the copy is a
// safe one.
TEST_F(SampleDatabase, OnlySafeAddressesRemain) {
    ASSERT_TRUE(succeeded(run()));
    Sqlite& copy = run().copy();
    const std::regex address(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,4})");
    std::size_t found = 0;
    for (const auto& table : tables(copy)) {
        for (const auto& column : columns(copy, table)) {
            for (const auto& row : copy.query("SELECT \"" + column + "\" FROM \"" + table + "\"")) {
                const auto* text = std::get_if<std::string>(&row[0]);
                if (text == nullptr) continue;
                for (std::sregex_iterator it(text->begin(), text->end(), address), end; it != end; ++it) {
                    if (std::any_of(std::begin(PLANTED_ADDRESSES), std::end(PLANTED_ADDRESSES),
                                    [&](const char* planted) { return *text == planted; })) continue;
                    ++found;
                    EXPECT_TRUE(is_safe_email(it->str())) << table << "." << column << " holds " << it->str();
                }
            }
        }
    }
    // from, auth user, pd username, two destinations, two access-control entries
    EXPECT_GE(found, 7u);
}

TEST_F(SampleDatabase, EverythingElseIsUnchanged) {
    ASSERT_TRUE(succeeded(run()));
    Sqlite source(run().source_path());
    Sqlite& copy = run().copy();
    EXPECT_EQ(source.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
              copy.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"))
        << "the schema changed";
    for (const auto& table : tables(source)) {
        SCOPED_TRACE(table);
        const auto all = columns(source, table);
        std::vector<std::string> keep;
        const auto replaced = REPLACED_COLUMNS.find(table);
        for (const auto& column : all) {
            if (replaced == REPLACED_COLUMNS.end() || replaced->second.count(column) == 0) keep.push_back(column);
        }
        EXPECT_EQ(rows(source, table, keep), rows(copy, table, keep));
        EXPECT_EQ(copy.text("SELECT count(*) || '' FROM \"" + table + "\""),
                  source.text("SELECT count(*) || '' FROM \"" + table + "\""));
    }
    // Rows that no rule had reason to touch.
    EXPECT_EQ(copy.text("SELECT ifnull(email, 'null') FROM notification_destinations WHERE id = 3"), "null");
    EXPECT_EQ(copy.text("SELECT username || '|' || name FROM access_control_entries WHERE id = 3"),
              "svc-readonly|Service account");
    EXPECT_EQ(copy.text("SELECT advanced_settings FROM clients WHERE id = 1"), R"({"logLevel": "info"})");
    EXPECT_TRUE(sanitize::is_null(copy.scalar("SELECT settings FROM app_config WHERE id = 6")));
    // Members that no rule names inside changed cells.
    EXPECT_EQ(text_member(json_of(copy.scalar("SELECT settings FROM app_config WHERE id = 1")), "language"), "en");
    EXPECT_EQ(text_member(json_of(copy.scalar("SELECT settings FROM app_config WHERE id = 3")), "baseDN"),
              "DC=acme,DC=example");
    const auto files = json_of(copy.scalar("SELECT config FROM storage_configs WHERE id = 5"));
    EXPECT_EQ(text_member(files, "share"), "projects");
    EXPECT_EQ(text_member(files, "authType"), "sas");
    EXPECT_EQ(text_member(json_of(copy.scalar("SELECT config FROM storage_configs WHERE id = 1")), "endpoint"),
              "s3.eu-central-1.amazonaws.com")
        << "an s3 endpoint is kept";
    const auto main_tracker = json_of(copy.scalar("SELECT body_json FROM trackers WHERE id = 1"));
    EXPECT_EQ(json::dump(member(main_tracker, "addresses").as_array().at(1)),
              R"({"host": "MANAGEMENT_HOST", "port": 3001})");
}

TEST_F(SampleDatabase, LogHasOneTraceLinePerChangingTable) {
    ASSERT_TRUE(succeeded(run()));
    Sqlite source(run().source_path());
    std::vector<std::string> expected;
    for (const auto& table : tables(source)) {
        const auto kind = KIND_OF_TABLE.find(table);
        if (kind != KIND_OF_TABLE.end()) expected.push_back(kind->second);
    }
    ASSERT_EQ(expected.size(), KIND_OF_TABLE.size()) << "the sample no longer has every changing table";
    EXPECT_EQ(traced_kinds(run().log()), expected) << "one trace line per changing table, in catalogue order";

    std::vector<std::string> storage_warnings;
    std::size_t unknown_table_warnings = 0;
    for (const auto& warning : table_warnings(run().log())) {
        if (warning == "Unknown table 'custom_reports'. It won't be sanitized. Make sure it doesn't have sensitive data" ||
            warning == "Unknown table 'support_notes'. It won't be sanitized. Make sure it doesn't have sensitive data") {
            ++unknown_table_warnings;
        } else {
            storage_warnings.push_back(warning);
        }
    }
    EXPECT_GT(unknown_table_warnings, 0u);
    EXPECT_EQ(storage_warnings, (std::vector<std::string>{"[minio] config parameter pathStyle=*** was not changed",
                                                          "[files] config parameter share=*** was not changed"}));
}

// The sample plants one leak of each kind: the audit names each, and never its value.
TEST_F(SampleDatabase, AuditReportsEveryPlantedLeakWithoutItsValue) {
    ASSERT_TRUE(succeeded(run()));
    EXPECT_EQ(messages_of(run().log(), "Audit"),
              (std::vector<std::string>{
                  "Table 'profiles', column 'settings': 1 row still holds a value that a rule replaced (row ids 3)",
                  "Table 'notification_destinations', column 'email': 1 row holds an e-mail address that no rule "
                  "replaced (row ids 4)",
                  // The region that the rule replaced still stands in the kept s3 endpoint.
                  "Table 'storage_configs', column 'config': 1 row still holds a value that a rule replaced (row ids 1)",
                  "Table 'support_notes', column 'note': 1 row still holds a value that a rule replaced (row ids 1)",
                  "Table 'support_notes', column 'note': 1 row still holds a value that a rule replaced, JSON-escaped "
                  "(row ids 3)",
                  "Table 'support_notes', column 'note': 1 row holds a private key (row ids 4)",
                  "Table 'support_notes', column 'note': 1 row holds a URL with a user name and password (row ids 5)",
                  "Table 'support_notes', column 'attachment': 1 row still holds a value that a rule replaced, "
                  "UTF-16-encoded (row ids 2)",
              }));
    for (const char* planted : {"DEMOLEAK", "demo-leak-nas", "demo+leak", "acme-demo", "Demo-Leak", "J\\u00f6rg",
                                "DemoLeakPassw0rd", "198.51.100.99"}) {
        EXPECT_EQ(run().log().find(planted), std::string::npos) << planted << " is in the log";
        EXPECT_EQ(run().result().err.find(planted), std::string::npos) << planted << " is on standard error";
    }
}

}  // namespace
