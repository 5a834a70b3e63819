/*
 * Builds an insertion-ordered map from folder-id keys to job run names and turns it into one JSON
 * object. Keys and names pass through small encoders into byte strings with a leading kind letter,
 * which are then interned. The numbers that interning gives tie the stores together: entry i of
 * m_keys belongs to m_values[i], which points into m_names. transfers_key makes a key, set (or
 * place_of, name_number and set_at in turn) fills the map, merge joins two maps, and entries and
 * write_json decode on the way out.
 */
#include "packages/database/transfers_info.hpp"

#include <algorithm>
#include <cstring>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace sanitize {

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

// A digit's value, or -1 for any other byte (small letters included: keys are in capitals).
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Packing must lose nothing: "ABC" would leave half a byte, and "ab" would come back as "AB". Such
// keys, and the empty one, stay in the "T" form.
bool is_hex_pairs(std::string_view text) {
    return !text.empty() && text.size() % 2 == 0 &&
           std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// Keys and names are kept as bytes with a leading kind letter. Folder ids are hexadecimal
// digits, so a key of them (the usual key, of a million transfers) is kept two digits to a
// byte: "H", then the packed digits. Every key has one encoding, so equal keys stay equal.
std::string encoded_key(const TransfersKey& key) {
    std::string bytes;
    // A blob whose bytes spell hexadecimal digits still takes "B": packed, it would come back as
    // text and fall together with the text key of the same digits.
    if (!key.is_blob && is_hex_pairs(key.bytes)) {
        bytes.reserve(key.bytes.size() / 2 + 1);
        bytes += 'H';
        for (std::size_t i = 0; i < key.bytes.size(); i += 2) {
            // "3F" gives 3 << 4 | 15, the single byte 0x3F. The -1 of hex_value cannot occur here,
            // since is_hex_pairs has passed all the digits.
            bytes += static_cast<char>(hex_value(key.bytes[i]) << 4 | hex_value(key.bytes[i + 1]));
        }
        return bytes;
    }
    bytes.reserve(key.bytes.size() + 1);
    bytes += key.is_blob ? 'B' : 'T';
    bytes += key.bytes;
    return bytes;
}

// The text of a key kept as "H" or "T".
std::string key_text(std::string_view bytes) {
    if (bytes.front() != 'H') {
        return std::string(bytes.substr(1));
    }
    std::string text;
    text.reserve(2 * (bytes.size() - 1));
    for (const char packed : bytes.substr(1)) {
        // Plain char may be signed: 0xF3 would then be -13, and its shift would give a negative
        // index into HEX_DIGITS.
        const auto byte = static_cast<unsigned char>(packed);
        text += HEX_DIGITS[byte >> 4];
        text += HEX_DIGITS[byte & 0x0F];
    }
    return text;
}

// A "B" key takes the plain branch of key_text too, which just drops the letter, so the blob's
// bytes come back unchanged.
TransfersKey decoded_key(std::string_view bytes) {
    return TransfersKey{bytes.front() == 'B', key_text(bytes)};
}

// The cases follow the order of CellValue's alternatives and must change with it. The kind letter
// keeps the integer 1, the real 1.0 and the text "1" three different names.
std::string encoded_cell(const CellValue& value) {
    std::string bytes;
    switch (value.index()) {
        case 0:
            bytes = "N";
            break;
        case 1: {
            const std::int64_t number = std::get<std::int64_t>(value);
            bytes = "I";
            bytes.append(reinterpret_cast<const char*>(&number), sizeof number);
            break;
        }
        case 2: {
            const double number = std::get<double>(value);
            bytes = "R";
            bytes.append(reinterpret_cast<const char*>(&number), sizeof number);
            break;
        }
        case 3:
            bytes = "T";
            bytes += std::get<std::string>(value);
            break;
        default: {
            const auto& blob = std::get<Blob>(value).bytes;
            bytes = "B";
            bytes.append(blob.begin(), blob.end());
            break;
        }
    }
    return bytes;
}

CellValue decoded_cell(std::string_view bytes) {
    const std::string_view payload = bytes.substr(1);
    switch (bytes.front()) {
        case 'I': {
            std::int64_t number = 0;
            // Copied rather than read through a cast pointer: the payload starts one byte into the
            // string, so it need not be aligned for a number.
            std::memcpy(&number, payload.data(), sizeof number);
            return CellValue(number);
        }
        case 'R': {
            double number = 0;
            std::memcpy(&number, payload.data(), sizeof number);
            return CellValue(number);
        }
        case 'T':
            return CellValue(std::string(payload));
        case 'B':
            return CellValue(Blob{std::vector<unsigned char>(payload.begin(), payload.end())});
        default:
            return CellValue{};
    }
}

}  // namespace

std::size_t TransfersInfo::place_of(const TransfersKey& key) {
    const std::uint32_t place = m_keys.intern(encoded_key(key));
    // A new key gets the next free number, which equals the old length of m_values; pushing one 0
    // then keeps the two stores the same length.
    if (place == m_values.size()) {
        m_values.push_back(0);
    }
    return place;
}

