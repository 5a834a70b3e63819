// Application configuration: the host given to clients, the peer and web certificates, the
// SMTP, directory-service and owner accounts and the client credentials of the server's own
// settings become fakes.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/rules_harness.hpp"

namespace {

using namespace testing_support;
namespace json = sanitize::json;
using sanitize::CellValue;

constexpr const char* APP_CONFIG_TABLE = "CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings);";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr read_certificate(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

KeyPtr read_private_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // No pass phrase: a callback that gives none makes an encrypted key fail to load.
    return KeyPtr(PEM_read_bio_PrivateKey(
                      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
                  EVP_PKEY_free);
}

bool starts_and_ends(const std::string& text, const std::string& first_line, const std::string& last_line) {
    return text.rfind(first_line + "\n", 0) == 0 && text.size() > last_line.size() + 1 &&
           text.compare(text.size() - last_line.size() - 1, std::string::npos, last_line + "\n") == 0;
}

// One certificate with its key: PEM texts of the right kinds, a self-signed certificate for
// localhost valid 3650 days that verifies with its own key, and a 2048-bit RSA key that is the
// certificate's. Gives the key for comparisons between pairs.
KeyPtr expect_certificate_pair(const std::string& certificate_pem, const std::string& key_pem) {
    EXPECT_TRUE(starts_and_ends(key_pem, "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----"))
        << "not a PKCS #1 RSA private key text:\n"
        << key_pem;
    EXPECT_TRUE(starts_and_ends(certificate_pem, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"))
        << certificate_pem;
    auto certificate = read_certificate(certificate_pem);
    auto key = read_private_key(key_pem);
    if (!certificate || !key) {
        ADD_FAILURE() << "OpenSSL cannot read the " << (!certificate ? "certificate" : "private key");
        return KeyPtr(nullptr, EVP_PKEY_free);
    }
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1)
        << "the signature does not verify with the certificate's own key";
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1) << "the key is not the certificate's";
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(X509_get_version(certificate.get()), 2) << "expected X.509 version 3";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get())), 0);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/C=US/ST=SF/O=Velmora Inc./OU=velmora/CN=localhost");
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(
        ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()), X509_get0_notAfter(certificate.get())),
        1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);
    return key;
}

json::Value settings_of(SanitizerCase& run, int id) {
    return json_of(run.copy().scalar("SELECT settings FROM app_config WHERE id = " + std::to_string(id)));
}

std::string settings_text(SanitizerCase& run, int id) {
    return text_of(run.copy().scalar("SELECT settings FROM app_config WHERE id = " + std::to_string(id)));
}

// Builds app_config with one row per settings text, ids from 1, and runs the tool.
void run_with_settings(SanitizerCase& run, const std::vector<CellValue>& settings) {
    run.exec(APP_CONFIG_TABLE);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        run.exec("INSERT INTO app_config VALUES (?, ?, ?)",
                 {static_cast<std::int64_t>(i + 1), "row " + std::to_string(i + 1), settings[i]});
    }
    run.run();
}

TEST(AppConfigRule, EmptyTableLogsTraceOnly) {
    SanitizerCase run;
    run_with_settings(run, {});
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "AppConfigTable"), 1u);
}

