// trackers: each connection's host and port become a random address, except those that
// point at the management server.
#include <string>
#include <vector>

#include "constants.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

constexpr std::string_view BODY_COLUMN = "body_json";

// The connections of one tracker: the "addresses" list when the body has one, else the
// body itself.
std::vector<json::Object*> connections_of(json::Value& body) {
    // Relies on the caller having checked that the body is an object. The returned pointers are
    // valid only while the body lives and its list is not resized.
    json::Object& top = body.as_object();
    json::Value* addresses = top.find("addresses");
    if (addresses == nullptr) {
        return {&top};
    }
    std::vector<json::Object*> connections;
    if (addresses->is_array()) {
        for (json::Value& connection : addresses->as_array()) {
            if (!connection.is_object()) {
                throw TypeError(std::string("a tracker connection is a JSON ") + connection.type_name() +
                                ", not an object");
            }
            connections.push_back(&connection.as_object());
        }
        return connections;
    }
    // An empty text or object counts as a list without connections; a null goes on to the
    // TypeError.
    if ((addresses->is_string() && addresses->as_string().empty()) ||
        (addresses->is_object() && addresses->as_object().empty())) {
        return connections;
    }
    throw TypeError(std::string("tracker \"addresses\" is a JSON ") + addresses->type_name() + ", not a list");
}

// Whether a connection points at the management server: its host holds the marker.
bool points_at_management_host(const json::Value& host) {
    // The test differs by type: a text matches when the marker stands anywhere in it, a list only
    // when one element equals it exactly.
    const std::string_view marker = constants::MANAGEMENT_HOST;
    if (host.is_string()) {
        return host.as_string().find(marker) != std::string::npos;
    }
    if (host.is_array()) {
        for (const json::Value& element : host.as_array()) {
            if (element.is_string() && element.as_string() == marker) {
                return true;
            }
        }
        return false;
    }
    if (host.is_object()) {
        return host.as_object().contains(marker);
    }
    throw TypeError(std::string("a tracker \"host\" is a JSON ") + host.type_name() + ", not text");
}

// The replaced host: a text, or the texts of a list.
void note_hosts(ReplacedValues& replaced, const json::Value& original, const json::Value& fresh) {
    if (original.is_array()) {
        for (const json::Value& element : original.as_array()) {
            rules::note_replaced(replaced, element, fresh);
        }
        return;
    }
    rules::note_replaced(replaced, original, fresh);
}

class TrackersTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "TrackersTable"; }
    void sanitize() override;
};

void TrackersTable::sanitize() {
    trace("sanitizing...");
    for_each_entry([this](Entry& entry) {
        json::Value body = rules::parse_json_object_cell(entry[BODY_COLUMN], BODY_COLUMN);
        for (json::Object* connection : connections_of(body)) {
            if (points_at_management_host(connection->at("host"))) {
                continue;
            }
            auto [address, port] = get_random_address();
            json::Value host = json::Value::string(std::move(address));
            note_hosts(replaced(), connection->at("host"), host);
            connection->set("host", std::move(host));
            connection->set("port", json::Value::integer(port));
        }
        entry.set(BODY_COLUMN, rules::json_cell(body));
        write_back(entry);
    });
}

constexpr std::string_view COLUMNS[] = {BODY_COLUMN};
// A body without "addresses" is a connection itself.
constexpr MemberWrite MEMBERS[] = {
    {BODY_COLUMN, "/addresses/*/host"},
    {BODY_COLUMN, "/addresses/*/port"},
    {BODY_COLUMN, "/host"},
    {BODY_COLUMN, "/port"},
};

}  // namespace

const RuleDeclaration tables::TRACKERS{"trackers", "TrackersTable", COLUMNS, MEMBERS, &make_rule<TrackersTable>};

}  // namespace sanitize
