// Values that the rules replaced, planted elsewhere in another spelling than the rule met:
// a host without its port, a folder id in the 40 capitals of transfers_info.json, a URL's
// query in another order, an IPv6 address in full, a name decomposed (NFD), a short value in
// base64, a token in base32 or as UTF-16 inside a text, a private key's bare body or DER.
// Each is found; --scrub --strict writes the fake in the same spelling, exits 0, and leaves no
// byte of the planted spelling in the copy.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "packages/data_generators/private_keys.hpp"
#include "support/encoding.hpp"
#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

constexpr const char* TOKEN = "LEAKEDAPITOKEN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* FOLDER_ID = "a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455667788990aabbccddeeff";

std::string bytes_of(const CellValue& cell) {
    if (const auto* blob = std::get_if<sanitize::Blob>(&cell)) {
        return std::string(blob->bytes.begin(), blob->bytes.end());
    }
    return text_of(cell);
}

CellValue blob_of(const std::string& bytes) {
    return CellValue(sanitize::Blob{std::vector<unsigned char>(bytes.begin(), bytes.end())});
}

std::string base64(const std::string& bytes) {
    return sanitize::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base32(const std::string& bytes) {
    return sanitize::base32_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match.str(0) : std::string();
}

// The base64 body of a PEM block, on one line.
std::string pem_body(const std::string& pem) {
    const std::size_t start = pem.find('\n', pem.find("-----BEGIN")) + 1;
    const std::size_t end = pem.find("-----END");
    std::string body;
    for (const char c : pem.substr(start, end - start)) {
        if (c != '\n' && c != '\r') {
            body += c;
        }
    }
    return body;
}

std::string der_of(const std::string& pem) {
    const std::vector<unsigned char> der = sanitize::base64_decode(pem_body(pem));
    return std::string(der.begin(), der.end());
}

const std::string& original_key() {
    static const std::string key =
        sanitize::generate_private_key_like("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----");
    return key;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct SpelledCase {
    const char* name = nullptr;
    // The rule's table that holds the original.
    std::function<void(SanitizerCase&)> build;
    // What is planted in a table that no rule changes, in the other spelling.
    CellValue planted;
    // The copy's fake of the original, in the planted spelling, after a scrub; empty where the
    // scrub makes a random text (then only the planted bytes must be gone).
    std::function<CellValue(SanitizerCase&)> expected;
    // Bytes that the scrubbed copy must not hold.
    std::vector<std::string> gone;
    // False for a harmless text that must keep its bytes.
    bool leak = true;
};

void profile_with_host(SanitizerCase& run, const std::string& host) {
    run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
    run.exec(R"(INSERT INTO profiles VALUES (1, 'p', '{"settings": [{"name": "f", "values": )"
             R"({"folder_defaults.known_hosts": ")" +
             host + R"("}}]}'))");
}

std::string profile_fake_host(SanitizerCase& run) {
    return first_match(text_of(run.copy().scalar("SELECT settings FROM profiles WHERE id = 1")), R"(192\.168\.1\.\d+)");
}