// "peerCert" present, even as null, brings both pairs; the missing keys follow in order.
TEST(AppConfigRule, PeerCertificateBringsTwoWorkingPairs) {
    SanitizerCase run;
    run_with_settings(run, {std::string(R"({"peerCert": null, "language": "en"})"),
                            std::string(R"({"webCert": "ORIGINALWEBCERT", "webCertPrivateKey": "ORIGINALWEBKEY"})")});
    ASSERT_TRUE(succeeded(run));

    const auto settings = settings_of(run, 1);
    EXPECT_EQ(keys_of(settings),
              (std::vector<std::string>{"peerCert", "language", "peerCertPrivateKey", "webCert", "webCertPrivateKey"}));
    EXPECT_EQ(text_member(settings, "language"), "en");
    auto peer_key =
        expect_certificate_pair(text_member(settings, "peerCert"), text_member(settings, "peerCertPrivateKey"));
    auto web_key =
        expect_certificate_pair(text_member(settings, "webCert"), text_member(settings, "webCertPrivateKey"));
    ASSERT_TRUE(peer_key && web_key);
    EXPECT_NE(EVP_PKEY_eq(peer_key.get(), web_key.get()), 1) << "the peer and web pairs share a key";

    const std::string cell = settings_text(run, 1);
    EXPECT_EQ(cell.find('\n'), std::string::npos) << "line feeds of the PEM texts must be written as \\n";
    EXPECT_NE(cell.find(R"(-----BEGIN CERTIFICATE-----\n)"), std::string::npos);

    EXPECT_EQ(settings_text(run, 2), R"({"webCert": "ORIGINALWEBCERT", "webCertPrivateKey": "ORIGINALWEBKEY"})")
        << "without \"peerCert\" nothing of the certificates changes";
}

TEST(AppConfigRule, PresentCertificateKeysKeepTheirPlaces) {
    SanitizerCase run;
    run_with_settings(run,
                      {std::string(R"({"a": 1, "webCertPrivateKey": "ORIGINALWEBKEY", "peerCert": )"
                                   R"("-----BEGIN CERTIFICATE-----\nORIGINALPEERCERT\n-----END CERTIFICATE-----\n",)"
                                   R"( "language": "en", "peerCertPrivateKey": "ORIGINALPEERKEY", )"
                                   R"("webCert": "ORIGINALWEBCERT"})")});
    ASSERT_TRUE(succeeded(run));
    const auto settings = settings_of(run, 1);
    EXPECT_EQ(keys_of(settings), (std::vector<std::string>{"a", "webCertPrivateKey", "peerCert", "language",
                                                           "peerCertPrivateKey", "webCert"}));
    auto peer_certificate = read_certificate(text_member(settings, "peerCert"));
    auto web_certificate = read_certificate(text_member(settings, "webCert"));
    auto peer_key = read_private_key(text_member(settings, "peerCertPrivateKey"));
    auto web_key = read_private_key(text_member(settings, "webCertPrivateKey"));
    ASSERT_TRUE(peer_certificate && web_certificate && peer_key && web_key) << json::dump(settings);
    EXPECT_EQ(X509_check_private_key(peer_certificate.get(), peer_key.get()), 1) << "peer key and certificate differ";
    EXPECT_EQ(X509_check_private_key(web_certificate.get(), web_key.get()), 1) << "web key and certificate differ";
    const std::string copy = read_file(run.copy_path());
    for (const char* old : {"ORIGINALPEERCERT", "ORIGINALPEERKEY", "ORIGINALWEBCERT", "ORIGINALWEBKEY"}) {
        EXPECT_EQ(copy.find(old), std::string::npos) << old << " is still in the copy";
    }
}

TEST(AppConfigRule, ClientConfigHostIsReplacedOnlyInFilledObject) {
    SanitizerCase run;
    const std::vector<std::string> unchanged = {
        R"({"clientconfig": null, "port": 1})",
        R"({"clientconfig": false})",
        R"({"clientconfig": {}})",
        R"({"clientconfig": 0})",
        R"({"clientconfig": ""})",
        R"({"clientConfig": {"host": "mgmt.corp.io"}})",
    };
    std::vector<CellValue> rows = {std::string(R"({"clientconfig": {"host": "mgmt.corp.io", "port": 8444}, "x": 1})"),
                                   std::string(R"({"clientconfig": {"port": 8444}})")};
    for (const auto& text : unchanged)
        rows.push_back(text);
    run_with_settings(run, rows);
    ASSERT_TRUE(succeeded(run));

    auto first = settings_of(run, 1);
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"clientconfig", "x"}));
    EXPECT_EQ(keys_of(member(first, "clientconfig")), (std::vector<std::string>{"host", "port"}));
    EXPECT_TRUE(is_local_address(text_member(member(first, "clientconfig"), "host")));
    EXPECT_EQ(integer_member(member(first, "clientconfig"), "port"), 8444);

    auto second = settings_of(run, 2);
    EXPECT_EQ(keys_of(member(second, "clientconfig")), (std::vector<std::string>{"port", "host"}));
    EXPECT_TRUE(is_local_address(text_member(member(second, "clientconfig"), "host")));

    for (std::size_t i = 0; i < unchanged.size(); ++i) {
        EXPECT_EQ(settings_text(run, static_cast<int>(i + 3)), unchanged[i]);
    }
}

