// --scrub where the rewrite is more than a text replaced in a text: a JSON member named as a
// secret, a blob that cannot take a fake of another length, full-text tables rewritten through
// their own virtual table, and compressed streams that inflate far beyond their size.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packages/audit/forms/encoded_forms.hpp"
#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

constexpr const char* TOKEN = "LEAKEDAPITOKEN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void api_token(SanitizerCase& run) {
    run.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
    run.exec("INSERT INTO api_tokens VALUES (1, 'ci', ?)", {CellValue(std::string(TOKEN))});
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

sanitize::Blob blob_of(const std::string& bytes) {
    return sanitize::Blob{std::vector<unsigned char>(bytes.begin(), bytes.end())};
}

std::string compress(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                        text.size(), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// The settings of a directory type that no rule knows keep their password: the audit names
// the member, --strict refuses the copy, --scrub puts a random text of its shape in its place.
TEST(Scrub, PasswordInSettingsOfATypeNoRuleKnows) {
    const auto build = [](SanitizerCase& run) {
        run.exec("CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
        run.exec(R"(INSERT INTO app_config VALUES (4, 'directory', '{"type": "LDAP", "hostname": "ldap.acme.test", )"
                 R"("bind_Password": "LdapPlain0rd!", "apiKey": ""}'))");
    };
    const std::string warning =
        "Table 'app_config', column 'settings': 1 row holds a JSON member named as a secret, with a text that no "
        "rule wrote (row ids 4)";
    {
        SanitizerCase run;
        build(run);
        run.run();
        ASSERT_TRUE(succeeded(run));
        EXPECT_EQ(messages_of(run.log(), "Audit"), std::vector<std::string>{warning});
        EXPECT_EQ(run.log().find("LdapPlain0rd"), std::string::npos);
    }
    {
        SanitizerCase run;
        build(run);
        run.run({"--strict"});
        EXPECT_EQ(run.result().status, 3);
        EXPECT_FALSE(fs::exists(run.copy_path()));
    }
    SanitizerCase run;
    build(run);
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    EXPECT_EQ(
        messages_of(run.log(), "Audit"),
        std::vector<std::string>{
            "Scrubbed 1 cell of table 'app_config', column 'settings' that held a JSON member named as a secret"});
    const auto settings = json_of(run.copy().scalar("SELECT settings FROM app_config WHERE id = 4"));
    const std::string password = text_member(settings, "bind_Password");
    ASSERT_EQ(password.size(), 13u);
    EXPECT_NE(password, "LdapPlain0rd!");
    // The same kinds of characters at the same places: capitals, small letters, digits, others.
    const std::string original = "LdapPlain0rd!";
    for (std::size_t i = 0; i < original.size(); ++i) {
        const auto kind = [](char c) {
            return std::isupper(c) ? 'A' : std::islower(c) ? 'a' : std::isdigit(c) ? '0' : '!';
        };
        EXPECT_EQ(kind(password[i]), kind(original[i])) << i;
    }
    EXPECT_EQ(text_member(settings, "apiKey"), "") << "an empty member is no secret";
    EXPECT_EQ(text_member(settings, "hostname"), "ldap.acme.test");
    EXPECT_EQ(file_bytes(run.copy_path()).find("LdapPlain0rd"), std::string::npos);
}

// A secret member whose text is shorter than any value the search looks for is rewritten once,
// and the second search takes the scrub's own text for what it is: --scrub --strict passes.
TEST(Scrub, ShortSecretMembersAreRewrittenOnceAndPassStrict) {
    for (const char* settings : {R"({"password": "admin"})", R"({"clientSecret": "-"})",
                                 R"({"type": "LDAP", "bindPassword": "abc12", "token": "x"})"}) {
        SCOPED_TRACE(settings);
        SanitizerCase run;
        // A table that no rule changes.
        run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
        run.exec("INSERT INTO jobs VALUES (7, 'Nightly', ?)", {CellValue(std::string(settings))});
        run.run({"--scrub", "--strict"});
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        const std::vector<std::string> audit = messages_of(run.log(), "Audit");
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_EQ(audit[0].rfind("Scrubbed 1 cell of table 'jobs', column 'settings'", 0), 0u) << audit[0];
        const std::string copied = text_of(run.copy().scalar("SELECT settings FROM jobs WHERE id = 7"));
        EXPECT_NE(copied, settings);
        EXPECT_EQ(copied.size(), std::string(settings).size());
    }
}

// What the schema holds (a view's body, a DEFAULT clause, a name) cannot be rewritten in place:
// the scrub leaves it, the second search reports it, and --strict refuses the copy.
TEST(Scrub, TheSchemaIsReportedNotRewritten) {
    const auto build = [](SanitizerCase& run) {
        api_token(run);
        run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, owner TEXT DEFAULT 'ops@acme-corp.com');");
    };
    const std::string warning =
        "Table 'sqlite_master', column 'sql': 1 row holds an e-mail address that no rule replaced (row ids 3)";
    {
        SanitizerCase run;
        build(run);
        run.run({"--scrub"});
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        EXPECT_EQ(messages_of(run.log(), "Audit"), std::vector<std::string>{warning});
        EXPECT_NE(file_bytes(run.copy_path()).find("ops@acme-corp.com"), std::string::npos);
    }
    SanitizerCase run;
    build(run);
    run.run({"--scrub", "--strict"});
    EXPECT_EQ(run.result().status, 3) << run.result().err;
    EXPECT_FALSE(fs::exists(run.copy_path()));
}

// A short replaced value is a word that other text holds too: it counts only where it stands
// alone (letters only: a whole cell or JSON string; others: a whole token), so the scrub keeps
// "BackupJobModel" and "Nightly backup" as they were while a profile's host "backup" was
// replaced, and --scrub --strict passes.
TEST(Scrub, ShortValuesCountOnlyWhereTheyStandAlone) {
    SanitizerCase run;
    run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
    run.exec(R"(INSERT INTO profiles VALUES (1, 'p', '{"settings": [{"name": "f", "values": )"
             R"({"folder_defaults.known_hosts": "backup;nas-07"}}]}'))");
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, _type TEXT);");
    struct Cell {
        const char* text;
        bool found;
    };
    const std::vector<Cell> cells = {
        {"Nightly backup", false},
        {"BackupJobModel", false},
        {"backups", false},
        {"nas-07b", false},
        {"xnas-07", false},
        {"backup", true},
        {R"({"to": "backup"})", true},
        {"moved from nas-07, today", true},
        {"NAS-07", true},
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
        run.exec("INSERT INTO jobs VALUES (?, 'Nightly', ?)",
                 {CellValue(static_cast<std::int64_t>(i + 1)), CellValue(std::string(cells[i].text))});
    }
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        SCOPED_TRACE(cells[i].text);
        const std::string copied =
            text_of(run.copy().scalar("SELECT _type FROM jobs WHERE id = " + std::to_string(i + 1)));
        if (cells[i].found) {
            EXPECT_NE(copied, cells[i].text);
        } else {
            EXPECT_EQ(copied, cells[i].text);
        }
    }
}

