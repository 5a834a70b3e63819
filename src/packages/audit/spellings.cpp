/*
 * Turns a replaced value and its fake into pairs of matching texts that carry the same content in
 * another form. The entry function at the end offers both values to one helper per shape: host
 * with port, IPv6 address, URL, PEM key, short base64 and text outside ASCII. A helper whose shape
 * does not fit adds nothing. The helpers share one Collector, which drops short, unchanged and
 * repeated texts, so they may offer candidates freely. For a repeated text the first fake stays,
 * so the order of the helpers matters.
 */
#include "packages/audit/spellings.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "packages/data_generators/network.hpp"
#include "packages/data_generators/text_like.hpp"
#include "support/encoding.hpp"
#include "support/utf8.hpp"

namespace sanitize::audit {
namespace {

// Shorter spellings are no patterns of the search.
constexpr std::size_t MIN_SPELLING = 6;
// Values of this many bytes or more are base64 runs long enough to be decoded.
constexpr std::size_t DECODED_BASE64_VALUE = 12;

// Folds only A to Z ('A' is 65, 'a' is 97), so the result does not depend on the locale and the
// bytes of UTF-8 characters outside ASCII are compared as they are. The sizes must be compared
// first, because std::equal reads as many characters from b as a has.
bool same_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// An empty text counts as no number, so "host:" with nothing after the colon is not taken for a
// host with a port.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Collector {
public:
    explicit Collector(std::string_view original) : m_original(original) {}
    void add(std::string original, std::string fake) {
        // A text equal to the value is no other spelling, and one equal to its own fake would
        // change nothing. The length limit looks at the original only; the fake may have any
        // length.
        if (original.size() < MIN_SPELLING || same_without_case(original, m_original) ||
            same_without_case(original, fake)) {
            return;
        }
        // Helpers may produce the same text twice: an address without zero groups has the same
        // compressed and plain form. The first fake is kept.
        for (const Spelling& known : m_spellings) {
            if (same_without_case(known.original, original)) {
                return;
            }
        }
        m_spellings.push_back(Spelling{std::move(original), std::move(fake)});
    }
    // Leaves the collector without its list, so this is the last call on it.
    std::vector<Spelling> take() { return std::move(m_spellings); }

private:
    // A view, not a copy: the value's text must outlive the collector.
    std::string_view m_original;
    std::vector<Spelling> m_spellings;
};

// ---------------------------------------------------------------- IPv6

std::optional<std::array<std::uint16_t, 8>> ipv6_groups(std::string_view text) {
    // The longest text of an IPv6 address has 45 characters: six groups of four digits with their
    // colons (30) and a dotted IPv4 tail (15).
    if (text.find(':') == std::string_view::npos || text.size() > 45) {
        return std::nullopt;
    }
    struct Free {
        void operator()(ASN1_OCTET_STRING* s) const noexcept { ASN1_OCTET_STRING_free(s); }
    };
    // The copy gives OpenSSL the terminated string it needs, which a view does not promise. The
    // result is owned here and is null for a text that is no address; 16 bytes mean IPv6, 4 would
    // mean IPv4.
    const std::unique_ptr<ASN1_OCTET_STRING, Free> bytes(a2i_IPADDRESS(std::string(text).c_str()));
    if (!bytes || ASN1_STRING_length(bytes.get()) != 16) {
        return std::nullopt;
    }
    const unsigned char* data = ASN1_STRING_get0_data(bytes.get());
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The bytes come high byte first: 0x20 and 0x01 make the group 0x2001.
        groups[i] = static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    }
    return groups;
}

// The texts of one address: RFC 5952's, every group in four digits, and every group without
// leading zeros and without "::".
std::vector<std::string> ipv6_forms(const std::array<std::uint16_t, 8>& groups) {
    std::string full;
    std::string plain;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0) {
            full += ':';
            plain += ':';
        }
        bool leading = true;
        // Goes from the highest hex digit to the lowest. Group 0x0db8 adds "0db8" to the full text
        // and "db8" to the plain one. The test of shift > 0 always lets the last digit through, so
        // a zero group gives "0" and not an empty text.
        for (int shift = 12; shift >= 0; shift -= 4) {
            const char digit = hex_digit(groups[i] >> shift);
            full += digit;
            leading = leading && digit == '0' && shift > 0;
            if (!leading) {
                plain += digit;
            }
        }
    }
    // add_ipv6_forms pairs the forms of two addresses by index, so this order must be the same for
    // every address.
    return {ipv6_text(groups), std::move(full), std::move(plain)};
}