std::uint32_t TransfersInfo::name_number(const CellValue& name) {
    // A null name is interned as "N" and gets a number like other names, unlike a key without a
    // name, though both read back as null.
    return m_names.intern(encoded_cell(name));
}

void TransfersInfo::set_at(std::size_t place, std::uint32_t name) {
    m_values[place] = name + 1;
}

void TransfersInfo::set(const TransfersKey& key, const CellValue& value) {
    // The two calls may run in either order: place_of touches m_keys and m_values, name_number
    // just m_names.
    set_at(place_of(key), name_number(value));
}

void TransfersInfo::merge(TransfersInfo&& other) {
    if (m_keys.empty()) {
        *this = std::move(other);
        return;
    }
    for (std::size_t i = 0; i < other.m_keys.size(); ++i) {
        const std::uint32_t place = m_keys.intern(other.m_keys[i]);
        if (place == m_values.size()) {
            m_values.push_back(0);
        }
        const std::uint32_t value = other.m_values[i];
        // Name numbers hold within one map, so they are translated through the name's bytes. A
        // stored 3 means name 2 of `other`; if that name is number 7 here, 8 is stored. A 0 is
        // carried over too and clears the name a present key had.
        m_values[place] = value == 0 ? 0 : m_names.intern(other.m_names[value - 1]) + 1;
    }
    other = TransfersInfo();
    // Millions of keys wait for the folder's other databases: the index that the merge built
    // and the slack of the buffers go until the next merge.
    shrink_to_fit();
}

void TransfersInfo::shrink_to_fit() {
    m_keys.shrink_to_fit();
    m_values.shrink_to_fit();
    m_names.shrink_to_fit();
}

std::vector<std::pair<TransfersKey, CellValue>> TransfersInfo::entries() const {
    std::vector<std::pair<TransfersKey, CellValue>> out;
    out.reserve(m_keys.size());
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        out.emplace_back(decoded_key(m_keys[i]),
                         m_values[i] == 0 ? CellValue{} : decoded_cell(m_names[m_values[i] - 1]));
    }
    return out;
}

void TransfersInfo::write_json(const std::function<void(std::string_view)>& write) const {
    constexpr std::size_t PIECE = std::size_t{64} * 1024;
    std::string out = "{";
    out.reserve(PIECE + 1024);
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        const std::string_view key = m_keys[i];
        if (key.front() == 'B') {
            // Keys are checked as they are reached, so earlier pieces may already have gone to
            // `write` when this throws; the caller must discard them.
            throw JsonEncodeError("a transfers info key taken from a blob folder id has no JSON form");
        }
        if (i > 0) {
            out += ", ";
        }
        json::dump_string(out, key_text(key));
        out += ": ";
        // A key without a name borrows the encoding of null, so substr and the switch below need
        // no case of their own for it.
        const std::string_view value = m_values[i] == 0 ? std::string_view("N") : m_names[m_values[i] - 1];
        const std::string_view payload = value.substr(1);
        switch (value.front()) {
            case 'I': {
                std::int64_t number = 0;
                std::memcpy(&number, payload.data(), sizeof number);
                out += std::to_string(number);
                break;
            }
            case 'R': {
                double number = 0;
                std::memcpy(&number, payload.data(), sizeof number);
                json::dump_real(out, number);
                break;
            }
            case 'T':
                json::dump_string(out, payload);
                break;
            case 'B':
                throw JsonEncodeError("a job run name stored as a blob has no JSON form");
            default:
                out += "null";
                break;
        }
        // Tested after a whole entry, so a piece does not end inside one and may run past 64
        // kilobytes by the length of the last entry.
        if (out.size() >= PIECE) {
            write(out);
            out.clear();
        }
    }
    out += '}';
    write(out);
}

std::string TransfersInfo::to_json() const {
    std::string text;
    write_json([&text](std::string_view piece) { text += piece; });
    return text;
}

TransfersKey transfers_key(const CellValue& folder_id) {
    if (const auto* text = std::get_if<std::string>(&folder_id)) {
        // The cut comes before the upper-casing, so the limit counts characters of the id as
        // stored.
        return TransfersKey{false, utf8::to_upper(utf8::prefix_chars(*text, 40))};
    }
    if (const auto* blob = std::get_if<Blob>(&folder_id)) {
        // A blob is cut at 40 bytes, not characters, and only ASCII letters change below ('a', 97,
        // becomes 65, 'A'), as its bytes have no known encoding.
        std::string bytes(blob->bytes.begin(), blob->bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                         40, blob->bytes.size())));
        for (char& c : bytes) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 32);
            }
        }
        return TransfersKey{true, std::move(bytes)};
    }
    throw TypeError(std::string("a folder id must be text, not ") + cell_kind(folder_id));
}

}  // namespace sanitize
