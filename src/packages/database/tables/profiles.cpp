#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "packages/audit/originals.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/database/table.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

constexpr std::string_view SETTINGS_COLUMN = "settings";

// The four-byte windows of a text, as bits of a small filter. A text of four bytes or more
// can only occur in the value when every window of it does.
class WindowFilter {
public:
    static constexpr std::size_t WIDTH = 4;
    static constexpr unsigned SLOT_BITS = 12;
    explicit WindowFilter(std::string_view text) {
        for (std::size_t i = 0; i + WIDTH <= text.size(); ++i) {
            const unsigned s = slot(text, i);
            m_bits[s / 64] |= std::uint64_t{1} << (s % 64);
        }
    }
    static unsigned slot(std::string_view text, std::size_t at) {
        std::uint32_t window = 0;
        std::memcpy(&window, text.data() + at, WIDTH);
        return (window * 0x9E3779B1U) >> (32 - SLOT_BITS);
    }
    // The slots of every window of a text, each once: none when it is shorter than a window.
    static std::vector<unsigned> slots_of(std::string_view text) {
        std::vector<unsigned> slots;
        for (std::size_t i = 0; i + WIDTH <= text.size(); ++i) {
            slots.push_back(slot(text, i));
        }
        std::sort(slots.begin(), slots.end());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        return slots;
    }
    bool may_hold(const std::vector<unsigned>& slots) const {
        return std::all_of(slots.begin(), slots.end(),
                           [&](unsigned s) { return (m_bits[s / 64] >> (s % 64) & 1) != 0; });
    }

private:
    std::array<std::uint64_t, (1U << SLOT_BITS) / 64> m_bits{};
};

// One address text and its fake, in the order the texts were first met.
class ReplacementMap {
public:
    bool contains(const std::string& address) const { return m_known.count(address) != 0; }
    void add(std::string address, std::string fake) {
        m_known.insert(address);
        std::vector<unsigned> slots = WindowFilter::slots_of(address);
        m_pairs.push_back(Pair{std::move(slots), std::move(address), std::move(fake)});
    }
    // Files every pair under the one of its windows that the fewest pairs share (addresses
    // of many profiles share "host", ".exa" or ":844", seldom the number that tells them
    // apart), so that a value only looks at the pairs filed under its own windows. Called
    // once all are added.
    void index() {
        std::vector<std::uint32_t> sharing(std::size_t{1} << WindowFilter::SLOT_BITS, 0);
        for (const Pair& pair : m_pairs) {
            for (unsigned s : pair.slots) {
                ++sharing[s];
            }
        }
        m_by_slot.assign(sharing.size(), {});
        m_unfiled.clear();
        for (std::uint32_t j = 0; j < m_pairs.size(); ++j) {
            const std::vector<unsigned>& slots = m_pairs[j].slots;
            if (slots.empty()) {
                m_unfiled.push_back(j);
                continue;
            }
            const unsigned rarest =
                *std::min_element(slots.begin(), slots.end(), [&](unsigned a, unsigned b) { return sharing[a] < sharing[b]; });
            m_by_slot[rarest].push_back(j);
        }
    }
    // Every pair in map order replaces every occurrence of its text in the current value,
    // left to right without overlaps; the next pair works on the result. Only the pairs filed
    // under a window of the value can occur in it; they are tried in map order, and after a
    // change the pairs after the one that made it are looked up again in the new value.
    std::string apply(std::string value) const {
        std::vector<std::uint32_t> candidates;
        std::uint32_t next = 0;
        for (;;) {
            candidates.clear();
            for (std::uint32_t j : m_unfiled) {
                if (j >= next) {
                    candidates.push_back(j);
                }
            }
            for (std::size_t i = 0; i + WindowFilter::WIDTH <= value.size(); ++i) {
                for (std::uint32_t j : m_by_slot[WindowFilter::slot(value, i)]) {
                    if (j >= next) {
                        candidates.push_back(j);
                    }
                }
            }
            std::sort(candidates.begin(), candidates.end());
            candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
            const WindowFilter windows(value);
            bool changed = false;
            for (std::uint32_t j : candidates) {
                const Pair& pair = m_pairs[j];
                if (pair.address.size() > value.size() || !windows.may_hold(pair.slots)) {
                    continue;
                }
                std::size_t at = value.find(pair.address);
                if (at == std::string::npos) {
                    continue;
                }
                std::string replaced;
                replaced.reserve(value.size() + pair.fake.size());
                std::size_t from = 0;
                while (at != std::string::npos) {
                    replaced.append(value, from, at - from);
                    replaced += pair.fake;
                    from = at + pair.address.size();
                    at = value.find(pair.address, from);
                }
                replaced.append(value, from, std::string::npos);
                value = std::move(replaced);
                next = j + 1;
                changed = true;
                break;
            }
            if (!changed) {
                return value;
            }
        }
    }

private:
    struct Pair {
        std::vector<unsigned> slots;
        std::string address;
        std::string fake;
    };
    std::vector<Pair> m_pairs;
    std::unordered_set<std::string> m_known;
    // Pair numbers by the window slot they are filed under, ascending; and the pairs too short
    // for a window, which every value tries.
    std::vector<std::vector<std::uint32_t>> m_by_slot;
    std::vector<std::uint32_t> m_unfiled;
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

}  // namespace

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
                    std::string segment = text.substr(start, end - start);
                    if (!segment.empty() && !replacements.contains(segment)) {
                        std::string fake = generate_local_ipv4_address();
                        if (starts_with_host_and_port(segment)) {
                            fake += ':' + std::to_string(generate_random_port());
                        }
                        audit::note_replaced(segment, fake);
                        replacements.add(std::move(segment), std::move(fake));
                    }
                    start = end + 1;
                }
            });
        }
    }

    // Pass 2: every profile is rewritten with the map applied to its values.
    replacements.index();
    for_each_entry([&](Entry& entry) {
        json::Value root = rules::parse_json_cell(entry[SETTINGS_COLUMN], SETTINGS_COLUMN);
        for_each_parameter(root, parameter_name, [&](json::Value& value) {
            value = json::Value::string(replacements.apply(value.as_string()));
        });
        entry.set(SETTINGS_COLUMN, rules::json_cell(root));
        write_back(entry);
    });
}

}  // namespace sanitize