// An address and the fake that took its place, in every text form of the address; the fake
// in the same form where it is an IPv6 address too.
void add_ipv6_forms(Collector& out, std::string_view original, std::string_view fake) {
    const auto groups = ipv6_groups(original);
    if (!groups) {
        return;
    }
    const auto fake_groups = ipv6_groups(fake);
    const std::vector<std::string> forms = ipv6_forms(*groups);
    // A fake that is no IPv6 address is repeated once per form, which keeps both lists equally
    // long for the loop below.
    const std::vector<std::string> fake_forms =
        fake_groups ? ipv6_forms(*fake_groups) : std::vector<std::string>(forms.size(), std::string(fake));
    for (std::size_t i = 0; i < forms.size(); ++i) {
        out.add(forms[i], fake_forms[i]);
    }
}

// ---------------------------------------------------------------- hosts and URLs

// The host of "host:port", "[v6]:port" or "[v6]"; nothing for a text of another shape.
std::optional<std::string_view> host_of(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // After the bracket the text must end or go on with a colon and digits. What stands inside
        // the brackets is not checked here; ipv6_groups does that later.
        if (close == std::string_view::npos ||
            (close + 1 < text.size() && (text[close + 1] != ':' || !all_digits(text.substr(close + 2))))) {
            return std::nullopt;
        }
        return text.substr(1, close - 1);
    }
    const std::size_t colon = text.rfind(':');
    // Asks for a single colon, not in front, and one to five digits after it.
    // "files.example.org:8443" has 22 characters and its colon at 17, so 5 remain from the colon
    // on, within the limit of 6. A bare IPv6 address has more colons and is refused.
    if (colon == std::string_view::npos || colon == 0 || text.find(':') != colon ||
        !all_digits(text.substr(colon + 1)) || text.size() - colon > 6) {
        return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    if (std::any_of(host.begin(), host.end(), [](char c) { return c == '/' || c == ' ' || c == '@'; })) {
        return std::nullopt;
    }
    return host;
}

// All members are views into the parsed text and are valid only as long as it is.
struct Url {
    std::string_view host;
    std::string_view path;
    std::vector<std::pair<std::string_view, std::string_view>> query;  // names and values
};

std::optional<Url> parse_url(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.';
        })) {
        return std::nullopt;
    }
    const std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = text.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) {
        authority_end = text.size();
    }
    std::string_view authority = text.substr(authority_start, authority_end - authority_start);
    // Drops a user name and password. The last '@' counts, so one inside the password does not end
    // up in the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    Url url;
    // host_of gives nothing for a host without a port or brackets; the authority is then the host
    // itself.
    url.host = host_of(authority).value_or(authority);
    // The fragment is cut off before the query is split, or it would become part of the last
    // value.
    const std::size_t fragment = text.find('#', authority_end);
    const std::string_view rest = text.substr(
        authority_end, fragment == std::string_view::npos ? std::string_view::npos : fragment - authority_end);
    const std::size_t question = rest.find('?');
    url.path = rest.substr(0, question);
    if (question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            // Splits at the first '=', so padding stays in the value: "sig=ab==" gives "ab==". A
            // part without '=' has no value and is passed over.
            const std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos) {
                url.query.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
            }
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    }
    return url;
}

// A part of a URL whose fake URL has no such part gets a random text of its shape, with the
// path's slashes in their places.
std::string fake_part(std::string_view part, std::optional<std::string_view> fake) {
    if (fake) {
        return std::string(*fake);
    }
    std::string out;
    // For "/a/b" the segments are "", "a" and "b", with a slash put back after the first two. The
    // last segment ends at part.size(), which moves `at` one past it and ends the loop.
    for (std::size_t at = 0; at <= part.size();) {
        const std::size_t slash = std::min(part.find('/', at), part.size());
        out += generate_text_like(part.substr(at, slash - at));
        if (slash < part.size()) {
            out += '/';
        }
        at = slash + 1;
    }
    return out;
}