void app_config(SanitizerCase& run, const std::string& settings) {
    run.exec("CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
    run.exec("INSERT INTO app_config VALUES (1, 'c', ?)", {CellValue(settings)});
}

std::string fake_key(SanitizerCase& run) {
    const auto settings = json_of(run.copy().scalar("SELECT settings FROM app_config WHERE id = 1"));
    return text_member(settings, "peerCertPrivateKey");
}

void api_token(SanitizerCase& run) {
    run.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
    run.exec("INSERT INTO api_tokens VALUES (1, 'ci', ?)", {CellValue(std::string(TOKEN))});
}

std::string fake_token(SanitizerCase& run) {
    return text_of(run.copy().scalar("SELECT token FROM api_tokens WHERE id = 1"));
}

void user(SanitizerCase& run, const std::string& name) {
    run.exec(
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username TEXT, name TEXT, "
        "email TEXT);");
    run.exec("INSERT INTO access_control_entries VALUES (1, 'InternalUserModel', 'zm@acme-corp.com', ?, NULL)",
             {CellValue(name)});
}

std::string fake_name(SanitizerCase& run) {
    return text_of(run.copy().scalar("SELECT name FROM access_control_entries WHERE id = 1"));
}

const std::vector<SpelledCase>& spelled_cases() {
    static const std::vector<SpelledCase> cases{
        {"HostWithoutItsPort",
         [](SanitizerCase& run) { profile_with_host(run, "files.acme-corp.com:3839"); },
         CellValue("cannot reach files.acme-corp.com now"),
         [](SanitizerCase& run) { return CellValue("cannot reach " + profile_fake_host(run) + " now"); },
         {"files.acme-corp.com"}},
        {"AddressWithoutItsPort",
         [](SanitizerCase& run) { profile_with_host(run, "10.20.30.40:3839"); },
         CellValue("ping 10.20.30.40 failed"),
         [](SanitizerCase& run) { return CellValue("ping " + profile_fake_host(run) + " failed"); },
         {"10.20.30.40"}},
        {"FolderIdInTheCapitalsOfTheTransfersInfo",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE job_runs (id INTEGER PRIMARY KEY, job_id INTEGER, name TEXT);");
             run.exec("INSERT INTO job_runs VALUES (1, 1, 'nightly')");
             run.exec(
                 "INSERT INTO transfers (id, folderid, job_run_id, rw_secret, ro_secret) VALUES (1, ?, 1, 'G', 'H')",
                 {CellValue(std::string(FOLDER_ID))});
         },
         CellValue("Run of " + upper(std::string(FOLDER_ID).substr(0, 40))),
         [](SanitizerCase& run) {
             return CellValue(
                 "Run of " +
                 upper(text_of(run.copy().scalar("SELECT folderid FROM transfers WHERE id = 1")).substr(0, 40)));
         },
         {upper(std::string(FOLDER_ID).substr(0, 40))}},
        {"UrlQueryInAnotherOrder",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, name TEXT, url TEXT);");
             run.exec(
                 "INSERT INTO web_hooks VALUES (1, 'chat', "
                 "'https://hooks.acme-corp.com/webhookb2/T1/B2?code=ABCDEF0123456789xyz&sv=2020-08-04')");
         },
         CellValue("POST /api?sv=2020-08-04&code=ABCDEF0123456789xyz"),
         nullptr,
         {"ABCDEF0123456789xyz"}},
        {"UrlHostAlone",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, name TEXT, url TEXT);");
             run.exec("INSERT INTO web_hooks VALUES (1, 'chat', 'https://hooks.acme-corp.com/webhookb2/T1/B2')");
         },
         CellValue("hooks.acme-corp.com is down"),
         [](SanitizerCase& run) {
             const std::string url = text_of(run.copy().scalar("SELECT url FROM web_hooks WHERE id = 1"));
             return CellValue(first_match(url, R"(192\.168\.1\.\d+)") + " is down");
         },
         {"hooks.acme-corp.com"}},
        // The customer's domain, from the hosts and addresses the rules replaced, in a host
        // that no rule knows: it becomes a name under .example, the host keeps its labels.
        {"CustomerDomainInAnotherHost",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);");
             run.exec("INSERT INTO notification_destinations VALUES (1, 'email', 'ops-team@acme-corp.com')");
         },
         CellValue("cannot reach files.acme-corp.com, MAIL.ACME-CORP.COM is up"),
         [](SanitizerCase& run) {
             const std::string cell = text_of(run.copy().scalar("SELECT name FROM jobs WHERE id = 7"));
             const std::string fake = first_match(cell, R"([a-z]+-[a-z0-9]{4}\.example)");
             EXPECT_FALSE(fake.empty()) << cell;
             return CellValue("cannot reach files." + fake + ", MAIL." + upper(fake) + " is up");
         },
         {"acme-corp"}},
        // A public mail or cloud domain is no customer's: left as it is.
        {"PublicMailDomainIsNoCustomers",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);");
             run.exec("INSERT INTO notification_destinations VALUES (1, 'email', 'acme.ops@gmail.com')");
         },
         CellValue("relay through smtp.gmail.com"),
         nullptr,
         {},
         false},
        // No e-mail addresses: an image at twice the size, a git remote, a mail's Message-ID.
        {"ThingsThatLookLikeAddresses",
         api_token,
         CellValue("icon logo@2x.png, remote git@github.com:acme/sync.git\nMessage-ID: "
                   "<20240305.1234@mail.gmail.com>"),
         nullptr,
         {},
         false},
        // A URL with a password to a host that a rule replaced: the credentials and the host
        // are rewritten each (the host once stayed behind the URL's finding).
        {"HostOfAUrlWithAPassword",
         [](SanitizerCase& run) { profile_with_host(run, "files.acme-corp.com:3839"); },
         CellValue("push to sftp://svc:Hunter2Pw@files.acme-corp.com:3839/backup"),
         nullptr,
         {"Hunter2Pw", "files.acme-corp.com"}},
        {"Ipv6AddressInFull",
         [](SanitizerCase& run) { app_config(run, R"({"clientconfig": {"host": "2001:db8::42"}})"); },
         CellValue("seen 2001:0db8:0000:0000:0000:0000:0000:0042 here"),
         [](SanitizerCase& run) {
             const auto settings = json_of(run.copy().scalar("SELECT settings FROM app_config WHERE id = 1"));
             return CellValue("seen " + text_member(member(settings, "clientconfig"), "host") + " here");
         },
         {"2001:0db8:0000:0000:0000:0000:0000:0042"}},
        {"NameDecomposed",
         [](SanitizerCase& run) { user(run, "Zoë Müllerová"); },
         CellValue("by Zoe\xCC\x88 Mu\xCC\x88llerova\xCC\x81"),
         [](SanitizerCase& run) { return CellValue("by " + fake_name(run)); },
         {"Mu\xCC\x88llero"}},
        {"ShortValueInBase64",
         [](SanitizerCase& run) { user(run, "Alice Smith"); },
         CellValue("auth QWxpY2UgU21pdGg= ok"),
         [](SanitizerCase& run) { return CellValue("auth " + base64(fake_name(run)) + " ok"); },
         {"QWxpY2UgU21pdGg"}},
        {"TokenInBase32",
         api_token,
         CellValue("seed " + base32(TOKEN)),
         [](SanitizerCase& run) {
             // Without padding, as the planted text.
             std::string encoded = base32(fake_token(run));
             return CellValue("seed " + encoded.erase(encoded.find_last_not_of('=') + 1));
         },
         {base32(TOKEN).substr(0, 40)}},
        {"TokenAsUtf16InsideAText",
         api_token,
         CellValue("x" + utf16le(TOKEN)),
         [](SanitizerCase& run) { return CellValue("x" + utf16le(fake_token(run))); },
         {utf16le("LEAKEDAPITOKEN")}},
        {"PrivateKeyBareBody",
         [](SanitizerCase& run) {
             app_config(run, R"({"peerCert": "x", "peerCertPrivateKey": )" +
                                 sanitize::json::dump(sanitize::json::Value::string(original_key())) + "}");
         },
         CellValue("key=" + pem_body(original_key())),
         [](SanitizerCase& run) { return CellValue("key=" + pem_body(fake_key(run))); },
         {pem_body(original_key()).substr(40, 40)}},
        {"PrivateKeyAsDer",
         [](SanitizerCase& run) {
             app_config(run, R"({"peerCert": "x", "peerCertPrivateKey": )" +
                                 sanitize::json::dump(sanitize::json::Value::string(original_key())) + "}");
         },
         blob_of(der_of(original_key())),
         [](SanitizerCase& run) { return blob_of(der_of(fake_key(run))); },
         {der_of(original_key()).substr(40, 40)}},
    };
    return cases;
}

