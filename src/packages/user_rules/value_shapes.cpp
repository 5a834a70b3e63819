#include "packages/user_rules/value_shapes.hpp"

#include <algorithm>
#include <bitset>
#include <optional>
#include <utility>

#include "packages/audit/detectors.hpp"
#include "packages/database/email_address.hpp"
#include "support/errors.hpp"
#include "support/escape.hpp"
#include "support/json_pointer.hpp"
#include "support/utf8.hpp"

namespace sanitize::user_rules {

namespace {

// A token is at least this long: shorter random-looking texts are codes and names as often.
constexpr std::size_t MIN_TOKEN_LENGTH = 20;
// Random texts of that length use this many different characters, nearly always.
constexpr std::size_t MIN_TOKEN_CHARACTERS = 8;
// Base64 changes between small letters, capitals and digits at about two characters in three;
// names written in camel case ("SyncFolder2024Backup") at one in three.
constexpr std::size_t MIN_CLASS_CHANGES_IN_TEN = 4;
// Random base64 rarely holds this many small letters in a row; words do.
constexpr std::size_t MAX_SMALL_LETTER_RUN = 7;
// A member name longer than this is taken for data, not for a name.
constexpr std::size_t MAX_MEMBER_NAME = 64;
constexpr std::int64_t MAX_PORT = 65535;
// The longest label of a host name, and the longest name.
constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MAX_HOST = 253;

// The kinds of ASCII characters that the shapes are told apart by.
enum CharacterKind : std::uint16_t {
    SMALL = 1 << 0,
    CAPITAL = 1 << 1,
    DIGIT = 1 << 2,
    HEX_LETTER = 1 << 3,  // a-f, A-F
    SPACE = 1 << 4,
    BASE32_DIGIT = 1 << 5,  // 2-7
    DASH = 1 << 6,
    DOT = 1 << 7,
    PLUS = 1 << 8,
    SLASH = 1 << 9,
    UNDERSCORE = 1 << 10,
    LETTER = SMALL | CAPITAL,
    HEX = DIGIT | HEX_LETTER,
};

constexpr std::array<std::uint16_t, 256> CHARACTER_KINDS = [] {
    std::array<std::uint16_t, 256> kinds{};
    for (char c = 'a'; c <= 'z'; ++c) {
        kinds[static_cast<unsigned char>(c)] = SMALL | (c <= 'f' ? HEX_LETTER : 0);
        kinds[static_cast<unsigned char>(c - 'a' + 'A')] = CAPITAL | (c <= 'f' ? HEX_LETTER : 0);
    }
    for (char c = '0'; c <= '9'; ++c) {
        kinds[static_cast<unsigned char>(c)] = DIGIT | (c >= '2' && c <= '7' ? BASE32_DIGIT : 0);
    }
    for (char c : {' ', '\t', '\r', '\n', '\f', '\v'}) {
        kinds[static_cast<unsigned char>(c)] = SPACE;
    }
    kinds['-'] = DASH;
    kinds['.'] = DOT;
    kinds['+'] = PLUS;
    kinds['/'] = SLASH;
    kinds['_'] = UNDERSCORE;
    return kinds;
}();

bool is(char c, unsigned kinds) {
    return (CHARACTER_KINDS[static_cast<unsigned char>(c)] & kinds) != 0;
}
bool all_are(std::string_view text, unsigned kinds) {
    return std::all_of(text.begin(), text.end(), [kinds](char c) { return is(c, kinds); });
}
bool any_is(std::string_view text, unsigned kinds) {
    return std::any_of(text.begin(), text.end(), [kinds](char c) { return is(c, kinds); });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is(text.front(), SPACE)) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is(text.back(), SPACE)) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether the text holds white space or control characters: none of the one-word shapes does.
bool has_space_or_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }) ||
           has_control_characters(text);
}

// An optional "-" and up to 18 digits: an integer, written as text.
bool is_decimal(std::string_view text, std::int64_t& value) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 18 || !all_are(digits, DIGIT)) {
        return false;
    }
    value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    value = negative ? -value : value;
    return true;
}

bool is_port_number(std::int64_t value) {
    return value >= 1 && value <= MAX_PORT;
}