// Query values shorter than this, and dates, times and numbers, are no customer's: "sv=2021-06-08",
// "sp=rwdl", "page=2".
constexpr std::size_t MIN_QUERY_VALUE = 8;

// One character outside the set is enough: "a1b2c3d4" passes, while "20210608" is long enough but
// has digits only.
bool names_a_customer(std::string_view value) {
    return value.size() >= MIN_QUERY_VALUE && !std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == 'T' || c == 'Z' || c == '+' ||
                      c == '%';
           });
}

void add_url_parts(Collector& out, std::string_view original, std::string_view fake) {
    const std::optional<Url> url = parse_url(original);
    if (!url) {
        return;
    }
    const std::optional<Url> fake_url = parse_url(fake);
    // Without a fake URL the host is compared with an empty text, so any host but an empty one
    // goes on. A host that the fake URL kept needs no replacement.
    if (!same_without_case(url->host, fake_url ? fake_url->host : std::string_view())) {
        // Made once for both calls below: fake_part may return random text, and a second call
        // could give the address's other forms a different fake.
        const std::string fake_host = fake_part(url->host, fake_url ? std::optional(fake_url->host) : std::nullopt);
        out.add(std::string(url->host), fake_host);
        add_ipv6_forms(out, url->host, fake_host);
    }
    // A path of a single segment or none ("/", "/hooks") names no customer; a longer one (the
    // secret of a web hook, a share's name) may.
    if (std::count(url->path.begin(), url->path.end(), '/') >= 2 &&
        !same_without_case(url->path, fake_url ? fake_url->path : std::string_view())) {
        // A fake path that is empty or just "/" has no segments to put in place of a longer path,
        // so fake_part makes one.
        out.add(
            std::string(url->path),
            fake_part(url->path, fake_url && fake_url->path.size() > 1 ? std::optional(fake_url->path) : std::nullopt));
    }
    for (std::size_t i = 0; i < url->query.size(); ++i) {
        const auto& [name, value] = url->query[i];
        std::optional<std::string_view> fake_value;
        if (fake_url) {
            // Values are matched by exact name, not by position, so the fake's query may have
            // another order. Of a repeated name the first value is taken.
            for (const auto& [fake_name, candidate] : fake_url->query) {
                if (fake_name == name) {
                    fake_value = candidate;
                    break;
                }
            }
        }
        if (names_a_customer(value) && (!fake_value || !same_without_case(value, *fake_value))) {
            out.add(std::string(value), fake_part(value, fake_value));
        }
    }
}

// ---------------------------------------------------------------- private keys

// The base64 body of a PEM private key, without its lines' breaks; nothing for other texts.
std::optional<std::string> pem_key_body(std::string_view text) {
    constexpr std::string_view BEGIN = "-----BEGIN ";
    constexpr std::string_view END = "-----END ";
    const std::size_t begin = text.find(BEGIN);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t label_end = text.find("-----", begin + BEGIN.size());
    if (label_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view label = text.substr(begin + BEGIN.size(), label_end - begin - BEGIN.size());
    // Compares the end of the label, so "RSA PRIVATE KEY" fits too. The size test comes first
    // because the subtraction would wrap for a label under 11 characters.
    if (label.size() < 11 || label.substr(label.size() - 11) != "PRIVATE KEY") {
        return std::nullopt;
    }
    const std::size_t end = text.find(END, label_end + 5);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string body;
    for (const char c : text.substr(label_end + 5, end - label_end - 5)) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            body += c;
        }
    }
    // An encrypted key of the old form carries headers ("Proc-Type: ..."), no bare body.
    if (body.find(':') != std::string::npos) {
        return std::nullopt;
    }
    return body;
}

// The bytes are held in a string, zero bytes included. An empty result stands for a body that
// cannot be decoded, and add_key_forms then leaves out the DER pair.
std::string der_of(const std::string& body) {
    try {
        const std::vector<unsigned char> bytes = base64_decode(body);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return {};
    }
}

void add_key_forms(Collector& out, std::string_view original, std::string_view fake) {
    const std::optional<std::string> body = pem_key_body(original);
    const std::optional<std::string> fake_body = pem_key_body(fake);
    // Both texts must be PEM keys, since a body or DER form needs a counterpart in the fake.
    if (!body || !fake_body) {
        return;
    }
    const std::string der = der_of(*body);
    const std::string fake_der = der_of(*fake_body);
    out.add(*body, *fake_body);
    if (!der.empty() && !fake_der.empty()) {
        out.add(der, fake_der);
    }
}