TEST(AppConfigRule, SmtpAccountIsReplaced) {
    SanitizerCase run;
    run_with_settings(
        run, {std::string(R"({"_type": "smtp", "from": "it-alerts@corp.io", "host": "mail.corp.io", "port": 25,)"
                          R"( "secure": false, "auth": {"user": "it-alerts@corp.io", "pass": "SmtpPassw0rd!"}})"),
              std::string(R"({"_type": "smtp"})"), std::string(R"({"_type": "smtp", "auth": {}})"),
              std::string(R"({"_type": "SMTP", "auth": null, "host": "mail.corp.io"})"),
              std::string(R"({"_type": ["smtp"], "host": "mail.corp.io"})"),
              // Both SMTP and directory service: the directory rule runs later and sets "port" last.
              std::string(R"({"_type": "smtp", "type": "ADLDAP", "port": 25, "host": "mail", "hostname": "dc"})")});
    ASSERT_TRUE(succeeded(run));

    auto full = settings_of(run, 1);
    EXPECT_EQ(keys_of(full), (std::vector<std::string>{"_type", "from", "host", "port", "secure", "auth"}));
    EXPECT_TRUE(is_safe_email(text_member(full, "from"))) << text_member(full, "from");
    EXPECT_EQ(text_member(full, "host"), "smtp.gmail.com");
    EXPECT_EQ(integer_member(full, "port"), 587);
    EXPECT_TRUE(member(full, "secure").is_bool());
    EXPECT_EQ(keys_of(member(full, "auth")), (std::vector<std::string>{"user", "pass"}));
    EXPECT_TRUE(is_safe_email(text_member(member(full, "auth"), "user")));
    EXPECT_EQ(text_member(member(full, "auth"), "pass"), "nocredential");

    auto bare = settings_of(run, 2);
    EXPECT_EQ(keys_of(bare), (std::vector<std::string>{"_type", "from", "host", "port"}));
    EXPECT_TRUE(is_safe_email(text_member(bare, "from")));
    EXPECT_EQ(integer_member(bare, "port"), 587);

    auto empty_auth = settings_of(run, 3);
    EXPECT_EQ(keys_of(empty_auth), (std::vector<std::string>{"_type", "auth", "from", "host", "port"}));
    EXPECT_EQ(keys_of(member(empty_auth, "auth")), (std::vector<std::string>{"user", "pass"}));

    EXPECT_EQ(settings_text(run, 4), R"({"_type": "SMTP", "auth": null, "host": "mail.corp.io"})");
    EXPECT_EQ(settings_text(run, 5), R"({"_type": ["smtp"], "host": "mail.corp.io"})");

    auto both = settings_of(run, 6);
    EXPECT_EQ(keys_of(both),
              (std::vector<std::string>{"_type", "type", "port", "host", "hostname", "from", "username", "password"}));
    EXPECT_EQ(text_member(both, "port"), "");
    EXPECT_EQ(text_member(both, "host"), "smtp.gmail.com");
    EXPECT_TRUE(is_local_address(text_member(both, "hostname")));
}