// An address that a rule replaced, also found by the e-mail detector, takes the rule's fake
// wherever it stands and in whatever form: one customer value, one fake.
TEST(Scrub, AnAddressThatARuleReplacedHasOneFakeEverywhere) {
    SanitizerCase run;
    run.exec("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);");
    run.exec("INSERT INTO notification_destinations VALUES (1, 'email', 'ops-team@acme-corp.com')");
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, notes TEXT);");
    std::string notes;
    for (int i = 0; i < 300; ++i) {
        notes += i % 3 == 0   ? "mail ops-team@acme-corp.com; "
                 : i % 3 == 1 ? "to=ops-team%40acme-corp.com& "
                              : "OPS-TEAM@ACME-CORP.COM, ";
    }
    run.exec("INSERT INTO jobs VALUES (1, 'Nightly', ?)", {CellValue(notes)});
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    const std::string fake = text_of(run.copy().scalar("SELECT email FROM notification_destinations"));
    ASSERT_NE(fake, "ops-team@acme-corp.com");
    std::string expected;
    std::string upper = fake;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string encoded = fake;
    encoded.replace(encoded.find('@'), 1, "%40");
    for (int i = 0; i < 300; ++i) {
        expected += i % 3 == 0 ? "mail " + fake + "; " : i % 3 == 1 ? "to=" + encoded + "& " : upper + ", ";
    }
    EXPECT_EQ(text_of(run.copy().scalar("SELECT notes FROM jobs")), expected);
}

