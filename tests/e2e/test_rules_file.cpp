// Rules that the user writes in a file (--rules), run by the real executable on real SQLite
// files: every kind on text, NULL, empty, number and blob cells, JSON members, one fake for
// one original across built-in rules, file rules and --scrub, --strict with columns named and
// left unnamed, and a bad file refused before any work.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "packages/data_generators/private_keys.hpp"
#include "support/json.hpp"
#include "support/rules_harness.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

const RunResult& run_with_rules(SanitizerCase& run, const std::string& rules, std::vector<std::string> options = {}) {
    write_file(run.root() / "rules.yaml", rules);
    options.insert(options.begin(), {"--rules", (run.root() / "rules.yaml").string()});
    return run.run(options);
}

bool all_of_alphabet(const std::string& text, std::string_view alphabet) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// The kind of each character: a small letter, a capital, a digit or anything else.
std::string classes(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c >= 'a' && c <= 'z' ? 'a' : c >= 'A' && c <= 'Z' ? 'A' : c >= '0' && c <= '9' ? '9' : '.';
    }
    return out;
}

long long port_of(const CellValue& cell) {
    if (const auto* number = std::get_if<std::int64_t>(&cell)) {
        return *number;
    }
    const std::string text = text_of(cell);
    return text.empty() || text.size() > 5 ? -1 : std::stoll(text);
}

std::string pem_of(const std::string& label) {
    // A real key of the label's type: the generator makes one for a block it cannot read.
    return sanitize::generate_private_key_like("-----BEGIN " + label + "-----\nAAAA\n-----END " + label + "-----\n");
}

// Whether OpenSSL's own command reads the PEM text (a certificate or a private key).
[[maybe_unused]] bool openssl_reads(const std::string& pem, bool certificate, const fs::path& folder) {
    write_file(folder / "pem.txt", pem);
    const RunResult result = run_program(
        "/usr/bin/openssl", {certificate ? "x509" : "pkey", "-noout", "-in", (folder / "pem.txt").string()});
    return result.status == 0;
}