TEST(AppConfigRule, DirectoryServiceAccountIsReplaced) {
    SanitizerCase run;
    run_with_settings(
        run, {std::string(R"({"type": "ADLDAP", "hostname": "dc01.corp.io", "port": 636,)"
                          R"( "username": "CORP\\svc-sync", "password": "LdapPassw0rd!", "baseDN": "DC=corp"})"),
              std::string(R"({"type": "ADLDAP"})"),
              std::string(R"({"type": "adldap", "hostname": "dc01.corp.io", "password": "pw"})")});
    ASSERT_TRUE(succeeded(run));
    auto full = settings_of(run, 1);
    EXPECT_EQ(keys_of(full), (std::vector<std::string>{"type", "hostname", "port", "username", "password", "baseDN"}));
    EXPECT_TRUE(is_local_address(text_member(full, "hostname")));
    EXPECT_EQ(text_member(full, "port"), "") << "the port becomes the empty text, not a number";
    EXPECT_EQ(text_member(full, "username"), "ACESOOEYLN\\BGST");
    EXPECT_EQ(text_member(full, "password"), "nocredential");
    EXPECT_EQ(text_member(full, "baseDN"), "DC=corp");
    EXPECT_NE(settings_text(run, 1).find(R"("username": "ACESOOEYLN\\BGST")"), std::string::npos);

    EXPECT_EQ(keys_of(settings_of(run, 2)),
              (std::vector<std::string>{"type", "hostname", "port", "username", "password"}));
    EXPECT_EQ(settings_text(run, 3), R"({"type": "adldap", "hostname": "dc01.corp.io", "password": "pw"})");
}

TEST(AppConfigRule, OwnerAccountAndClientCredentialsAreReplaced) {
    SanitizerCase run;
    const std::vector<std::string> unchanged = {
        R"({"pd": null})",
        R"({"pd": {}})",
        R"({"pd": false})",
        R"({"pd": ""})",
        R"({"clientSecret": "ClientSecretValue", "authority": "https://login.corp.io/t"})",
    };
    std::vector<CellValue> rows = {
        std::string(R"({"pd": {"username": "owner@corp.io", "password": "OwnerPassw0rd!", "note": 1}})"),
        std::string(R"({"pd": {"x": 1}})"),
        std::string(R"({"clientId": null, "x": 1})"),
        std::string(R"({"authority": "https://login.corp.io/t", "clientSecret": "Sec~1", "clientId": "id-1"})"),
    };
    for (const auto& text : unchanged)
        rows.push_back(text);
    run_with_settings(run, rows);
    ASSERT_TRUE(succeeded(run));

    auto owner = member(settings_of(run, 1), "pd");
    EXPECT_EQ(keys_of(owner), (std::vector<std::string>{"username", "password", "note"}));
    EXPECT_TRUE(is_safe_email(text_member(owner, "username")));
    EXPECT_EQ(text_member(owner, "password"), "nocredential");
    EXPECT_EQ(keys_of(member(settings_of(run, 2), "pd")), (std::vector<std::string>{"x", "username", "password"}));

    auto appended = settings_of(run, 3);
    EXPECT_EQ(keys_of(appended), (std::vector<std::string>{"clientId", "x", "clientSecret", "authority"}));
    EXPECT_TRUE(is_token(text_member(appended, "clientId")));
    EXPECT_TRUE(is_token(text_member(appended, "clientSecret")));
    EXPECT_NE(text_member(appended, "clientId"), text_member(appended, "clientSecret"));
    EXPECT_EQ(text_member(appended, "authority"), "cimdcnowrpgrg");

    auto in_place = settings_of(run, 4);
    EXPECT_EQ(keys_of(in_place), (std::vector<std::string>{"authority", "clientSecret", "clientId"}));
    EXPECT_EQ(text_member(in_place, "authority"), "cimdcnowrpgrg");
    EXPECT_TRUE(is_token(text_member(in_place, "clientSecret")));
    EXPECT_TRUE(is_token(text_member(in_place, "clientId")));

    for (std::size_t i = 0; i < unchanged.size(); ++i) {
        EXPECT_EQ(settings_text(run, static_cast<int>(i + 5)), unchanged[i]);
    }
}

// Rows without settings are skipped; all others are written back as text in the tool's style.
TEST(AppConfigRule, SettingsAreRewrittenInJsonStyleOrSkippedWhenEmpty) {
    struct Case {
        CellValue settings;
        CellValue expected;
    };
    const Case cases[] = {
        {std::monostate{}, std::monostate{}},
        {std::string(""), std::string("")},
        {std::int64_t{0}, std::int64_t{0}},
        {0.0, 0.0},
        {sanitize::Blob{}, sanitize::Blob{}},
        {std::string("{}"), std::string("{}")},
        {std::string(R"({"a":[1,2],"b":{"c":"é"}})"), std::string(R"({"a": [1, 2], "b": {"c": "\u00e9"}})")},
        {std::string("{ \"a\" :\n\t1 ,\"b\":[ ] }"), std::string(R"({"a": 1, "b": []})")},
        {std::string(R"({"a": 1, "b": 2, "a": 3})"), std::string(R"({"a": 3, "b": 2})")},
        {utf16le_blob(R"({"language": "日本"})"), std::string(R"({"language": "\u65e5\u672c"})")},
        {utf32be_blob(R"({"x": [true, 1.5e0]})"), std::string(R"({"x": [true, 1.5]})")},
    };
    SanitizerCase run;
    std::vector<CellValue> rows;
    for (const Case& c : cases)
        rows.push_back(c.settings);
    run_with_settings(run, rows);
    ASSERT_TRUE(succeeded(run));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        auto row =
            run.copy().query("SELECT name, settings FROM app_config WHERE id = ?", {static_cast<std::int64_t>(i + 1)});
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], CellValue("row " + std::to_string(i + 1)));
        EXPECT_EQ(row[0][1], cases[i].expected);
    }
}

