// profiles: the addresses in the known hosts, the custom tracker and the server origin of each
// profile's settings become local addresses, one fake per address text across all profiles.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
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

// A number for each fake, in the order drawn: a local address, of which there are few, kept
// once and named by its number, and maybe a port; four bytes a fake. The store of fakes may
// keep the number of a fake rather than the fake, and reads it here.
class DrawnFakes final : public ReplacedValues::NumberedFakes {
public:
    // The number of a new fake (from 1): `host`, then ":" and the port if there is one.
    std::uint32_t add(std::string_view host, std::optional<std::uint16_t> port) {
        m_fakes.push_back(host_number(host) << HOST_SHIFT | (port ? PORT_BIT | *port : 0U));
        return static_cast<std::uint32_t>(m_fakes.size());
    }
    std::size_t size() const { return m_fakes.size(); }
    std::optional<std::string> fake(std::uint64_t number) const override {
        if (number == 0 || number > m_fakes.size()) {
            return std::nullopt;
        }
        std::string text;
        append(text, static_cast<std::uint32_t>(number));
        return text;
    }
    void append(std::string& out, std::uint32_t number) const {
        const std::uint32_t fake = m_fakes[number - 1];
        out += m_hosts[fake >> HOST_SHIFT];
        if ((fake & PORT_BIT) != 0) {
            out += ':';
            out += std::to_string(fake & PORT_MASK);
        }
    }

private:
    static constexpr unsigned HOST_SHIFT = 17;
    static constexpr std::uint32_t PORT_BIT = std::uint32_t{1} << 16;
    static constexpr std::uint32_t PORT_MASK = PORT_BIT - 1;
    static constexpr std::size_t MAX_HOSTS = std::size_t{1} << (32 - HOST_SHIFT);

    std::uint32_t host_number(std::string_view host) {
        const auto known = m_host_numbers.find(host);
        if (known != m_host_numbers.end()) {
            return known->second;
        }
        if (m_hosts.size() == MAX_HOSTS) {
            throw ValueError("more than " + std::to_string(MAX_HOSTS) + " local addresses drawn for profiles");
        }
        m_hosts.emplace_back(host);
        const auto number = static_cast<std::uint32_t>(m_hosts.size() - 1);
        m_host_numbers.emplace(m_hosts.back(), number);
        return number;
    }

    std::vector<std::uint32_t> m_fakes;
    // A deque, so that the views into its texts stay.
    std::deque<std::string> m_hosts;
    std::unordered_map<std::string_view, std::uint32_t> m_host_numbers;
};

// One fake per address text, drawn at its first occurrence: the number of its fake by
// address. Each item of a list is replaced as a whole: a longer address is never cut by a
// shorter one that it happens to contain.
//
// A profile may list millions of addresses, so an address is kept as 96 bits of a keyed hash,
// not as text: two addresses share a fake only if they share those bits, which a list of a
// hundred million addresses does by chance about once in ten billion runs, and which nobody
// can arrange, the key being drawn anew for every map. That makes twelve bytes an address,
// and four for its slot in the index: the addresses are numbered in the order they are
// added, from 1, as the fakes are drawn, so that the number is where the hash lies.
class AddressNumbers {
public:
    AddressNumbers() { randombytes_buf(m_key.data(), m_key.size()); }

    // The number given to the address; 0 for one never given a number.
    std::uint32_t find(std::string_view address) const {
        if (m_index.empty()) {
            return 0;
        }
        const Hash hash = hash_of(address);
        const std::size_t mask = m_index.size() - 1;
        for (std::size_t i = hash.low & mask;; i = (i + 1) & mask) {
            if (m_index[i] == 0) {
                return 0;
            }
            const Stored& stored = stored_at(m_index[i]);
            if (stored.low() == hash.low && stored.hash_high == static_cast<std::uint32_t>(hash.high)) {
                return m_index[i];
            }
        }
    }
    // Gives the address the next number, which is returned.
    std::uint32_t add(std::string_view address) {
        if ((m_count + 1) * 10 > m_index.size() * 7) {
            grow();
        }
        const Hash hash = hash_of(address);
        if (m_count % CHUNK == 0) {
            m_chunks.push_back(std::make_unique<Stored[]>(CHUNK));
        }
        m_chunks.back()[m_count % CHUNK] =
            Stored{static_cast<std::uint32_t>(hash.high), static_cast<std::uint32_t>(hash.low),
                   static_cast<std::uint32_t>(hash.low >> 32)};
        ++m_count;
        place(hash.low, static_cast<std::uint32_t>(m_count));
        return static_cast<std::uint32_t>(m_count);
    }

private:
    struct Hash {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
    };
    // Three 32-bit words; a slot of the index names one by its place, from 1, which is the
    // address's number.
    struct Stored {
        std::uint32_t hash_high = 0;
        std::uint32_t low_half = 0;
        std::uint32_t high_half = 0;