// "1.2.3.4": four decimal parts of at most 255, without leading zeros.
bool is_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        std::int64_t value = 0;
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') || !is_decimal(part, value) ||
            part.front() == '-' || value > 255) {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

// RFC 4291's text forms: eight groups of up to four hex digits, one run of them written "::",
// the last two as an IPv4 address.
bool is_ipv6(std::string_view text) {
    if (text.size() < 2 || text.find(':') == std::string_view::npos) {
        return false;
    }
    const std::size_t gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    std::size_t groups = 0;
    auto count_groups = [&](std::string_view part, bool last) {
        if (part.empty()) {
            return true;
        }
        std::size_t start = 0;
        while (start <= part.size()) {
            const std::size_t end = std::min(part.find(':', start), part.size());
            const std::string_view group = part.substr(start, end - start);
            if (last && end == part.size() && group.find('.') != std::string_view::npos) {
                if (!is_ipv4(group)) {
                    return false;
                }
                groups += 2;
            } else if (group.empty() || group.size() > 4 || !all_are(group, HEX)) {
                return false;
            } else {
                ++groups;
            }
            start = end + 1;
        }
        return true;
    };
    if (gap == std::string_view::npos) {
        return count_groups(text, true) && groups == 8;
    }
    return count_groups(text.substr(0, gap), false) && count_groups(text.substr(gap + 2), true) && groups < 8;
}

// Labels of letters, digits and "-" joined by dots, ending in a top-level name that addresses
// have ("files.acme-corp.com", "nas.local"), or "localhost".
bool is_host_name(std::string_view text) {
    if (text.size() > MAX_HOST) {
        return false;
    }
    if (utf8::ascii_lower(text) == "localhost") {
        return true;
    }
    std::size_t labels = 0;
    std::string_view last;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.size() > MAX_LABEL || label.front() == '-' || label.back() == '-' ||
            !all_are(label, LETTER | DIGIT | DASH)) {
            return false;
        }
        ++labels;
        last = label;
        start = end + 1;
    }
    return labels >= 2 && last.size() >= 2 && all_are(last, LETTER) && audit::has_address_ending(text);
}

bool is_port_text(std::string_view text) {
    std::int64_t value = 0;
    return !text.empty() && text.front() != '0' && text.front() != '-' && is_decimal(text, value) &&
           is_port_number(value);
}

// A host as an IP address or a name, with an optional ":port"; an IPv6 address with a port
// in brackets ("[2001:db8::7]:443").
bool is_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || !is_ipv6(text.substr(1, close - 1))) {
            return false;
        }
        const std::string_view rest = text.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && is_port_text(rest.substr(1)));
    }
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        const std::string_view host = text.substr(0, colon);
        return is_port_text(text.substr(colon + 1)) && (is_ipv4(host) || is_host_name(host));
    }
    return is_ipv4(text) || is_ipv6(text) || is_host_name(text);
}

// Addresses separated by ";", empty places allowed: what the address_list kind rewrites.
bool is_address_list(std::string_view text) {
    if (text.find(';') == std::string_view::npos) {
        return false;
    }
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        if (!item.empty()) {
            if (!is_address(item)) {
                return false;
            }
            any = true;
        }
        start = end + 1;
    }
    return any;
}

bool is_url(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator < 2 || separator + 3 >= text.size() ||
        !is(text.front(), LETTER)) {
        return false;
    }
    return all_are(text.substr(0, separator), LETTER | DIGIT | PLUS | DOT | DASH);
}

// The rules' own pattern with a domain that addresses have ("logo@2x.png" has none), or the
// audit's broader form ("name+tag@company.consulting") when it takes the whole text.
bool is_email(std::string_view text) {
    try {
        if (matches_email(text) && audit::has_address_ending(text.substr(text.rfind('@') + 1))) {
            return true;
        }
    } catch (const ValueError&) {
        // The rules' matcher could not decide; the audit's pattern still may.
    }
    bool whole = false;
    audit::detect(text, [&](audit::Finding kind, std::size_t at, std::size_t length) {
        whole = whole || (kind == audit::Finding::Email && at == 0 && length == text.size());
    });
    return whole;
}

std::size_t distinct_characters(std::string_view text) {
    std::bitset<256> seen;
    for (char c : text) {
        seen.set(static_cast<unsigned char>(c));
    }
    return seen.count();
}

