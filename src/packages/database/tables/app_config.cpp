// app_config: the application's settings: the clients' host, the peer and web certificates
// with their keys, the SMTP account, the directory service, the "pd" account and the client
// credentials.
#include <string>

#include "constants.hpp"
#include "packages/data_generators/fake_email.hpp"
#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/data_generators/token.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

constexpr std::string_view SETTINGS_COLUMN = "settings";

json::Value text(std::string_view value) {
    return json::Value::string(std::string(value));
}

// An absent member or one that is not a string counts as no match and does not throw.
bool has_text(const json::Object& object, std::string_view key, std::string_view wanted) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->is_string() && value->as_string() == wanted;
}

// A member that must be an object when it is filled; nullptr when absent or empty.
json::Object* filled_object(json::Object& settings, std::string_view key) {
    json::Value* value = settings.find(key);
    if (value == nullptr || value->is_empty_value()) {
        return nullptr;
    }
    if (!value->is_object()) {
        throw TypeError("\"" + std::string(key) + "\" is a JSON " + value->type_name() + ", not an object");
    }
    return &value->as_object();
}

// Sets a member and tells the leak audit what it held.
void replace_member(ReplacedValues& replaced, json::Object& object, std::string_view key, json::Value value) {
    const json::Value* old = object.find(key);
    rules::note_replaced(replaced, old != nullptr ? *old : json::Value(), value);
    object.set(key, std::move(value));
}

void sanitize_settings(json::Object& settings, FakeDataSource& fake, CertificatePairSupply* pairs,
                       ReplacedValues& replaced) {
    auto replace = [&replaced](json::Object& object, std::string_view key, json::Value value) {
        replace_member(replaced, object, key, std::move(value));
    };
    // 1: the host that clients are given.
    if (json::Object* client_config = filled_object(settings, "clientconfig")) {
        replace(*client_config, "host", json::Value::string(generate_local_ipv4_address()));
    }
    // 2: peer and web certificates with their keys; both pairs are made first.
    if (settings.contains("peerCert")) {
        auto [peer, web] = pairs != nullptr ? pairs->take() : generate_self_signed_cert_pair();
        auto& [peer_key, peer_cert] = peer;
        auto& [web_key, web_cert] = web;
        replace(settings, "peerCert", json::Value::string(std::move(peer_cert)));
        replace(settings, "peerCertPrivateKey", json::Value::string(std::move(peer_key)));
        replace(settings, "webCert", json::Value::string(std::move(web_cert)));
        replace(settings, "webCertPrivateKey", json::Value::string(std::move(web_key)));
    }
    // 3: the SMTP account for outgoing mail.
    if (has_text(settings, "_type", "smtp")) {
        replace(settings, "from", json::Value::string(fake.safe_email()));
        replace(settings, "host", text(constants::GOOGLE_SMTP_SERVER));
        replace(settings, "port", json::Value::integer(constants::DEFAULT_SMTP_PORT));
        if (json::Value* auth = settings.find("auth")) {
            if (!auth->is_object()) {
                throw TypeError(std::string("\"auth\" is a JSON ") + auth->type_name() + ", not an object");
            }
            replace(auth->as_object(), "user", json::Value::string(fake.safe_email()));
            replace(auth->as_object(), "pass", text(constants::SANITIZED_PASSWORD));
        }
    }
    // 4: the directory service connection.
    if (has_text(settings, "type", "ADLDAP")) {
        replace(settings, "hostname", json::Value::string(generate_local_ipv4_address()));
        replace(settings, "port", json::Value::string(""));
        replace(settings, "username", text(constants::SANITIZED_LDAP_USERNAME));
        replace(settings, "password", text(constants::SANITIZED_PASSWORD));
    }
    // 5: the account stored under "pd".
    if (json::Object* pd = filled_object(settings, "pd")) {
        replace(*pd, "username", json::Value::string(fake.safe_email()));
        replace(*pd, "password", text(constants::SANITIZED_PASSWORD));
    }
    // 6: client credentials.
    if (settings.contains("clientId")) {
        replace(settings, "clientId", json::Value::string(generate_token()));
        replace(settings, "clientSecret", json::Value::string(generate_token()));
        replace(settings, "authority", text(constants::SANITIZED_AUTHORITY));
    }
}

// Takes the certificate pairs it needs from a supply that makes them ahead, when the run made
// one, and otherwise makes each when it needs it.
class AppConfigTable final : public ChangingTable {
public:
    AppConfigTable(const CatalogueRow& row, Cursor& cursor, RuleSupplies& supplies)
        : ChangingTable(row, cursor, supplies), m_pairs(supplies.certificate_pairs(*this)) {}
    std::string_view class_name() const override { return "AppConfigTable"; }
    void sanitize() override;

private:
    std::shared_ptr<CertificatePairSupply> m_pairs;
};

void AppConfigTable::sanitize() {
    trace("sanitizing...");
    FakeDataSource fake;
    for_each_entry([&](Entry& entry) {
        // A row without settings is neither parsed nor written.
        if (is_empty_cell(entry[SETTINGS_COLUMN])) {
            return;
        }
        json::Value settings = rules::parse_json_object_cell(entry[SETTINGS_COLUMN], SETTINGS_COLUMN);
        sanitize_settings(settings.as_object(), fake, m_pairs.get(), replaced());
        entry.set(SETTINGS_COLUMN, rules::json_cell(settings));
        write_back(entry);
    });
}

constexpr std::string_view COLUMNS[] = {SETTINGS_COLUMN};
constexpr MemberWrite MEMBERS[] = {
    {SETTINGS_COLUMN, "/clientconfig/host"},
    {SETTINGS_COLUMN, "/peerCert"},
    {SETTINGS_COLUMN, "/peerCertPrivateKey"},
    {SETTINGS_COLUMN, "/webCert"},
    {SETTINGS_COLUMN, "/webCertPrivateKey"},
    {SETTINGS_COLUMN, "/from"},
    {SETTINGS_COLUMN, "/host"},
    {SETTINGS_COLUMN, "/port"},
    {SETTINGS_COLUMN, "/auth/user"},
    {SETTINGS_COLUMN, "/auth/pass"},
    {SETTINGS_COLUMN, "/hostname"},
    {SETTINGS_COLUMN, "/username"},
    {SETTINGS_COLUMN, "/password"},
    {SETTINGS_COLUMN, "/pd/username"},
    {SETTINGS_COLUMN, "/pd/password"},
    {SETTINGS_COLUMN, "/clientId"},
    {SETTINGS_COLUMN, "/clientSecret"},
    {SETTINGS_COLUMN, "/authority"},
};

}  // namespace

const RuleDeclaration tables::APP_CONFIG{"app_config", "AppConfigTable", COLUMNS, MEMBERS, &make_rule<AppConfigTable>};

}  // namespace sanitize