        std::uint64_t low() const { return std::uint64_t{high_half} << 32 | low_half; }
    };
    static constexpr std::size_t CHUNK = std::size_t{1} << 16;

    Hash hash_of(std::string_view address) const {
        std::array<unsigned char, crypto_shorthash_siphashx24_BYTES> bytes{};
        crypto_shorthash_siphashx24(bytes.data(), reinterpret_cast<const unsigned char*>(address.data()),
                                    address.size(), m_key.data());
        Hash hash;
        std::memcpy(&hash.low, bytes.data(), sizeof hash.low);
        std::memcpy(&hash.high, bytes.data() + sizeof hash.low, sizeof hash.high);
        return hash;
    }
    const Stored& stored_at(std::uint32_t place) const { return m_chunks[(place - 1) / CHUNK][(place - 1) % CHUNK]; }
    void place(std::uint64_t hash_low, std::uint32_t place) {
        const std::size_t mask = m_index.size() - 1;
        std::size_t i = hash_low & mask;
        while (m_index[i] != 0) {
            i = (i + 1) & mask;
        }
        m_index[i] = place;
    }
    void grow() {
        constexpr std::size_t FIRST_SLOTS = 1024;
        // The index is made again from the slots: the old one goes first, so that the two are
        // never held at once.
        const std::size_t size = m_index.empty() ? FIRST_SLOTS : m_index.size() * 2;
        m_index = std::vector<std::uint32_t>();
        m_index.resize(size, 0);
        for (std::size_t n = 1; n <= m_count; ++n) {
            place(stored_at(static_cast<std::uint32_t>(n)).low(), static_cast<std::uint32_t>(n));
        }
    }

    std::array<unsigned char, crypto_shorthash_siphashx24_KEYBYTES> m_key{};
    std::vector<std::unique_ptr<Stored[]>> m_chunks;
    std::size_t m_count = 0;
    std::vector<std::uint32_t> m_index;
};

// The fake of every item of every list, in the order the items come, from the first reading
// of the rows to the second, which finds the same items in the same order: the number of the
// item's fake, EMPTY for an empty item, and END after the last item of a list. The second
// reading needs neither the addresses nor, once it has checked them, the lists themselves.
class ItemFakes {
public:
    static constexpr std::uint32_t EMPTY = 0;
    static constexpr std::uint32_t END = ~std::uint32_t{0};

    void push_back(std::uint32_t number) {
        if (m_count % CHUNK == 0) {
            m_chunks.push_back(std::make_unique<std::uint32_t[]>(CHUNK));
        }
        m_chunks.back()[m_count % CHUNK] = number;
        ++m_count;
    }
    // In the second reading: where the next list begins.
    std::size_t position() const { return m_read; }
    // Moves past the next list, which must have the items of `list`.
    void pass(std::string_view list) {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = list.find(';', start);
            const bool last = end == std::string_view::npos;
            if (last) {
                end = list.size();
            }
            const std::uint32_t number = next();
            if (number == END || (number == EMPTY) != (end == start)) {
                throw changed();
            }
            if (last) {
                break;
            }
            start = end + 1;
        }
        if (next() != END) {
            throw changed();
        }
    }
    bool all_read() const { return m_read == m_count; }
    // The quoted JSON form of the list that begins at `position`, every item its fake.
    void append_list(std::string& out, std::size_t position, const DrawnFakes& fakes) const {
        out += '"';
        std::string fake;
        for (std::size_t i = position;; ++i) {
            const std::uint32_t number = at(i);
            if (number == END) {
                break;
            }
            if (i > position) {
                json::append_escaped(out, ";");
            }
            if (number != EMPTY) {
                fake.clear();
                fakes.append(fake, number);
                json::append_escaped(out, fake);
            }
        }
        out += '"';
    }

private:
    static constexpr std::size_t CHUNK = std::size_t{1} << 16;
    static DatabaseError changed() { return DatabaseError("the profiles changed between two readings of their rows"); }
    std::uint32_t at(std::size_t i) const { return m_chunks[i / CHUNK][i % CHUNK]; }
    std::uint32_t next() {
        if (m_read == m_count) {
            throw changed();
        }
        return at(m_read++);
    }

    std::vector<std::unique_ptr<std::uint32_t[]>> m_chunks;
    std::size_t m_count = 0;
    std::size_t m_read = 0;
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

// A text's BLAKE2b digest: two texts of one digest are the same text.
using TextDigest = std::array<unsigned char, crypto_generichash_BYTES>;
TextDigest digest_of(std::string_view text) {
    TextDigest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    return digest;
}