// Hexadecimal, base32 in one letter case, or base64 (either alphabet, "=" padding), of at least
// MIN_TOKEN_LENGTH characters with letters and digits, and random-looking: many different
// characters and, for base64, the frequent changes between kinds of characters of random text
// and no word in small letters.
bool is_token(std::string_view text) {
    std::string_view body = text;
    while (!body.empty() && body.back() == '=') {
        body.remove_suffix(1);
    }
    if (body.size() < MIN_TOKEN_LENGTH || text.size() - body.size() > 6 || !any_is(body, DIGIT) ||
        !any_is(body, LETTER) || distinct_characters(body) < MIN_TOKEN_CHARACTERS) {
        return false;
    }
    if (all_are(body, HEX)) {
        return true;
    }
    if (all_are(body, CAPITAL | BASE32_DIGIT) || all_are(body, SMALL | BASE32_DIGIT)) {
        return true;
    }
    if (!all_are(body, LETTER | DIGIT | PLUS | SLASH | DASH | UNDERSCORE) || !any_is(body, SMALL) ||
        !any_is(body, CAPITAL)) {
        return false;
    }
    auto kind = [](char c) { return CHARACTER_KINDS[static_cast<unsigned char>(c)] & (SMALL | CAPITAL | DIGIT); };
    std::size_t changes = 0;
    std::size_t small_run = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        small_run = is(body[i], SMALL) ? small_run + 1 : 0;
        if (small_run > MAX_SMALL_LETTER_RUN) {
            return false;
        }
        if (i > 0 && kind(body[i]) != kind(body[i - 1])) {
            ++changes;
        }
    }
    return changes * 10 >= (body.size() - 1) * MIN_CLASS_CHANGES_IN_TEN;
}

bool is_private_key(std::string_view text) {
    bool at_start = false;
    audit::detect(text, [&](audit::Finding kind, std::size_t at, std::size_t /*length*/) {
        at_start = at_start || (kind == audit::Finding::PrivateKey && at == 0);
    });
    return at_start;
}

bool is_certificate(std::string_view text) {
    return text.starts_with("-----BEGIN CERTIFICATE-----") &&
           text.find("-----END CERTIFICATE-----") != std::string_view::npos;
}

bool has_findings(std::string_view text) {
    bool found = false;
    const auto note = [&](audit::Finding /*kind*/, std::size_t /*at*/, std::size_t /*length*/) { found = true; };
    if (audit::may_hold_detectable(text)) {
        audit::detect(text, note);
    }
    if (!found && text.find('"') != std::string_view::npos) {
        audit::detect_secret_members(text, note);
    }
    return found;
}

// ---------------------------------------------------------------- names

// The words of a name in small letters: "listenPort" and "listen_port" are "listen", "port";
// "APIKey" is "api", "key".
std::vector<std::string> words_of(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!is(c, LETTER | DIGIT)) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
            continue;
        }
        const bool starts_word = is(c, CAPITAL) && i > 0 &&
                                 (is(name[i - 1], SMALL | DIGIT) ||
                                  (is(name[i - 1], CAPITAL) && i + 1 < name.size() && is(name[i + 1], SMALL)));
        if (starts_word && !word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
        word += is(c, CAPITAL) ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> wanted) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
        return std::find(wanted.begin(), wanted.end(), word) != wanted.end();
    });
}

// The audit's names of secrets, and names that end in a word for one ("license_key").
bool names_a_secret(std::string_view name) {
    if (audit::names_a_secret(name)) {
        return true;
    }
    const std::vector<std::string> words = words_of(name);
    return !words.empty() && has_word({words.back()}, {"key", "keys", "credential", "credentials", "secret", "secrets",
                                                       "token", "tokens", "password", "passwords"});
}

bool names_an_identifier(std::string_view name) {
    return has_word(words_of(name), {"id", "ids", "uuid", "guid"});
}

bool names_a_port(std::string_view name) {
    return has_word(words_of(name), {"port", "ports"});
}

// ---------------------------------------------------------------- kinds from shapes

struct ShapeKind {
    Shape shape;
    Kind kind;
    // What the values are, after their count ("12 look like URLs").
    std::string_view phrase;
};

// The shapes that a kind of their own replaces, most telling first.
constexpr ShapeKind SHAPE_KINDS[] = {
    {Shape::PrivateKey, Kind::PrivateKey, "look like PEM private keys"},
    {Shape::Certificate, Kind::Certificate, "look like PEM certificates"},
    {Shape::Email, Kind::Email, "look like e-mail addresses"},
    {Shape::Url, Kind::Url, "look like URLs"},
    {Shape::AddressList, Kind::AddressList, "look like lists of addresses separated by ';'"},
    {Shape::Address, Kind::Address, "look like IP addresses or host names"},
    {Shape::Token, Kind::Token, "look like random tokens"},
};