// ---------------------------------------------------------------- short values in base64

// The base64 characters that only the value's own bits make, where it stands `alignment`
// bytes after the start of a group of three.
std::string base64_inside(std::string_view value, std::size_t alignment) {
    // The zero bytes only shift the value; no character kept below contains their bits.
    std::string bytes(alignment, '\0');
    bytes += value;
    const std::string encoded = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // A character holds 6 bits, so the start is rounded up and the end down. For 6 bytes at
    // alignment 1, first is 13 / 6 = 2 and last is 56 / 6 = 9: characters 2 to 8 remain. Character
    // 1 mixes in bits of the byte before, and character 9 would mix in bits of the byte after.
    const std::size_t first = (8 * alignment + 5) / 6;
    const std::size_t last = 8 * (alignment + value.size()) / 6;  // one past the last
    // An empty value at alignment 1 has first 2 and last 1; the test keeps the unsigned
    // subtraction from wrapping.
    return last > first ? encoded.substr(first, last - first) : std::string();
}

std::string base64url(std::string text) {
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

void add_short_base64(Collector& out, std::string_view original, std::string_view fake) {
    if (original.size() >= DECODED_BASE64_VALUE) {
        return;
    }
    const auto encode = [](std::string_view text) {
        return base64_encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    // A text without '+' and '/' is the same in both alphabets, and the collector drops the second
    // one.
    const auto both_alphabets = [&](const std::string& text, const std::string& fake_text) {
        out.add(text, fake_text);
        out.add(base64url(text), base64url(fake_text));
    };
    // The value encoded alone, with its padding and without.
    const std::string padded = encode(original);
    const std::string fake_padded = encode(fake);
    both_alphabets(padded, fake_padded);
    const auto unpadded = [](std::string text) {
        // 7 bytes encode to 12 characters, 10 without the two '='. For an empty text, npos + 1 is
        // 0 and nothing is erased.
        text.erase(text.find_last_not_of('=') + 1);
        return text;
    };
    both_alphabets(unpadded(padded), unpadded(fake_padded));
    // Inside a longer run, in each alignment: the fake fits the same characters only when it
    // has the value's length.
    if (fake.size() != original.size()) {
        return;
    }
    for (std::size_t alignment = 0; alignment < 3; ++alignment) {
        both_alphabets(base64_inside(original, alignment), base64_inside(fake, alignment));
    }
}

// ---------------------------------------------------------------- normal forms

void add_normal_forms(Collector& out, std::string_view original, std::string_view fake) {
    const bool ascii =
        std::all_of(original.begin(), original.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII text is its own NFC and NFD, and only valid UTF-8 can be normalized.
    if (ascii || !utf8::is_valid(original) || !utf8::is_valid(fake)) {
        return;
    }
    // Where the value is already in one of the two forms, the collector drops that one. A composed
    // "é" of 2 bytes becomes 3 bytes in NFD.
    out.add(utf8::to_nfd(original), utf8::to_nfd(fake));
    out.add(utf8::to_nfc(original), utf8::to_nfc(fake));
}

}  // namespace

std::vector<Spelling> other_spellings(std::string_view original, std::string_view fake) {
    // Most values (ids, secrets, tokens) have none of the shapes: one look at their bytes.
    if (original.size() >= DECODED_BASE64_VALUE && std::none_of(original.begin(), original.end(), [](char c) {
            return c == ':' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
        })) {
        return {};
    }
    Collector out(original);
    if (const auto host = host_of(original)) {
        // A fake without a port is used whole.
        const std::string_view fake_host = host_of(fake).value_or(fake);
        out.add(std::string(*host), std::string(fake_host));
        add_ipv6_forms(out, *host, fake_host);
    }
    add_ipv6_forms(out, original, fake);
    add_url_parts(out, original, fake);
    add_key_forms(out, original, fake);
    add_short_base64(out, original, fake);
    add_normal_forms(out, original, fake);
    return out.take();
}

}  // namespace sanitize::audit