// Folder ids and secrets that the transfers rule replaced, found elsewhere as written, in
// capitals, in small letters and as the key transfers_info.json gives a folder, take the fakes
// the copy's transfers hold, the first for a folder id that two transfers share. So for a
// table whose rows are found by their rowid and for one without rowids.
TEST(Scrub, FolderIdsAndSecretsTakeTheFakesOfTheirTransfers) {
    const std::string folder = "4f0c9a7e5b3d2c1a0f9e8d7c6b5a49382716a5b4c3d2e1f0aabbccddeeff0011";
    const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string rw = "AVH3JT6LMBQSWXYZ2ABCDEFGHIJKLMNOPQ4RSTUV5WXYZ23456ABC";
    const std::string ro = "BQSWXYZ2ABCDEFGHIJKLMNOPQ4RSTUV5WXYZ23456ABCAVH3JT6LM";
    for (const std::string& layout : {std::string(")"), std::string(") WITHOUT ROWID")}) {
        SanitizerCase run(false);
        run.exec("CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);");
        run.exec("INSERT INTO job_runs VALUES (1, 'run 1')");
        run.exec(
            "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, "
            "ro_secret TEXT" +
            layout);
        run.exec("INSERT INTO transfers VALUES (1, 1, ?, ?, 'first ro secret value')",
                 {CellValue(folder), CellValue(rw)});
        run.exec("INSERT INTO transfers VALUES (2, 1, ?, 'second rw secret value', ?)",
                 {CellValue(other), CellValue(ro)});
        run.exec("INSERT INTO transfers VALUES (3, 1, ?, 'third rw secret value', 'third ro secret value')",
                 {CellValue(folder)});
        run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, notes TEXT);");
        const auto upper = [](std::string text) {
            for (char& c : text) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            return text;
        };
        const auto notes_of = [&](const std::string& id, const std::string& id2, const std::string& secret,
                                  const std::string& secret2) {
            return "id " + id + "; ID " + upper(id) + "; key " + upper(id.substr(0, 40)) + "; other " + id2 + "; rw " +
                   lower(secret) + "; ro " + secret2 + ".";
        };
        run.exec("INSERT INTO jobs VALUES (1, 'Nightly', ?)", {CellValue(notes_of(folder, other, rw, ro))});
        run.run({"--scrub", "--strict"});
        ASSERT_TRUE(succeeded(run)) << layout << ": " << run.result().err;
        const auto fake = [&](const char* column, int id) {
            return text_of(run.copy().scalar("SELECT " + std::string(column) +
                                             " FROM transfers WHERE id = " + std::to_string(id)));
        };
        ASSERT_NE(fake("folderid", 1), folder);
        EXPECT_EQ(text_of(run.copy().scalar("SELECT notes FROM jobs")),
                  notes_of(fake("folderid", 1), fake("folderid", 2), fake("rw_secret", 1), fake("ro_secret", 2)))
            << layout;
    }
}