const ShapeKind* shape_kind(Shape shape) {
    for (const ShapeKind& entry : SHAPE_KINDS) {
        if (entry.shape == shape) {
            return &entry;
        }
    }
    return nullptr;
}

// The shape of nine values in ten or more, leaving out empty texts.
std::optional<Shape> dominant(const ShapeCounts& counts) {
    static constexpr std::array<Shape, SHAPE_COUNT> SHAPES{
        Shape::Empty,       Shape::Number, Shape::Binary,      Shape::Plain,      Shape::Email, Shape::Address,
        Shape::AddressList, Shape::Url,    Shape::Certificate, Shape::PrivateKey, Shape::Token, Shape::Json};
    for (const Shape shape : SHAPES) {
        if (shape != Shape::Empty && mostly(counts.of(shape), counts.considered())) {
            return shape;
        }
    }
    return std::nullopt;
}

// "12 look like URLs", "1 looks like URLs": the verb agrees with the count.
std::string counted(std::uint64_t count, std::string_view phrase) {
    std::string verb;
    if (count == 1) {
        for (const auto& [plural, singular] : {std::pair{"look ", "looks "}, {"hold ", "holds "}, {"are ", "is "}}) {
            if (phrase.starts_with(plural)) {
                phrase.remove_prefix(std::string_view(plural).size());
                verb = singular;
            }
        }
    }
    return count_text(count) + " " + verb + std::string(phrase);
}

// The shapes a column of no one shape holds, as "3 look like e-mail addresses, 2 like URLs".
std::string mixed_shapes(const ShapeCounts& counts) {
    std::string text;
    for (const ShapeKind& entry : SHAPE_KINDS) {
        if (const std::uint64_t count = counts.of(entry.shape); count > 0) {
            std::string_view phrase = entry.phrase;
            if (!text.empty()) {
                // "12 look like URLs, 3 like e-mail addresses"
                phrase.remove_prefix(std::string_view("look ").size());
                text += ", ";
            }
            text += counted(count, phrase);
        }
    }
    return text;
}

std::string last_name(const std::vector<std::string>& tokens) {
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        if (*it != "*") {
            return *it;
        }
    }
    return {};
}

// Whether a member's path may be written in the draft: member names that look like names, not
// like data (a host, an address, a number, a long text) that the value's writer chose.
bool nameable(const std::vector<std::string>& tokens) {
    return std::all_of(tokens.begin(), tokens.end(), [](const std::string& token) {
        if (token == "*") {
            return true;
        }
        std::int64_t number = 0;
        return !token.empty() && token.size() <= MAX_MEMBER_NAME && !has_control_characters(token) &&
               !is_decimal(token, number) && shape_of(token) == Shape::Plain;
    });
}

// The kind for one JSON member, when it is to be replaced.
bool suggest_member(const MemberCounts& member, MemberSuggestion& suggestion) {
    const ShapeCounts& counts = member.counts;
    if (counts.considered() == 0) {
        return false;
    }
    suggestion.pointer = json_pointer::format(member.tokens);
    suggestion.values = counts.values;
    const std::string name = last_name(member.tokens);
    const std::optional<Shape> shape = dominant(counts);
    if (shape) {
        const ShapeKind* entry = shape_kind(*shape);
        if (entry != nullptr && !(*shape == Shape::Token && names_an_identifier(name) && !member.secret_name)) {
            suggestion.kind = entry->kind;
            suggestion.reason = counted(counts.of(*shape), entry->phrase);
            return true;
        }
        if (*shape == Shape::Number && names_a_port(name) && mostly(counts.ports, counts.considered())) {
            suggestion.kind = Kind::Port;
            suggestion.reason = "numbers from 1 to 65535, and the name says a port";
            return true;
        }
    }
    if (member.secret_name) {
        suggestion.kind = Kind::Text;
        suggestion.reason =
            audit::names_a_secret(name) ? "the name says a secret" : "the name of a member it lies in says a secret";
        return true;
    }
    return false;
}