void PrintTo(const SpelledCase& c, std::ostream* out) {
    *out << c.name;
}

void plant(SanitizerCase& run, const SpelledCase& c) {
    c.build(run);
    // A table with a registered name and no rule: --strict passes it.
    run.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, _type TEXT, name TEXT);");
    run.exec("INSERT INTO jobs VALUES (7, 'BackupJobModel', ?)", {c.planted});
}

class SpelledLeak : public ::testing::TestWithParam<SpelledCase> {};

TEST_P(SpelledLeak, IsFound) {
    const SpelledCase& c = GetParam();
    SanitizerCase run;
    plant(run, c);
    run.run();
    ASSERT_TRUE(succeeded(run));
    bool found = false;
    for (const std::string& message : messages_of(run.log(), "Audit")) {
        found = found ||
                message.rfind("Table 'jobs', column 'name': 1 row still holds a value that a rule replaced", 0) == 0;
    }
    EXPECT_EQ(found, c.leak) << run.log();
}

TEST_P(SpelledLeak, ScrubWritesTheFakeInTheSameSpellingAndStrictPasses) {
    const SpelledCase& c = GetParam();
    SanitizerCase run;
    plant(run, c);
    run.run({"--scrub", "--strict"});
    ASSERT_TRUE(succeeded(run)) << run.log() << run.result().err;
    for (const std::string& message : messages_of(run.log(), "Audit")) {
        EXPECT_EQ(message.rfind("Scrubbed ", 0), 0u) << message;
    }
    const CellValue scrubbed = run.copy().scalar("SELECT name FROM jobs WHERE id = 7");
    if (!c.leak) {
        EXPECT_EQ(scrubbed, c.planted) << "a harmless text keeps its bytes";
        return;
    }
    EXPECT_NE(bytes_of(scrubbed), bytes_of(c.planted));
    if (c.expected) {
        const CellValue expected = c.expected(run);
        EXPECT_EQ(storage_class(scrubbed), storage_class(expected));
        EXPECT_EQ(bytes_of(scrubbed), bytes_of(expected));
    }
    EXPECT_EQ(integrity_of(run.copy_path()), "ok");
    run.copy();  // read before the file's bytes, so both see the same file
    const std::string bytes = file_bytes(run.copy_path());
    for (const std::string& gone : c.gone) {
        EXPECT_EQ(bytes.find(gone), std::string::npos) << "the copy still holds a planted spelling";
    }
}

INSTANTIATE_TEST_SUITE_P(Audit, SpelledLeak, ::testing::ValuesIn(spelled_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
