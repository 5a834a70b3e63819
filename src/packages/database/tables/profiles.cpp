// profiles: the addresses in the known hosts, the custom tracker and the server origin of each
// profile's settings become local addresses, one fake per address text across all profiles.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

constexpr std::string_view SETTINGS_COLUMN = "settings";

// One fake per address text, drawn at its first occurrence. Each item of a list is replaced
// as a whole: a longer address is never cut by a shorter one that it happens to contain.
class ReplacementMap {
public:
    bool contains(std::string_view address) const { return m_fakes.find(address) != m_fakes.end(); }
    void add(std::string address, std::string fake) { m_fakes.emplace(std::move(address), std::move(fake)); }
    // The list with every item that is a known address replaced by its fake; separators,
    // empty items and unknown items stay as they are.
    std::string apply(std::string_view list) const {
        std::string replaced;
        replaced.reserve(list.size());
        std::size_t start = 0;
        for (;;) {
            std::size_t end = list.find(';', start);
            const bool last = end == std::string_view::npos;
            if (last) {
                end = list.size();
            }
            const std::string_view item = list.substr(start, end - start);
            const auto found = item.empty() ? m_fakes.end() : m_fakes.find(item);
            replaced += found == m_fakes.end() ? item : std::string_view(found->second);
            if (last) {
                return replaced;
            }
            replaced += ';';
            start = end + 1;
        }
    }

private:
    // Looked up by a view into the list, without a copy of the item.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> m_fakes;
};

// host:port at the start of a segment: ASCII letters, digits, "_", "." or "-", then ":" and
// a digit. What follows the digits does not matter.
bool starts_with_host_and_port(std::string_view segment) {
    std::size_t i = 0;
    auto host_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    };
    while (i < segment.size() && host_char(segment[i])) {
        ++i;
    }
    return i > 0 && i + 1 < segment.size() && segment[i] == ':' && segment[i + 1] >= '0' && segment[i + 1] <= '9';
}

// The items of a profile's settings: the array under "settings" of the top-level object.
json::Array* settings_items(json::Value& root) {
    if (!root.is_object()) {
        throw TypeError(std::string("profile settings hold a JSON ") + root.type_name() + ", not an object");
    }
    json::Value& items = root.as_object().at("settings");
    if (items.is_array()) {
        return &items.as_array();
    }
    // An empty text or an empty object counts as a list without items.
    if ((items.is_string() && items.as_string().empty()) || (items.is_object() && items.as_object().empty())) {
        return nullptr;
    }
    throw TypeError(std::string("profile \"settings\" is a JSON ") + items.type_name() + ", not an array");
}

json::Object& item_values(json::Value& item) {
    if (!item.is_object()) {
        throw TypeError(std::string("a profile settings item is a JSON ") + item.type_name() + ", not an object");
    }
    json::Value& values = item.as_object().at("values");
    if (!values.is_object()) {
        throw TypeError(std::string("profile \"values\" is a JSON ") + values.type_name() + ", not an object");
    }
    return values.as_object();
}

// The parameter's address list, or nullptr when it is absent or empty.
json::Value* parameter_value(json::Object& values, std::string_view parameter) {
    json::Value* value = values.find(parameter);
    if (value == nullptr || value->is_empty_value()) {
        return nullptr;
    }
    if (!value->is_string()) {
        throw TypeError("profile parameter '" + std::string(parameter) + "' is a JSON " + value->type_name() +
                        ", not text");
    }
    return value;
}

template <typename Visit>
void for_each_parameter(json::Value& root, std::string_view parameter, Visit&& visit) {
    json::Array* items = settings_items(root);
    if (items == nullptr) {
        return;
    }
    for (json::Value& item : *items) {
        json::Object& values = item_values(item);
        if (json::Value* value = parameter_value(values, parameter)) {
            visit(*value);
        }
    }
}

class ProfilesTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "ProfilesTable"; }
    void sanitize() override;

private:
    void _sanitize_addresses(std::string_view parameter_name);
    // Two passes over the rows for each of its three parameters.
    unsigned row_scans() const override { return 6; }
};

void ProfilesTable::sanitize() {
    trace("sanitizing...");
    _sanitize_addresses(constants::Parameters::KNOWN_HOSTS);
    _sanitize_addresses(constants::Parameters::CUSTOM_TRACKER);
    _sanitize_addresses(constants::Parameters::SERVER_ORIGIN);
}

void ProfilesTable::_sanitize_addresses(std::string_view parameter_name) {
    // Pass 1: one fake per address text, across all profiles, drawn at its first occurrence.
    ReplacementMap replacements;
    {
        RowReader reader = rows();
        while (auto entry = reader.next()) {
            json::Value root = rules::parse_json_cell((*entry)[SETTINGS_COLUMN], SETTINGS_COLUMN);
            for_each_parameter(root, parameter_name, [&](json::Value& value) {
                const std::string& text = value.as_string();
                std::size_t start = 0;
                while (start <= text.size()) {
                    std::size_t end = text.find(';', start);
                    if (end == std::string::npos) {
                        end = text.size();
                    }
                    const std::string_view segment = std::string_view(text).substr(start, end - start);
                    if (!segment.empty() && !replacements.contains(segment)) {
                        std::string fake = generate_local_ipv4_address();
                        if (starts_with_host_and_port(segment)) {
                            fake += ':' + std::to_string(generate_random_port());
                        }
                        replaced().note_replaced(segment, fake);
                        replacements.add(std::string(segment), std::move(fake));
                    }
                    start = end + 1;
                }
            });
        }
    }

    // Pass 2: every profile is rewritten with the map applied to its values.
    for_each_entry([&](Entry& entry) {
        json::Value root = rules::parse_json_cell(entry[SETTINGS_COLUMN], SETTINGS_COLUMN);
        for_each_parameter(root, parameter_name, [&](json::Value& value) {
            value = json::Value::string(replacements.apply(value.as_string()));
        });
        entry.set(SETTINGS_COLUMN, rules::json_cell(root));
        write_back(entry);
    });
}

constexpr std::string_view COLUMNS[] = {SETTINGS_COLUMN};
constexpr MemberWrite MEMBERS[] = {
    {SETTINGS_COLUMN, "/settings/*/values/folder_defaults.known_hosts"},
    {SETTINGS_COLUMN, "/settings/*/values/custom_tracker"},
    {SETTINGS_COLUMN, "/settings/*/values/server_origin"},
};

}  // namespace

const RuleDeclaration tables::PROFILES{"profiles", "ProfilesTable", COLUMNS, MEMBERS, &make_rule<ProfilesTable>};

}  // namespace sanitize
