#include <string>

#include "constants.hpp"
#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/data_generators/token.hpp"
#include "packages/database/table.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/errors.hpp"
#include "support/fake_email.hpp"

namespace sanitize {
namespace {

constexpr std::string_view SETTINGS_COLUMN = "settings";

json::Value text(std::string_view value) {
    return json::Value::string(std::string(value));
}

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

void sanitize_settings(json::Object& settings, FakeDataSource& fake) {
    // 1: the host that clients are given.
    if (json::Object* client_config = filled_object(settings, "clientconfig")) {
        client_config->set("host", json::Value::string(generate_local_ipv4_address()));
    }
    // 2: peer and web certificates with their keys; both pairs are made first.
    if (settings.contains("peerCert")) {
        auto [peer, web] = generate_self_signed_cert_pair();
        auto& [peer_key, peer_cert] = peer;
        auto& [web_key, web_cert] = web;
        settings.set("peerCert", json::Value::string(std::move(peer_cert)));
        settings.set("peerCertPrivateKey", json::Value::string(std::move(peer_key)));
        settings.set("webCert", json::Value::string(std::move(web_cert)));
        settings.set("webCertPrivateKey", json::Value::string(std::move(web_key)));
    }
    // 3: the SMTP account for outgoing mail.
    if (has_text(settings, "_type", "smtp")) {
        settings.set("from", json::Value::string(fake.safe_email()));
        settings.set("host", text(constants::GOOGLE_SMTP_SERVER));
        settings.set("port", json::Value::integer(constants::DEFAULT_SMTP_PORT));
        if (json::Value* auth = settings.find("auth")) {
            if (!auth->is_object()) {
                throw TypeError(std::string("\"auth\" is a JSON ") + auth->type_name() + ", not an object");
            }
            auth->as_object().set("user", json::Value::string(fake.safe_email()));
            auth->as_object().set("pass", text(constants::SANITIZED_PASSWORD));
        }
    }
    // 4: the directory service connection.
    if (has_text(settings, "type", "ADLDAP")) {
        settings.set("hostname", json::Value::string(generate_local_ipv4_address()));
        settings.set("port", json::Value::string(""));
        settings.set("username", text(constants::SANITIZED_LDAP_USERNAME));
        settings.set("password", text(constants::SANITIZED_PASSWORD));
    }
    // 5: the account stored under "pd".
    if (json::Object* pd = filled_object(settings, "pd")) {
        pd->set("username", json::Value::string(fake.safe_email()));
        pd->set("password", text(constants::SANITIZED_PASSWORD));
    }
    // 6: client credentials.
    if (settings.contains("clientId")) {
        settings.set("clientId", json::Value::string(generate_token()));
        settings.set("clientSecret", json::Value::string(generate_token()));
        settings.set("authority", text(constants::SANITIZED_AUTHORITY));
    }
}

}  // namespace

void AppConfigTable::sanitize() {
    trace("sanitizing...");
    FakeDataSource fake;
    for_each_entry([&](Entry& entry) {
        // A row without settings is neither parsed nor written.
        if (is_empty_cell(entry[SETTINGS_COLUMN])) {
            return;
        }
        json::Value settings = rules::parse_json_object_cell(entry[SETTINGS_COLUMN], SETTINGS_COLUMN);
        sanitize_settings(settings.as_object(), fake);
        entry.set(SETTINGS_COLUMN, rules::json_cell(settings));
        write_back(entry);
    });
}

}  // namespace sanitize