TEST(AppConfigRule, SettingsThatAreNotAnObjectEndTheRun) {
    struct Case {
        CellValue settings;
        const char* kind;
    };
    const Case cases[] = {
        {std::string("not json"), "JsonDecodeError"},
        {std::int64_t{5}, "TypeError"},
        {5.5, "TypeError"},
        {std::string("[]"), "TypeError"},
        {std::string(R"("text")"), "TypeError"},
        {std::string("1"), "TypeError"},
        {std::string("true"), "TypeError"},
        {std::string("false"), "TypeError"},
        {std::string("null"), "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(is_text(c.settings) ? std::get<std::string>(c.settings) : storage_class(c.settings));
        SanitizerCase run;
        run_with_settings(run, {std::string(R"({"clientId": "id"})"), c.settings});
        EXPECT_TRUE(failed_with(run, c.kind));
    }
}

TEST(AppConfigRule, MembersOfWrongKindEndTheRun) {
    const char* cases[] = {
        R"({"clientconfig": "mgmt.corp.io"})",
        R"({"clientconfig": 5})",
        R"({"clientconfig": [1]})",
        R"({"pd": "owner@corp.io"})",
        R"({"pd": [1]})",
        R"({"_type": "smtp", "auth": null})",
        R"({"_type": "smtp", "auth": "user:pass"})",
    };
    for (const char* settings : cases) {
        SCOPED_TRACE(settings);
        SanitizerCase run;
        run_with_settings(run, {std::string(settings)});
        EXPECT_TRUE(failed_with(run, "TypeError"));
    }
}

TEST(AppConfigRule, MissingColumnsEndTheRun) {
    const char* fixtures[] = {
        "CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO app_config VALUES (1, 'x');",
        "CREATE TABLE app_config (name TEXT, settings TEXT);"
        "INSERT INTO app_config VALUES ('a', NULL), ('b', '{}');",
    };
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        SanitizerCase run;
        run.exec(fixture);
        run.run();
        EXPECT_TRUE(failed_with(run, "MissingColumnError"));
    }
    SanitizerCase only_empty;
    only_empty.exec(
        "CREATE TABLE app_config (name TEXT, settings TEXT);"
        "INSERT INTO app_config VALUES ('a', NULL), ('b', '');");
    only_empty.run();
    EXPECT_TRUE(succeeded(only_empty)) << "rows without settings never need an id";
}

}  // namespace