// The addresses of the profiles' lists, found elsewhere as written and in capitals, take the
// fakes the lists of the copy hold, the first for an address that two of its parameters list;
// an address that a list holds as its third item is found as well as the first.
TEST(Scrub, TheProfilesAddressesTakeTheFakesTheirListsHold) {
    SanitizerCase run;
    run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
    run.exec(
        R"(INSERT INTO profiles VALUES (1, 'p', '{"settings": [{"name": "f", "values": )"
        R"({"folder_defaults.known_hosts": "nas-01.corp-a.io:445;shared-9.corp-a.io:80;backup-02.corp-a.io"}}]}'),)"
        R"( (2, 'q', '{"settings": [{"name": "f", "values": {"custom_tracker": "shared-9.corp-a.io:80"}}]}'))");
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, notes TEXT);");
    const auto notes_of = [](const std::string& nas, const std::string& nas_upper, const std::string& shared,
                             const std::string& backup) {
        return "to " + nas + ", " + nas_upper + " and " + shared + "; from " + backup + ".";
    };
    run.exec("INSERT INTO jobs VALUES (1, 'Nightly', ?)",
             {CellValue(notes_of("nas-01.corp-a.io:445", "NAS-01.CORP-A.IO:445", "shared-9.corp-a.io:80",
                                 "backup-02.corp-a.io"))});
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    const auto list_of = [&](std::int64_t id, const char* parameter) {
        const sanitize::json::Value settings =
            json_of(run.copy().scalar("SELECT settings FROM profiles WHERE id = " + std::to_string(id)));
        std::vector<std::string> items;
        const std::string list = text_member(member(member(settings, "settings").as_array()[0], "values"), parameter);
        std::size_t start = 0;
        for (std::size_t end; (end = list.find(';', start)) != std::string::npos; start = end + 1) {
            items.push_back(list.substr(start, end - start));
        }
        items.push_back(list.substr(start));
        return items;
    };
    const std::vector<std::string> hosts = list_of(1, "folder_defaults.known_hosts");
    ASSERT_EQ(hosts.size(), 3u);
    ASSERT_TRUE(has_shape(hosts[0], "{L}:{P}")) << hosts[0];
    EXPECT_EQ(text_of(run.copy().scalar("SELECT notes FROM jobs")), notes_of(hosts[0], hosts[0], hosts[1], hosts[2]));
    EXPECT_NE(list_of(2, "custom_tracker").at(0), hosts[1]) << "each parameter draws its own fakes";
}

// A scrub that rewrote large cells leaves no copy of twice the size: the pages it freed are
// given back, and what is left is the sanitized copy, whole.
TEST(Scrub, LargeRewritesLeaveACompactCopy) {
    SanitizerCase run;
    api_token(run);
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, notes TEXT);");
    std::string notes;
    while (notes.size() < (std::size_t{1} << 20)) {
        notes += "rotate " + std::string(TOKEN) + " soon; ";
    }
    run.exec("INSERT INTO jobs VALUES (1, 'Nightly', ?)", {CellValue(notes)});
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    const auto size = fs::file_size(run.copy_path());
    EXPECT_LT(size, notes.size() * 6 / 5) << "the copy keeps the pages the scrub freed";
    EXPECT_EQ(integrity_of(run.copy_path()), "ok");
    EXPECT_EQ(run.copy().scalar("PRAGMA freelist_count"), CellValue(std::int64_t{0}));
    EXPECT_EQ(file_bytes(run.copy_path()).find(TOKEN), std::string::npos);
}

// The credentials in a URL's query take random texts of their shapes; the rest of the URL stays.
TEST(Scrub, CredentialsInAUrlQuery) {
    const std::string link =
        "https://acme.file.core.windows.net/share/x?sv=2021-06-08&sig=Zm9vYmFyYmF6cXV4MTIzNDU2&spr=https";
    SanitizerCase run;
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, link TEXT);");
    run.exec("INSERT INTO jobs VALUES (3, 'Nightly', ?)", {CellValue(link)});
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    const std::string copied = text_of(run.copy().scalar("SELECT link FROM jobs WHERE id = 3"));
    ASSERT_EQ(copied.size(), link.size());
    const std::size_t value = link.find("sig=") + 4;
    EXPECT_EQ(copied.substr(0, value), link.substr(0, value));
    EXPECT_NE(copied.substr(value, 24), link.substr(value, 24));
    EXPECT_EQ(copied.substr(value + 24), "&spr=https");
    EXPECT_EQ(file_bytes(run.copy_path()).find("Zm9vYmFyYmF6cXV4MTIzNDU2"), std::string::npos);
}

