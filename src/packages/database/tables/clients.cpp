// clients: a proxy's bindings, ports and local networks become random ones; ordinary agents
// stay as they are.
#include <string>

#include "constants.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/errors.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

// Rewrites the JSON settings of the rows whose type marks a proxy and leaves the other rows
// unwritten. For each such row the settings are parsed, changed in place by
// sanitize_proxy_settings(), turned back into a cell and written. Addresses that are replaced are
// also noted in the rule's record of replaced values. An error thrown on the way leaves the rule
// before that row's write_back().
constexpr std::string_view TYPE_COLUMN = "_type";
constexpr std::string_view SETTINGS_COLUMN = "advanced_settings";

// A missing type column, a null or a type that is not text all count as no proxy, so such rows are
// skipped rather than refused.
bool is_proxy_row(const Entry& entry) {
    if (!entry.has(TYPE_COLUMN)) {
        return false;
    }
    const auto* type = std::get_if<std::string>(&entry[TYPE_COLUMN]);
    return type != nullptr && *type == constants::ClientType::PROXY_MODEL;
}

// How many local addresses the proxy had: elements of an array, characters of a text,
// members of an object.
std::size_t local_address_count(const json::Value& value) {
    if (value.is_array()) {
        return value.as_array().size();
    }
    if (value.is_object()) {
        return value.as_object().size();
    }
    if (value.is_string()) {
        std::size_t count = 0;
        for (unsigned char c : value.as_string()) {
            count += (c & 0xC0) != 0x80;
        }
        return count;
    }
    throw TypeError(std::string("\"proxyServerLocalAddrs\" is a JSON ") + value.type_name() + ", not a list");
}

void sanitize_proxy_settings(json::Object& settings, ReplacedValues& replaced) {
    json::Value& interfaces = settings.at("bindInterfaces");
    json::Array& list = interfaces.as_array();
    // Checked before anything is changed: list.front() below needs at least one element.
    if (list.empty()) {
        throw ValueError("\"bindInterfaces\" is empty: there is no address for \"bindInterface\"");
    }
    for (json::Value& bind : list) {
        json::Object& binding = bind.as_object();
        json::Value address = json::Value::string(generate_random_ipv4_address());
        // The old address is noted before set() overwrites it, as `old` points into the binding.
        if (const json::Value* old = binding.find("address")) {
            rules::note_replaced(replaced, *old, address);
        }
        binding.set("address", std::move(address));
        binding.set("port", json::Value::integer(generate_random_port()));
    }
    // Taken after the loop, so that "bindInterface" repeats the new address of the first binding
    // and the two still agree.
    json::Value first_address = list.front().as_object().at("address");
    if (const json::Value* old = settings.find("bindInterface")) {
        rules::note_replaced(replaced, *old, first_address);
    }
    settings.set("bindInterface", std::move(first_address));
    settings.set("socksServerPort", json::Value::integer(constants::PROXY_SOCKS_SERVER_PORT));
    settings.set("bindPort", json::Value::integer(constants::PROXY_BIND_PORT));
    // A reference into the settings: its count and old elements must be read before the last set()
    // replaces the member.
    const json::Value& local_addresses = settings.at("proxyServerLocalAddrs");
    std::size_t count = local_address_count(local_addresses);
    json::Array networks;
    networks.reserve(count);
    // One network for each counted address: an array of three gives three, and an empty one gives
    // an empty array.
    for (std::size_t i = 0; i < count; ++i) {
        networks.push_back(json::Value::string(generate_random_ipv4_network()));
        if (local_addresses.is_array()) {
            rules::note_replaced(replaced, local_addresses.as_array()[i], networks.back());
        }
    }
    // A text has no elements to pair with the networks, so it is noted once, as a whole.
    if (local_addresses.is_string()) {
        rules::note_replaced(replaced, local_addresses, json::Value::string(""));
    }
    settings.set("proxyServerLocalAddrs", json::Value::array(std::move(networks)));
}

class ClientsTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "ClientsTable"; }
    void sanitize() override;

private:
    void _sanitize_proxy();
};

void ClientsTable::sanitize() {
    trace("sanitizing...");
    _sanitize_proxy();
}

void ClientsTable::_sanitize_proxy() {
    for_each_entry([this](Entry& entry) {
        // Ordinary agents are never read beyond their type.
        if (!is_proxy_row(entry)) {
            return;
        }
        json::Value settings = rules::parse_json_object_cell(entry[SETTINGS_COLUMN], SETTINGS_COLUMN);
        sanitize_proxy_settings(settings.as_object(), replaced());
        entry.set(SETTINGS_COLUMN, rules::json_cell(settings));
        write_back(entry);
    });
}

constexpr std::string_view COLUMNS[] = {SETTINGS_COLUMN};
// The paths that sanitize_proxy_settings() sets, to be kept in step with it; "*" stands for each
// element of the array.
constexpr MemberWrite MEMBERS[] = {
    {SETTINGS_COLUMN, "/bindInterfaces/*/address"},
    {SETTINGS_COLUMN, "/bindInterfaces/*/port"},
    {SETTINGS_COLUMN, "/bindInterface"},
    {SETTINGS_COLUMN, "/socksServerPort"},
    {SETTINGS_COLUMN, "/bindPort"},
    {SETTINGS_COLUMN, "/proxyServerLocalAddrs"},
};

}  // namespace

// The type column decides which rows change but is never written, so it is declared apart from
// COLUMNS.
constexpr std::string_view READS[] = {TYPE_COLUMN};
const RuleDeclaration tables::CLIENTS{"clients", "ClientsTable", COLUMNS, MEMBERS, &make_rule<ClientsTable>, READS};

}  // namespace sanitize