Suggestion suggest_json(const ColumnValues& values) {
    const ShapeCounts& counts = values.counts();
    Suggestion suggestion;
    std::size_t left_out = 0;
    for (const MemberCounts& member : values.members()) {
        MemberSuggestion named;
        if (!suggest_member(member, named)) {
            continue;
        }
        if (!nameable(member.tokens)) {
            ++left_out;
            continue;
        }
        suggestion.members.push_back(std::move(named));
    }
    const std::uint64_t not_json = counts.considered() - counts.of(Shape::Json);
    if (suggestion.members.empty() && left_out == 0) {
        suggestion.reason = "JSON; no member's name says a secret, and none holds values of a shape to replace";
        if (values.members_cut()) {
            suggestion.reason += " (only the first " + count_text(ColumnValues::MAX_MEMBERS) + " members looked at)";
        }
        return suggestion;
    }
    suggestion.kind = Kind::Text;
    if (not_json > 0) {
        // A json: rule stops the run at a value that is not JSON.
        suggestion.members.clear();
        suggestion.reason = "JSON with members to replace, but " + counted(not_json, "are not JSON") +
                            ", where a json: rule would stop the run";
        return suggestion;
    }
    if (suggestion.members.empty()) {
        suggestion.reason = "JSON whose members to replace have names that look like data, which the draft leaves out";
        return suggestion;
    }
    suggestion.reason = "JSON; " + count_text(suggestion.members.size()) +
                        (suggestion.members.size() == 1 ? " member" : " members") + " to replace";
    if (left_out > 0) {
        suggestion.reason += "; " + count_text(left_out) + " more under names that look like data are left out";
    }
    if (values.members_cut()) {
        suggestion.reason += "; only the first " + count_text(ColumnValues::MAX_MEMBERS) + " members looked at";
    }
    return suggestion;
}

}  // namespace

Shape shape_of(std::string_view text, json::Value* document) {
    if (text.empty()) {
        return Shape::Empty;
    }
    if (!utf8::is_valid(text)) {
        return Shape::Binary;
    }
    const std::string_view inner = trimmed(text);
    if (inner.starts_with("-----BEGIN ")) {
        if (is_private_key(inner)) {
            return Shape::PrivateKey;
        }
        if (is_certificate(inner)) {
            return Shape::Certificate;
        }
    }
    if (!inner.empty() && (inner.front() == '{' || inner.front() == '[')) {
        try {
            json::Value parsed = json::parse(text);
            if (parsed.is_object() || parsed.is_array()) {
                if (document != nullptr) {
                    *document = std::move(parsed);
                }
                return Shape::Json;
            }
        } catch (const Error&) {
            // Not JSON: any other shape it has.
        }
    }
    if (has_space_or_control(text)) {
        return Shape::Plain;
    }
    std::int64_t number = 0;
    if (is_decimal(text, number)) {
        return Shape::Number;
    }
    if (is_url(text)) {
        return Shape::Url;
    }
    if (text.find('@') != std::string_view::npos && is_email(text)) {
        return Shape::Email;
    }
    if (is_address_list(text)) {
        return Shape::AddressList;
    }
    if (is_address(text)) {
        return Shape::Address;
    }
    if (is_token(text)) {
        return Shape::Token;
    }
    return Shape::Plain;
}

void ColumnValues::add_integer(std::int64_t value) {
    ++m_counts.values;
    ++m_counts.shapes[static_cast<std::size_t>(Shape::Number)];
    if (is_port_number(value)) {
        ++m_counts.ports;
    }
}

void ColumnValues::add_real() {
    ++m_counts.values;
    ++m_counts.shapes[static_cast<std::size_t>(Shape::Number)];
}

void ColumnValues::add_bytes(std::string_view bytes) {
    ++m_counts.values;
    json::Value document;
    const Shape shape = shape_of(bytes, &document);
    ++m_counts.shapes[static_cast<std::size_t>(shape)];
    std::int64_t number = 0;
    if (shape == Shape::Number && is_decimal(bytes, number) && is_port_number(number)) {
        ++m_counts.ports;
    }
    if (shape == Shape::Json) {
        std::vector<std::string> path;
        add_document(document, path, false);
    }
    if ((shape == Shape::Plain || shape == Shape::Json) && has_findings(bytes)) {
        ++m_counts.with_findings;
    }
}

MemberCounts* ColumnValues::member(const std::vector<std::string>& path, bool secret) {
    std::string key = json_pointer::format(path);
    if (auto found = m_member_index.find(key); found != m_member_index.end()) {
        MemberCounts& known = m_members[found->second];
        known.secret_name = known.secret_name || secret;
        return &known;
    }
    if (m_members.size() >= MAX_MEMBERS) {
        m_members_cut = true;
        return nullptr;
    }
    m_member_index.emplace(std::move(key), m_members.size());
    m_members.push_back(MemberCounts{path, secret, {}});
    return &m_members.back();
}