TEST(RulesFile, EveryKindOnTextCells) {
    SanitizerCase run;
    const std::string key = pem_of("EC PRIVATE KEY");
    run.exec(
        "CREATE TABLE kinds (id INTEGER PRIMARY KEY, keep_, null_, empty_, email_, address_, list_, port_, token_, "
        "text_, url_, folder_id_, secret_, certificate_, key_)");
    run.exec(
        "INSERT INTO kinds VALUES (1, 'kept value', 'gone value', 'emptied value', 'Jane.Doe@acme-corp.com', "
        "'files.acme-corp.com:3839', 'a.acme-corp.com:1;10.20.30.40;;[2001:db8::7]:443', '8443', "
        "'3f0e9c1a4b5d6e7f8091a2b3c4d5e6f7', 'Passw0rd! 2024', "
        "'https://svc:S3cret@files.acme-corp.com:8443/share/Finance?sig=abcdefgh1234&sv=2020-08-04#top', "
        "'0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', "
        "'GAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', "
        "'-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n', ?)",
        {CellValue(key)});
    run_with_rules(run, R"(version: 1
tables:
  kinds:
    id: keep
    keep_: keep
    null_: null
    empty_: empty
    email_: email
    address_: address
    list_: address_list
    port_: port
    token_: token
    text_: text
    url_: url
    folder_id_: folder_id
    secret_: folder_secret
    certificate_: certificate
    key_: private_key
)");
    ASSERT_TRUE(succeeded(run));
    const auto row = run.copy().query("SELECT * FROM kinds").at(0);
    EXPECT_EQ(text_of(row[1]), "kept value");
    EXPECT_TRUE(sanitize::is_null(row[2]));
    EXPECT_EQ(text_of(row[3]), "");
    EXPECT_TRUE(is_safe_email(text_of(row[4]))) << text_of(row[4]);
    EXPECT_TRUE(has_shape(text_of(row[5]), "{L}:3839"));
    EXPECT_TRUE(has_shape(text_of(row[6]), "{L}:1;{L};;{L}:443"));
    EXPECT_GE(port_of(row[7]), 1024);
    EXPECT_LE(port_of(row[7]), 65535);
    const std::string token = text_of(row[8]);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(all_of_alphabet(token, "0123456789abcdef")) << token;
    EXPECT_NE(token, "3f0e9c1a4b5d6e7f8091a2b3c4d5e6f7");
    const std::string text = text_of(row[9]);
    EXPECT_EQ(classes(text), classes("Passw0rd! 2024"));
    EXPECT_NE(text, "Passw0rd! 2024");
    const std::string url = text_of(row[10]);
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_EQ(url.find("acme-corp"), std::string::npos) << url;
    EXPECT_EQ(url.find("S3cret"), std::string::npos) << url;
    EXPECT_NE(url.find(":8443/"), std::string::npos) << url;
    EXPECT_NE(url.find("?sig="), std::string::npos) << url;
    EXPECT_NE(url.find("&sv="), std::string::npos) << url;
    EXPECT_EQ(url.find("abcdefgh1234"), std::string::npos) << url;
    const std::string folder_id = text_of(row[11]);
    EXPECT_EQ(folder_id.size(), 64u);
    EXPECT_TRUE(all_of_alphabet(folder_id, "0123456789abcdef"));
    const std::string secret = text_of(row[12]);
    EXPECT_EQ(secret.size(), 53u);
    EXPECT_EQ(secret[0], 'G');
    const std::string certificate = text_of(row[13]);
    const std::string new_key = text_of(row[14]);
    EXPECT_EQ(new_key.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    EXPECT_NE(new_key, key);
#ifndef _WIN32
    EXPECT_TRUE(openssl_reads(certificate, true, run.root()));
    EXPECT_TRUE(openssl_reads(new_key, false, run.root()));
#endif
}

TEST(RulesFile, NullEmptyNumberAndBlobCells) {
    SanitizerCase run;
    run.exec("CREATE TABLE cells (id INTEGER PRIMARY KEY, t, p, e)");
    run.exec(
        "INSERT INTO cells VALUES (1, NULL, NULL, NULL), (2, '', '', ''), (3, 123456, 8080, 42), "
        "(4, ?, 3.5, ?), (5, ?, 'x', 'y')",
        {CellValue(sanitize::Blob{{'s', 'e', 'c', 'r', 'e', 't', '1'}}), CellValue(sanitize::Blob{{'b'}}),
         CellValue(sanitize::Blob{{0xff, 0xfe, 0x00, 0x81}})});
    run_with_rules(run, "version: 1\ntables:\n  cells:\n    t: text\n    p: port\n    e: empty\n");
    ASSERT_TRUE(succeeded(run));
    const auto rows = run.copy().query("SELECT t, p, e FROM cells ORDER BY id");
    // NULL and empty cells stay as they are; "empty" leaves NULL alone.
    EXPECT_TRUE(sanitize::is_null(rows[0][0]) && sanitize::is_null(rows[0][1]) && sanitize::is_null(rows[0][2]));
    EXPECT_EQ(text_of(rows[1][0]), "");
    EXPECT_EQ(text_of(rows[1][1]), "");
    // A number under "text" becomes text of its digits; a port stays a number.
    EXPECT_EQ(storage_class(rows[2][0]), "text");
    EXPECT_EQ(classes(text_of(rows[2][0])), "999999");
    EXPECT_EQ(storage_class(rows[2][1]), "integer");
    EXPECT_GE(port_of(rows[2][1]), 1024);
    EXPECT_EQ(std::get<std::int64_t>(rows[2][2]), 0);
    // Blobs stay blobs of their length: text of the same shape, or as many random bytes.
    ASSERT_EQ(storage_class(rows[3][0]), "blob");
    const auto& blob = std::get<sanitize::Blob>(rows[3][0]).bytes;
    EXPECT_EQ(blob.size(), 7u);
    EXPECT_NE(std::string(blob.begin(), blob.end()), "secret1");
    EXPECT_EQ(storage_class(rows[3][1]), "integer");
    EXPECT_EQ(std::get<sanitize::Blob>(rows[3][2]).bytes.size(), 0u);
    ASSERT_EQ(storage_class(rows[4][0]), "blob");
    EXPECT_EQ(std::get<sanitize::Blob>(rows[4][0]).bytes.size(), 4u);
}

// The same rules on a database whose text is UTF-16: the values read and written as the text
// they are, whatever the file's encoding.
TEST(RulesFile, KindsInAUtf16Database) {
    for (const char* encoding : {"UTF-16le", "UTF-16be"}) {
        SanitizerCase run(false);
        run.exec(std::string("PRAGMA encoding = '") + encoding + "'");
        run.exec(EMPTY_TRANSFERS_TABLE);
        run.exec("CREATE TABLE people (id INTEGER PRIMARY KEY, mail TEXT, host TEXT, note TEXT)");
        run.exec("INSERT INTO people VALUES (1, 'Jörg.Müller@acme-corp.com', 'dc1.acme-corp.com:636', 'Grüße, Jörg')");
        run_with_rules(run, "version: 1\ntables:\n  people:\n    mail: email\n    host: address\n    note: text\n");
        ASSERT_TRUE(succeeded(run)) << encoding;
        EXPECT_EQ(run.copy().text("PRAGMA encoding"), encoding);
        const auto row = run.copy().query("SELECT mail, host, note FROM people").at(0);
        EXPECT_TRUE(is_safe_email(text_of(row[0]))) << text_of(row[0]);
        EXPECT_TRUE(has_shape(text_of(row[1]), "{L}:636"));
        // One character for each character, the space kept.
        EXPECT_EQ(text_of(row[2]).size(), 11u);
        EXPECT_EQ(text_of(row[2])[6], ' ');
    }
}

TEST(RulesFile, JsonMembersNestedInArraysAndMissing) {
    SanitizerCase run;
    run.exec("CREATE TABLE sso (id INTEGER PRIMARY KEY, config TEXT)");
    run.exec(R"(INSERT INTO sso VALUES
        (1, '{"ldap": {"password": "LdapPassw0rd", "hosts": ["dc1.acme-corp.com:636", "10.1.2.3"]}, "name": "main", "n": 7}'),
        (2, '{"ldap": {"hosts": "dc9.acme-corp.com"}, "name": "no password"}'),
        (3, '["not", "an", "object"]'),
        (4, NULL),
        (5, ''))");
    run_with_rules(run, R"(version: 1
tables:
  sso:
    id: keep
    config:
      json:
        /ldap/password: text
        /ldap/hosts/*: address
        /n: port
)");
    ASSERT_TRUE(succeeded(run));
    const auto rows = run.copy().query("SELECT config FROM sso ORDER BY id");
    const sanitize::json::Value first = json_of(rows[0][0]);
    const sanitize::json::Value& ldap = member(first, "ldap");
    EXPECT_EQ(classes(text_member(ldap, "password")), classes("LdapPassw0rd"));
    EXPECT_NE(text_member(ldap, "password"), "LdapPassw0rd");
    const auto& hosts = member(ldap, "hosts").as_array();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_TRUE(has_shape(hosts[0].as_string(), "{L}:636"));
    EXPECT_TRUE(has_shape(hosts[1].as_string(), "{L}"));
    // Members not named stay, in their place, in the tool's JSON style.
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"ldap", "name", "n"}));
    EXPECT_EQ(text_member(first, "name"), "main");
    EXPECT_GE(integer_member(first, "n"), 1024);
    // "*" names elements of an array only; a missing member is no error.
    EXPECT_EQ(text_of(rows[1][0]), R"({"ldap": {"hosts": "dc9.acme-corp.com"}, "name": "no password"})");
    EXPECT_EQ(text_of(rows[2][0]), R"(["not", "an", "object"])");
    EXPECT_TRUE(sanitize::is_null(rows[3][0]));
    EXPECT_EQ(text_of(rows[4][0]), "");
}

// What names a row stays, with a warning; a column named "id" that names nothing is rewritten;
// a member whose value is no value of its kind stays, with a warning that counts the rows.
TEST(RulesFile, RowNamesStayAndUnfitMembersAreReported) {
    SanitizerCase run;
    run.exec("CREATE TABLE keyed (rid INTEGER PRIMARY KEY, id TEXT, config TEXT)");
    run.exec(R"(INSERT INTO keyed VALUES (5, 'LegacyIdentifier01', '{"secret": {"nested": 1}}'),
                                          (9, 'LegacyIdentifier02', '{"secret": "Plain-Secret-Value"}'),
                                          (11, 'LegacyIdentifier03', '{"secret": [1, 2]}'))");
    run.exec("CREATE TABLE without_rowid (name TEXT PRIMARY KEY, note TEXT) WITHOUT ROWID");
    run.exec("INSERT INTO without_rowid VALUES ('Primary-Key-Name', 'Some note text')");
    run_with_rules(run, R"(version: 1
tables:
  keyed:
    rid: port
    id: token
    config:
      json:
        /secret: text
  without_rowid:
    name: text
    note: text
)");
    ASSERT_TRUE(succeeded(run));
    const auto rows = run.copy().query("SELECT rid, id, config FROM keyed ORDER BY rid");
    EXPECT_EQ(std::get<std::int64_t>(rows[0][0]), 5);
    EXPECT_EQ(std::get<std::int64_t>(rows[2][0]), 11);
    EXPECT_NE(text_of(rows[0][1]), "LegacyIdentifier01");
    EXPECT_EQ(text_of(rows[0][1]).size(), 18u);
    EXPECT_EQ(text_of(rows[0][2]), R"({"secret": {"nested": 1}})");
    EXPECT_EQ(text_of(rows[1][2]).find("Plain-Secret-Value"), std::string::npos);
    EXPECT_EQ(run.copy().text("SELECT name FROM without_rowid"), "Primary-Key-Name");
    EXPECT_NE(run.copy().text("SELECT note FROM without_rowid"), "Some note text");
    const std::vector<std::string> warnings = table_warnings(run.log());
    for (const char* expected : {
             "[RulesFile] table 'keyed': column 'rid' names the rows (their rowid or primary key) and stays as it is",
             "[RulesFile] table 'keyed': member '/secret' holds a JSON object in 1 row, no value of the kind 'text': "
             "it stays as it is",
             "[RulesFile] table 'keyed': member '/secret' holds a JSON array in 1 row, no value of the kind 'text': "
             "it stays as it is",
             "[RulesFile] table 'without_rowid': column 'name' names the rows (their rowid or primary key) and stays "
             "as it is",
         }) {
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end()) << expected << "\n"
                                                                                         << run.log();
    }
}

// On a table with a built-in rule, the file's rule runs after it, on what it leaves: a new
// member of the settings and a column of its own.
TEST(RulesFile, AddsToATableWithABuiltInRule) {
    SanitizerCase run;
    run.exec("CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings TEXT, comment TEXT)");
    run.exec(R"(INSERT INTO app_config VALUES (1, 'server',
        '{"clientconfig": {"host": "mgmt.acme-corp.com"}, "newServer": {"password": "NewPassw0rd", "port": 9}}',
        'Ask Jane about the new server'))");
    run_with_rules(run, R"(version: 1
tables:
  app_config:
    comment: text
    settings:
      json:
        /newServer/password: text
)");
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "AppConfigTable"), 1u);
    const auto row = run.copy().query("SELECT settings, comment FROM app_config").at(0);
    const sanitize::json::Value settings = json_of(row[0]);
    EXPECT_TRUE(is_local_address(text_member(member(settings, "clientconfig"), "host")));
    EXPECT_EQ(classes(text_member(member(settings, "newServer"), "password")), classes("NewPassw0rd"));
    EXPECT_NE(text_member(member(settings, "newServer"), "password"), "NewPassw0rd");
    EXPECT_EQ(integer_member(member(settings, "newServer"), "port"), 9);
    EXPECT_EQ(classes(text_of(row[1])), classes("Ask Jane about the new server"));
    EXPECT_LT(run.log().find("[AppConfigTable]: sanitizing..."),
              run.log().find("[RulesFile] table 'app_config': sanitizing..."));
}

TEST(RulesFile, ACellThatIsNotJsonNamesTableColumnAndRow) {
    SanitizerCase run;
    run.exec("CREATE TABLE sso (id INTEGER PRIMARY KEY, config TEXT)");
    run.exec("INSERT INTO sso VALUES (7, '{\"ok\": 1}'), (12, 'not json at all')");
    run_with_rules(run, "version: 1\ntables:\n  sso:\n    config:\n      json:\n        /ok: port\n");
    EXPECT_TRUE(failed_with(run, "TypeError"));
    EXPECT_NE(run.result().err.find("column 'config' of 'sso', row 12: not JSON"), std::string::npos)
        << run.result().err;
}

TEST(RulesFile, OneOriginalGetsOneFakeAcrossBuiltInRulesFileRulesAndScrub) {
    SanitizerCase run;
    const std::string token = "BOOTSTRAPTOKENAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    run.exec("CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT)");
    run.exec("INSERT INTO bootstrap_tokens VALUES (1, ?)", {CellValue(token)});
    run.exec("CREATE TABLE agents (id INTEGER PRIMARY KEY, secret TEXT, again TEXT, note TEXT)");
    run.exec("INSERT INTO agents VALUES (1, ?, 'Hunter2Hunter2', 'copy of ' || ?), (2, 'Hunter2Hunter2', NULL, NULL)",
             {CellValue(token), CellValue(token)});
    run_with_rules(run,
                   "version: 1\ntables:\n  agents:\n    id: keep\n    secret: text\n    again: text\n    note: keep\n",
                   {"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run));
    const std::string fake = text_of(run.copy().scalar("SELECT token FROM bootstrap_tokens"));
    const auto rows = run.copy().query("SELECT secret, again, note FROM agents ORDER BY id");
    // The built-in rule's fake, where it wrote one; else the file's first fake.
    EXPECT_EQ(text_of(rows[0][0]), fake);
    EXPECT_EQ(text_of(rows[0][1]), text_of(rows[1][0]));
    EXPECT_NE(text_of(rows[0][1]), "Hunter2Hunter2");
    // A column the file keeps is still searched: --scrub gives its copy of the token the same fake.
    EXPECT_EQ(text_of(rows[0][2]), "copy of " + fake);
}

TEST(RulesFile, StrictPassesATableOnlyWhenTheFileNamesEveryColumn) {
    for (const bool all_named : {false, true}) {
        SanitizerCase run;
        run.exec("CREATE TABLE sso_providers (id INTEGER PRIMARY KEY, client_secret TEXT, display_name TEXT)");
        run.exec("INSERT INTO sso_providers VALUES (1, 'ClientSecretValue123', 'Main')");
        std::string rules = "version: 1\ntables:\n  sso_providers:\n    client_secret: text\n";
        if (all_named) {
            rules += "    id: keep\n    display_name: keep\n";
        }
        run_with_rules(run, rules, {"--strict"});
        if (all_named) {
            ASSERT_TRUE(succeeded(run));
            EXPECT_EQ(run.copy().text("SELECT display_name FROM sso_providers"), "Main");
            EXPECT_NE(run.copy().text("SELECT client_secret FROM sso_providers"), "ClientSecretValue123");
        } else {
            EXPECT_EQ(run.result().status, 3);
            EXPECT_NE(run.result().err.find("'sso_providers' (columns the rules file does not name: 'id', "
                                            "'display_name')"),
                      std::string::npos)
                << run.result().err;
        }
        EXPECT_NE(run.log().find("INFO [Table] [RulesFile] table 'sso_providers': sanitizing..."), std::string::npos);
    }
}

// A team's file and a case's file: read in order, the later one's rule for a column replaces
// the earlier one's (and the log says so), the rest of both stands, and the report names both.
TEST(RulesFile, SeveralFilesAreReadInOrderAndALaterRuleReplacesAnEarlierOne) {
    SanitizerCase run;
    run.exec("CREATE TABLE sso_providers (id INTEGER PRIMARY KEY, client_secret TEXT, display_name TEXT)");
    run.exec("INSERT INTO sso_providers VALUES (1, 'ClientSecretValue123', 'Main')");
    run.exec("CREATE TABLE help_pages (id INTEGER PRIMARY KEY, body TEXT)");
    run.exec("INSERT INTO help_pages VALUES (1, 'ask owl.keeper@acme-corp.com')");
    write_file(run.root() / "team.yaml",
               "version: 1\ntables:\n  sso_providers:\n    id: keep\n    client_secret: keep\n"
               "    display_name: keep\n");
    write_file(run.root() / "case.yaml",
               "version: 1\ntables:\n  sso_providers:\n    client_secret: text\n  help_pages:\n    id: keep\n"
               "    body: text\n");
    const fs::path report = run.root() / "run.json";
    run.run({"--rules", (run.root() / "team.yaml").string(), "--rules", (run.root() / "case.yaml").string(), "--strict",
             "--report", report.string()});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    EXPECT_NE(run.copy().text("SELECT client_secret FROM sso_providers"), "ClientSecretValue123");
    EXPECT_EQ(run.copy().text("SELECT display_name FROM sso_providers"), "Main");
    EXPECT_EQ(run.copy().text("SELECT body FROM help_pages").find("owl.keeper"), std::string::npos);
    EXPECT_EQ(
        count_lines_containing(run.log(),
                               "INFO [Table] [RulesFile] table 'sso_providers', column "
                               "'client_secret': the rule of '" +
                                   (run.root() / "case.yaml").string() + "' replaces the one of an earlier rules file"),
        1u)
        << run.log();
    const sanitize::json::Value document = sanitize::json::parse(read_file(report));
    const sanitize::json::Value* rules = document.as_object().find("run")->as_object().find("options");
    ASSERT_NE(rules, nullptr);
    const sanitize::json::Array& files = rules->as_object().find("rules")->as_array();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].as_string(), (run.root() / "team.yaml").string());
    EXPECT_EQ(files[1].as_string(), (run.root() / "case.yaml").string());
}

TEST(RulesFile, ABadFileIsAUsageErrorBeforeAnyWork) {
    SanitizerCase run;
    const RunResult& result = run_with_rules(run, "version: 1\ntables:\n  t:\n    c: tokn\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("rules.yaml:4:8: unknown kind 'tokn'"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(run.output_dir()));
    EXPECT_TRUE(run.source_unchanged());
}

TEST(RulesFile, AbsentTablesAndColumnsAndOtherFilesAreFine) {
    SanitizerCase run;
    run.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    run.exec("INSERT INTO notes VALUES (1, 'Original body text')");
    run.exec("CREATE TABLE uncovered (x TEXT)");
    run_with_rules(run, R"(version: 1
tables:
  notes:
    body: text
    gone: text
  missing: {x: text}
  only_history:
    files: [history.db]
    y: text
)");
    ASSERT_TRUE(succeeded(run));
    EXPECT_NE(run.copy().text("SELECT body FROM notes"), "Original body text");
    EXPECT_NE(run.log().find("[RulesFile] not in this database: column 'gone' of 'notes', table 'missing'"),
              std::string::npos)
        << run.log();
    EXPECT_EQ(run.log().find("only_history"), std::string::npos);
    // The registry's warning is for what nobody covers; a table the file covers is noted.
    EXPECT_NE(run.log().find("INFO [Table] Unknown table 'notes'. The rules file sanitizes it"), std::string::npos);
    EXPECT_EQ(run.log().find("Unknown table 'notes'. It won't be sanitized"), std::string::npos);
    EXPECT_NE(run.log().find("WARNING [Table] Unknown table 'uncovered'. It won't be sanitized"), std::string::npos);
}

// The string values of a JSON text (members and elements, at any depth), or nothing for text
// that is no JSON.
void strings_of(const sanitize::json::Value& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.as_string());
    } else if (value.is_array()) {
        for (const auto& element : value.as_array()) {
            strings_of(element, out);
        }
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.as_object()) {
            strings_of(member, out);
        }
    }
}

std::vector<std::string> strings_of(const std::string& text) {
    std::vector<std::string> out;
    try {
        strings_of(sanitize::json::parse(text), out);
    } catch (const sanitize::Error&) {
    }
    return out;
}

// The sample with the example rules file, --scrub and --strict: exit 0, and a plain search of
// the copy's bytes finds none of the values that the rules replaced (a text cell that changed,
// or a string of a JSON cell that is not in the same cell of the copy).
TEST(RulesFile, TheSampleWithTheExampleRulesOrADraftLeavesNoReplacedValue) {
    for (const bool drafted : {false, true}) {
        SCOPED_TRACE(drafted ? "a draft made by --write-rules" : "examples/rules.yaml");
        SanitizerCase run(false);
        run.exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
        fs::path rules = PROJECT_SOURCE_DIR "/examples/rules.yaml";
        if (drafted) {
            rules = run.root() / "draft.yaml";
            const RunResult draft = run_program(
                SANITIZER_EXECUTABLE, {"--write-rules", rules.string(), run.source_path().parent_path().string()});
            ASSERT_EQ(draft.status, 0) << draft.err;
        }
        run.run({"--rules", rules.string(), "--scrub", "--strict"});
        ASSERT_TRUE(succeeded(run));
        Sqlite source(run.source_path());
        std::vector<std::string> replaced;
        for (const auto& table : source.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
            const std::string name = text_of(table[0]);
            const std::string select = "SELECT * FROM \"" + name + "\" ORDER BY rowid";
            const auto before = source.query(select);
            const auto after = run.copy().query(select);
            ASSERT_EQ(before.size(), after.size()) << name;
            for (std::size_t r = 0; r < before.size(); ++r) {
                for (std::size_t c = 0; c < before[r].size(); ++c) {
                    const auto* old_text = std::get_if<std::string>(&before[r][c]);
                    const auto* new_text = std::get_if<std::string>(&after[r][c]);
                    if (old_text == nullptr || (new_text != nullptr && *old_text == *new_text)) {
                        continue;
                    }
                    const std::vector<std::string> kept =
                        new_text != nullptr ? strings_of(*new_text) : std::vector<std::string>{};
                    std::vector<std::string> values = strings_of(*old_text);
                    values.push_back(*old_text);
                    for (const std::string& value : values) {
                        if (value.size() >= 8 && std::find(kept.begin(), kept.end(), value) == kept.end()) {
                            replaced.push_back(value);
                        }
                    }
                }
            }
        }
        ASSERT_GT(replaced.size(), 30u);
        const std::string bytes = read_file(run.copy_path());
        for (const std::string& value : replaced) {
            EXPECT_EQ(bytes.find(value), std::string::npos)
                << "the copy still holds a replaced value of " << value.size() << " bytes";
        }
    }
}

}  // namespace