// The detectors read decoded forms too: an address that no rule knows, inside the payload of
// a JSON web token, is found, and scrubbed into a fake address inside the same token.
TEST(Scrub, AddressInsideAJsonWebToken) {
    // {"alg":"none"} . {"sub":"jane.roe@client.example"} . "signature" , unpadded base64url
    const std::string token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJqYW5lLnJvZUBjbGllbnQuZXhhbXBsZSJ9.c2lnbmF0dXJl";
    const auto build = [&](SanitizerCase& run) {
        run.exec("CREATE TABLE sessions (id INTEGER PRIMARY KEY, bearer TEXT);");
        run.exec("INSERT INTO sessions VALUES (2, ?)", {CellValue("Bearer " + token)});
    };
    {
        SanitizerCase run;
        build(run);
        run.run();
        ASSERT_TRUE(succeeded(run));
        EXPECT_EQ(messages_of(run.log(), "Audit"),
                  std::vector<std::string>{"Table 'sessions', column 'bearer': 1 row holds an e-mail address that no "
                                           "rule replaced, base64-encoded (row ids 2)"});
    }
    SanitizerCase run;
    build(run);
    run.run({"--scrub"});
    ASSERT_TRUE(succeeded(run));
    const std::string bearer = text_of(run.copy().scalar("SELECT bearer FROM sessions WHERE id = 2"));
    ASSERT_EQ(bearer.rfind("Bearer eyJhbGciOiJub25lIn0.", 0), 0u) << bearer;
    EXPECT_EQ(bearer.substr(bearer.rfind('.')), ".c2lnbmF0dXJl");
    EXPECT_EQ(bearer.find("eyJzdWIiOiJqYW5l"), std::string::npos) << "the payload is written anew";
    EXPECT_EQ(bearer.find('='), std::string::npos) << "unpadded, as it was";
    EXPECT_EQ(file_bytes(run.copy_path()).find("client.example"), std::string::npos);
}

// A blob that is no text cannot take a fake of another length: it stays, the scrub says so,
// the second search reports it, and --strict refuses the copy.
TEST(Scrub, BlobThatCannotTakeTheFakeIsReportedAndFailsStrict) {
    const auto build = [](SanitizerCase& run) {
        api_token(run);
        run.exec("CREATE TABLE dumps (id INTEGER PRIMARY KEY, data BLOB);");
        run.exec("INSERT INTO dumps VALUES (3, ?)",
                 {CellValue(blob_of(std::string("\x00\x01\xFE\xFF", 4) + TOKEN + std::string("\x00\xFF", 2)))});
    };
    {
        SanitizerCase run;
        build(run);
        run.run({"--scrub"});
        ASSERT_TRUE(succeeded(run));
        EXPECT_EQ(messages_of(run.log(), "Audit"),
                  (std::vector<std::string>{
                      "Table 'dumps', column 'data': 1 cell could not be scrubbed whole (a blob that is no text, where "
                      "a fake of another length does not fit, or a change the table refused)",
                      "Table 'dumps', column 'data': 1 row still holds a value that a rule replaced (row ids 3)"}));
    }
    SanitizerCase run;
    build(run);
    run.run({"--scrub", "--strict"});
    EXPECT_EQ(run.result().status, 3) << run.result().err;
    EXPECT_FALSE(fs::exists(run.copy_path()));
}