void ColumnValues::add_document(const json::Value& value, std::vector<std::string>& path, bool secret) {
    if (value.is_object()) {
        for (const auto& [name, child] : value.as_object()) {
            path.push_back(name);
            add_document(child, path, secret || audit::names_a_secret(name));
            path.pop_back();
        }
        return;
    }
    if (value.is_array()) {
        path.push_back("*");
        for (const json::Value& element : value.as_array()) {
            add_document(element, path, secret);
        }
        path.pop_back();
        return;
    }
    if (path.empty() || !(value.is_string() || value.is_number())) {
        return;
    }
    MemberCounts* counts = member(path, secret);
    if (counts == nullptr) {
        return;
    }
    ShapeCounts& shapes = counts->counts;
    ++shapes.values;
    if (value.is_number()) {
        ++shapes.shapes[static_cast<std::size_t>(Shape::Number)];
        std::int64_t number = 0;
        if (value.is_integer() && is_decimal(value.integer_digits(), number) && is_port_number(number)) {
            ++shapes.ports;
        }
        return;
    }
    Shape shape = shape_of(value.as_string());
    // JSON inside a text of JSON is text to its rule.
    shape = shape == Shape::Json ? Shape::Plain : shape;
    ++shapes.shapes[static_cast<std::size_t>(shape)];
}

bool mostly(std::uint64_t part, std::uint64_t whole) {
    return whole > 0 && part * 10 >= whole * 9;
}

Suggestion suggest(std::string_view column, const ColumnValues& values) {
    const ShapeCounts& counts = values.counts();
    Suggestion suggestion;
    if (counts.values == 0) {
        suggestion.reason = "no values";
        return suggestion;
    }
    if (counts.considered() == 0) {
        suggestion.reason = "only empty texts";
        return suggestion;
    }
    const bool secret = names_a_secret(column);
    const std::optional<Shape> shape = dominant(counts);
    if (shape && *shape == Shape::Number) {
        if (names_a_port(column) && mostly(counts.ports, counts.considered())) {
            suggestion.kind = Kind::Port;
            suggestion.reason = "numbers from 1 to 65535, and the name says a port";
        } else {
            suggestion.reason = "numbers";
        }
        return suggestion;
    }
    if (shape && *shape == Shape::Binary) {
        suggestion.kind = secret ? Kind::Token : Kind::Keep;
        suggestion.reason = secret ? "bytes that are no text, and the name says a secret" : "bytes that are no text";
        return suggestion;
    }
    if (shape && *shape == Shape::Json) {
        return suggest_json(values);
    }
    if (shape) {
        if (const ShapeKind* entry = shape_kind(*shape)) {
            suggestion.reason = counted(counts.of(*shape), entry->phrase);
            if (*shape == Shape::Token && names_an_identifier(column) && !secret) {
                suggestion.reason += ", but the name says an identifier, which other tables may refer to";
                return suggestion;
            }
            suggestion.kind = entry->kind;
            return suggestion;
        }
    }
    if (secret) {
        suggestion.kind = Kind::Text;
        suggestion.reason = "the name says a secret";
        return suggestion;
    }
    // Free text, or values of several shapes: replaced word by word where any of them is a
    // value of a shape to replace, or holds what the audit searches for.
    std::uint64_t shaped = 0;
    for (const ShapeKind& entry : SHAPE_KINDS) {
        shaped += counts.of(entry.shape);
    }
    std::string shapes = mixed_shapes(counts);
    if ((shaped > 0 && shaped * 10 >= counts.considered()) || counts.with_findings > 0) {
        suggestion.kind = Kind::Text;
        if (counts.with_findings > 0) {
            shapes += (shapes.empty() ? "" : "; ") +
                      counted(counts.with_findings,
                              "hold what the audit searches for (e-mail addresses, private keys, passwords)");
        }
        suggestion.reason = "no one shape: " + shapes;
        return suggestion;
    }
    suggestion.reason = shape ? "plain text" : "values of no one shape, none to replace";
    return suggestion;
}

std::string count_text(std::uint64_t count) {
    std::string text = std::to_string(count);
    for (std::size_t end = text.size(); end > 3; end -= 3) {
        text.insert(end - 3, 1, ' ');
    }
    return text;
}

}  // namespace sanitize::user_rules