// The settings of a row whose text is not needed again (a row read but not written back, or
// one whose text is written anew): it is read where it lies rather than from a copy, so a
// list of a hundred megabytes is held once.
json::Value settings_spending(Entry& entry) {
    const CellValue& cell = entry[SETTINGS_COLUMN];
    if (const auto* text = std::get_if<std::string>(&cell)) {
        // The entry is the caller's own, and nothing writes it back.
        return json::parse_spending(const_cast<std::string&>(*text));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    return rules::parse_json_cell(cell, SETTINGS_COLUMN);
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
    // A profile's settings may list millions of addresses in one cell.
    std::vector<std::string_view> large_columns() const override { return {SETTINGS_COLUMN}; }
};

void ProfilesTable::sanitize() {
    trace("sanitizing...");
    _sanitize_addresses(constants::Parameters::KNOWN_HOSTS);
    _sanitize_addresses(constants::Parameters::CUSTOM_TRACKER);
    _sanitize_addresses(constants::Parameters::SERVER_ORIGIN);
}

void ProfilesTable::_sanitize_addresses(std::string_view parameter_name) {
    // Pass 1: one fake per address text, across all profiles, drawn at its first occurrence.
    // The rows are read as pass 2 reads them, so that both find the same items in the same
    // order.
    // Shared with the store of fakes, which may read them after the rule is done.
    const auto drawn = std::make_shared<DrawnFakes>();
    DrawnFakes& fakes = *drawn;
    ItemFakes items;
    {
        AddressNumbers numbers;
        for_each_entry([&](Entry& entry) {
            json::Value root = settings_spending(entry);
            for_each_parameter(root, parameter_name, [&](json::Value& value) {
                const std::string& text = value.as_string();
                std::size_t start = 0;
                while (start <= text.size()) {
                    std::size_t end = text.find(';', start);
                    if (end == std::string::npos) {
                        end = text.size();
                    }
                    const std::string_view segment = std::string_view(text).substr(start, end - start);
                    if (segment.empty()) {
                        items.push_back(ItemFakes::EMPTY);
                    } else {
                        std::uint32_t number = numbers.find(segment);
                        if (number == 0) {
                            const std::string host = generate_local_ipv4_address();
                            std::optional<std::uint16_t> port;
                            if (starts_with_host_and_port(segment)) {
                                port = static_cast<std::uint16_t>(generate_random_port());
                            }
                            number = fakes.add(host, port);
                            replaced().note_replaced_numbered(drawn, number, segment,
                                                              port ? host + ':' + std::to_string(*port) : host);
                            if (numbers.add(segment) != number) {
                                throw ValueError("the profiles' addresses and their fakes are numbered apart");
                            }
                        }
                        items.push_back(number);
                    }
                    start = end + 1;
                }
                items.push_back(ItemFakes::END);
            });
        });
    }

    // Pass 2: every profile is rewritten with the fake of each item.
    for_each_entry([&](Entry& entry) {
        std::string settings;
        // A text is read where it lies, as in the first reading, and only its digest is kept:
        // the rewritten text that is the same as the read one leaves the row as it was read.
        const auto* read_text = std::get_if<std::string>(&entry[SETTINGS_COLUMN]);
        std::optional<TextDigest> read_digest;
        if (read_text != nullptr) {
            read_digest = digest_of(*read_text);
        }
        {
            const CellValue& cell = entry[SETTINGS_COLUMN];
            const std::size_t read_size = rules::bytes_of(cell).size();
            json::Value root =
                read_text != nullptr ? settings_spending(entry) : rules::parse_json_cell(cell, SETTINGS_COLUMN);
            // Each list's items are checked against the first reading's, and the list is
            // dropped before the text is written: its new form is written from the fakes.
            std::unordered_map<const json::Value*, std::size_t> lists;
            for_each_parameter(root, parameter_name, [&](json::Value& value) {
                lists.emplace(&value, items.position());
                items.pass(value.as_string());
                value.set_string(std::string());
            });
            // Room for about all of it at once: fakes are mostly shorter than their addresses.
            settings.reserve(read_size);
            json::dump_to(settings, root, [&](std::string& out, const json::Value& value) {
                const auto list = lists.find(&value);
                if (list == lists.end()) {
                    return false;
                }
                items.append_list(out, list->second, fakes);
                return true;
            });
        }
        // The tree is gone before the row is written, which copies the text once more.
        if (read_digest && *read_digest == digest_of(settings)) {
            // The text read, byte for byte: the cell holds it again, and nothing changed.
            const_cast<std::string&>(*read_text) =
                std::move(settings);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        } else {
            entry.set(SETTINGS_COLUMN, std::move(settings));
        }
        write_back(entry);
    });
    if (!items.all_read()) {
        throw DatabaseError("the profiles changed between two readings of their rows");
    }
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