// Full-text tables are rewritten through the table itself: its index follows, and no term of
// the original is left in the index's own tables.
TEST(Scrub, FullTextTablesAreRewrittenThroughTheirVirtualTable) {
    for (const char* module : {"fts4", "fts5"}) {
        SCOPED_TRACE(module);
        SanitizerCase run;
        api_token(run);
        run.exec(std::string("CREATE VIRTUAL TABLE docs USING ") + module + "(title, body);");
        run.exec("INSERT INTO docs (rowid, title, body) VALUES (4, 'keys', ?)",
                 {CellValue("rotate " + std::string(TOKEN) + " soon")});
        run.exec("INSERT INTO docs (rowid, title, body) VALUES (5, 'other', 'nothing here')");
        run.run({"--scrub"});
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        for (const std::string& message : messages_of(run.log(), "Audit")) {
            EXPECT_EQ(message.find("still hold"), std::string::npos) << message;
        }
        const std::string fake = text_of(run.copy().scalar("SELECT token FROM api_tokens WHERE id = 1"));
        EXPECT_EQ(text_of(run.copy().scalar("SELECT body FROM docs WHERE rowid = 4")), "rotate " + fake + " soon");
        EXPECT_EQ(text_of(run.copy().scalar("SELECT title FROM docs WHERE rowid = 5")), "other");
        // The index finds the fake, and checks itself against the rows.
        EXPECT_EQ(run.copy().query("SELECT rowid FROM docs WHERE docs MATCH ?", {CellValue(fake)}).size(), 1u);
        run.copy().exec("INSERT INTO docs(docs) VALUES('integrity-check')");
        EXPECT_EQ(integrity_of(run.copy_path()), "ok");
        EXPECT_EQ(lower(file_bytes(run.copy_path())).find(lower(TOKEN)), std::string::npos);
    }
}

// zlib of `size` zero bytes, made piece by piece.
std::string compressed_zeros(std::size_t size) {
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, Z_BEST_SPEED), Z_OK);
    const std::string piece(std::size_t{1} << 20, '\0');
    std::string out;
    std::string buffer(std::size_t{1} << 16, '\0');
    for (std::size_t done = 0; done < size; done += piece.size()) {
        const bool last = done + piece.size() >= size;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// A few KiB that inflate to 4 GiB through three nested streams, in many rows: the search reads
// a bounded part of each (all of a cell's streams together inflate to 1 MiB, or 200 times the
// cell) and the run ends; a token inside a stream that inflates normally is still found.
TEST(Scrub, CompressionBombsCostBoundedWork) {
    SanitizerCase run;
    api_token(run);
    run.exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);");
    const std::string bomb = compress(compress(compressed_zeros(std::size_t{4} << 30)));
    ASSERT_LT(bomb.size(), 16u * 1024);
    for (int id = 1; id <= 8; ++id) {
        run.exec("INSERT INTO blobs VALUES (?, ?)", {CellValue(std::int64_t{id}), CellValue(blob_of(bomb))});
    }
    run.exec("INSERT INTO blobs VALUES (9, ?)", {CellValue(blob_of(compress(std::string("key ") + TOKEN)))});
    run.run({"--scrub"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    // What the limit cut off was not searched: the bombs are reported, and left as they were.
    EXPECT_EQ(messages_of(run.log(), "Audit"),
              (std::vector<std::string>{
                  "Scrubbed 1 cell of table 'blobs', column 'data' that held a value that a rule replaced",
                  "Table 'blobs', column 'data': 8 cells could not be scrubbed whole (a blob that is no text, where a "
                  "fake of another length does not fit, or a change the table refused)",
                  "Table 'blobs', column 'data': 8 rows hold a compressed stream that could not be searched whole (it "
                  "inflates beyond the limit), zlib-compressed (row ids 1, 2, 3, 4, 5, 6, 7, 8)"}));
    for (int id = 1; id <= 8; ++id) {
        EXPECT_EQ(run.copy().scalar("SELECT data FROM blobs WHERE id = " + std::to_string(id)),
                  CellValue(blob_of(bomb)));
    }
}

// A stream after other bytes, and the second member of a gzip file, are searched too; a
// stream that inflates beyond the limit is a finding of its own, which --strict refuses.
TEST(Scrub, StreamsAnywhereInABlobAreSearched) {
    const std::string member = "member " + std::string(TOKEN);
    for (const std::string& bytes :
         {std::string("\x00\x00\x00\x2a", 4) + compress(member),
          std::string(sanitize::encoded::deflate(sanitize::encoded::Form::Gzip, "first member")) +
              sanitize::encoded::deflate(sanitize::encoded::Form::Gzip, member)}) {
        SanitizerCase run;
        api_token(run);
        run.exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);");
        run.exec("INSERT INTO blobs VALUES (3, ?)", {CellValue(blob_of(bytes))});
        run.run();
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        const auto audit = messages_of(run.log(), "Audit");
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_EQ(audit[0].rfind("Table 'blobs', column 'data': 1 row still holds a value that a rule replaced, ", 0),
                  0u)
            << audit[0];
    }
    SanitizerCase run;
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, data BLOB);");
    run.exec("INSERT INTO jobs VALUES (1, 'Nightly', ?)",
             {CellValue(blob_of(std::string("head", 4) + compressed_zeros(std::size_t{8} << 20)))});
    run.run({"--scrub", "--strict"});
    EXPECT_EQ(run.result().status, 3) << run.result().err;
    EXPECT_NE(run.log().find("1 row holds a compressed stream that could not be searched whole"), std::string::npos)
        << run.log();
}

}  // namespace

namespace {

// 8 MiB of zeros, then the token, in one zlib stream of a few kilobytes: its ratio is far
// beyond the default limit. A backslash after the stream makes the blob a JSON-escaped text
// too, whose copy of the stream once took the stream's share of the limit.
std::string zeros_then_token() {
    return compress(std::string(std::size_t{8} << 20, '\0') + "key " + TOKEN) + "\\n";
}

// A user who trusts the input raises the limit: the whole stream is searched, and the token
// in it is found and rewritten.
TEST(Scrub, AnInflateLimitForTrustedInputSearchesStreamsWhole) {
    for (const bool raised : {false, true}) {
        SanitizerCase run;
        api_token(run);
        run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, data BLOB);");
        run.exec("INSERT INTO jobs VALUES (1, 'Nightly', ?)", {CellValue(blob_of(zeros_then_token()))});
        std::vector<std::string> options{"--scrub", "--strict"};
        if (raised) {
            options.insert(options.end(), {"--inflate-limit", "12"});
        }
        run.run(options);
        if (!raised) {
            EXPECT_EQ(run.result().status, 3) << run.result().err;
            EXPECT_NE(run.log().find("1 row holds a compressed stream that could not be searched whole"),
                      std::string::npos)
                << run.log();
            continue;
        }
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        EXPECT_EQ(messages_of(run.log(), "Audit"),
                  std::vector<std::string>{
                      "Scrubbed 1 cell of table 'jobs', column 'data' that held a value that a rule replaced"});
        const CellValue data = run.copy().scalar("SELECT data FROM jobs WHERE id = 1");
        ASSERT_TRUE(sanitize::is_blob(data));
        const auto& bytes = std::get<sanitize::Blob>(data).bytes;
        std::string inflated(std::size_t{9} << 20, '\0');
        uLongf size = inflated.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, bytes.data(), bytes.size()), Z_OK);
        inflated.resize(size);
        EXPECT_EQ(inflated.find(TOKEN), std::string::npos);
        EXPECT_EQ(inflated.find("key " + text_of(run.copy().scalar("SELECT token FROM api_tokens"))),
                  std::size_t{8} << 20);
    }
}

TEST(Scrub, InflateLimitIsAUsageErrorWithoutTheAuditAndOutsideItsRange) {
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--inflate-limit", "16", "--no-audit"},
                                                    {"--inflate-limit", "0"},
                                                    {"--inflate-limit", "many"}}) {
        SanitizerCase run;
        run.run(options);
        EXPECT_EQ(run.result().status, 2) << run.result().err;
        EXPECT_NE(run.result().err.find("--inflate-limit"), std::string::npos) << run.result().err;
    }
}

// The log is shared with the copies: with --scrub, a line that named a value that a rule
// replaced (a storage named after its bucket) names its fake, as the copy does.
TEST(Scrub, TheLogNamesTheFakesOfTheValuesItWouldHold) {
    SanitizerCase run;
    run.exec("CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, type TEXT, config TEXT);");
    run.exec(
        R"(INSERT INTO storage_configs VALUES (1, 'acmefilesprod', 's3', '{"bucket": "acmefilesprod", "tier": "hot"}'))");
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    const auto config = json_of(run.copy().scalar("SELECT config FROM storage_configs WHERE id = 1"));
    const std::string bucket = text_member(config, "bucket");
    ASSERT_NE(bucket, "acmefilesprod");
    EXPECT_EQ(text_of(run.copy().scalar("SELECT name FROM storage_configs WHERE id = 1")), bucket);
    EXPECT_EQ(run.log().find("acmefilesprod"), std::string::npos) << run.log();
    EXPECT_EQ(
        count_lines_containing(run.log(), "WARNING [Table] [" + bucket + "] config parameter tier=*** was not changed"),
        1u)
        << run.log();
    EXPECT_TRUE(all_lines_well_formed(run.log()));
    // Standard error is the user's own terminal: it showed the line as it was logged.
    EXPECT_NE(run.result().err.find("[acmefilesprod] config parameter tier"), std::string::npos);
}

}  // namespace

namespace {

// A cell of a megabyte is decoded and searched only around its escapes: every form is found
// all the same, where it stands, and rewritten.
TEST(Scrub, ALargeCellIsSearchedAroundItsEscapes) {
    std::string words;
    while (words.size() < (std::size_t{1} << 20)) {
        words += "words ";
    }
    const std::string token(TOKEN);
    std::string cell = "&#76;" + token.substr(1) + " " + words.substr(0, 400000) + "q=" + token.substr(0, 20) + "%36" +
                       token.substr(21) + " " + words.substr(0, 600000) + "\\u004c" + token.substr(1) + " end";
    for (const bool scrub : {false, true}) {
        SanitizerCase run;
        api_token(run);
        run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT);");
        run.exec("INSERT INTO jobs VALUES (1, ?)", {CellValue(cell)});
        run.run(scrub ? std::vector<std::string>{"--scrub", "--strict"} : std::vector<std::string>{});
        ASSERT_TRUE(succeeded(run)) << run.result().err;
        if (!scrub) {
            EXPECT_EQ(messages_of(run.log(), "Audit"),
                      (std::vector<std::string>{
                          "Table 'jobs', column 'name': 1 row still holds a value that a rule replaced, "
                          "percent-encoded (row ids 1)",
                          "Table 'jobs', column 'name': 1 row still holds a value that a rule replaced, written as "
                          "HTML character references (row ids 1)",
                          "Table 'jobs', column 'name': 1 row still holds a value that a rule replaced, JSON-escaped "
                          "(row ids 1)"}));
            continue;
        }
        const std::string fake = text_of(run.copy().scalar("SELECT token FROM api_tokens"));
        const std::string scrubbed = text_of(run.copy().scalar("SELECT name FROM jobs WHERE id = 1"));
        EXPECT_EQ(lower(scrubbed).find(lower(token.substr(6))), std::string::npos);
        EXPECT_EQ(lower(scrubbed).find(lower(token.substr(21))), std::string::npos);
        EXPECT_NE(scrubbed.find(" " + words.substr(0, 400000) + "q="), std::string::npos) << "the rest keeps its bytes";
        EXPECT_NE(scrubbed.find(" " + words.substr(0, 600000)), std::string::npos);
        EXPECT_EQ(scrubbed.substr(scrubbed.size() - 4), " end");
    }
}

}  // namespace
