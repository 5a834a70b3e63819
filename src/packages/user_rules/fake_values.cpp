/*
 * Makes the replacement for one value according to its Kind, keeping the outer form so that it
 * still parses as the same sort of thing. fake_value is the entry point and hands the original to
 * one generator. The helpers cut a compound value at its separators, replace the pieces and put
 * the separators back. Addresses, address lists and URL hosts all end in fake_address, which asks
 * the caller's lookup for a known fake before it draws a new address. Pieces without a format of
 * their own fall back to generate_text_like.
 */
#include "packages/user_rules/fake_values.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "packages/data_generators/certificates.hpp"
#include "packages/data_generators/fake_email.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/data_generators/private_keys.hpp"
#include "packages/data_generators/secrets.hpp"
#include "packages/data_generators/text_like.hpp"
#include "support/random.hpp"

namespace sanitize::user_rules {

namespace {

// Plain range checks, here and in the two functions below, depend on neither the locale nor the
// sign of char: a byte of 0x80 or more is in none of the ranges.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

// A new token of the same length and alphabet, from the strong random source: hexadecimal
// stays hexadecimal in its case; otherwise the letters, digits and punctuation it uses. The
// "=" that pad its end stay.
std::string fake_token(std::string_view original) {
    // After the loop, length counts the characters to redraw: "ab12==" gives 4, and the two "="
    // are appended again at the end. An "=" further in counts as punctuation.
    std::size_t length = original.size();
    while (length > 0 && original[length - 1] == '=') {
        --length;
    }
    const std::string_view body = original.substr(0, length);
    std::string alphabet;
    const bool hex_lower =
        std::all_of(body.begin(), body.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
    const bool hex_upper =
        std::all_of(body.begin(), body.end(), [](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); });
    // Digits alone pass both hexadecimal tests, as does an empty body. Asking for a letter sends
    // "1234" to the general branch, where its alphabet is the ten digits and no letters appear.
    const bool any_letter = std::any_of(body.begin(), body.end(), [](char c) { return is_lower(c) || is_upper(c); });
    if (hex_lower && any_letter) {
        alphabet = "0123456789abcdef";
    } else if (hex_upper && any_letter) {
        alphabet = "0123456789ABCDEF";
    } else {
        if (std::any_of(body.begin(), body.end(), is_lower)) {
            alphabet += "abcdefghijklmnopqrstuvwxyz";
        }
        if (std::any_of(body.begin(), body.end(), is_upper)) {
            alphabet += "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        }
        if (std::any_of(body.begin(), body.end(), is_digit)) {
            alphabet += "0123456789";
        }
        // Each other ASCII character joins the alphabet once, however often it occurs. "ab-c_1"
        // draws from 26 + 10 + 2 = 38 characters, so punctuation may land in other places than
        // before.
        for (char c : body) {
            const bool plain = is_lower(c) || is_upper(c) || is_digit(c);
            if (!plain && static_cast<unsigned char>(c) < 0x80 && alphabet.find(c) == std::string::npos) {
                alphabet += c;
            }
        }
    }
    // The alphabet is empty for an empty original or one made only of "="; this return also keeps
    // the modulo below from dividing by zero.
    if (alphabet.empty() ||
        std::any_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // Not a token of an alphabet: text of its shape.
        return generate_text_like(original);
    }
    std::string token;
    token.reserve(original.size());
    std::vector<unsigned char> bytes = random::secure_bytes(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // Two bytes per character keep the draw close to uniform for any alphabet.
        const unsigned value = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
        // With 38 characters, 65536 values leave a remainder of 24: the first 24 characters have
        // 1725 values each and the rest 1724. With the 16 of hexadecimal the division is exact.
        token += alphabet[value % alphabet.size()];
    }
    token.append(original.substr(length));
    return token;
}

// Text of the shape of the original; free text keeps its spaces and line breaks, so only its
// words are redacted. The shape has one ASCII character for each character of the original.
std::string fake_text(std::string_view original) {
    std::string text = generate_text_like(original);
    std::size_t at = 0;
    for (const char c : original) {
        // UTF-8 continuation bytes do not advance the position, because the generated text has one
        // byte per character. In "é a" the space is byte 2 but character 1, so it goes to text[1].
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            text[at] = c;
        }
        ++at;
    }
    return text;
}

// Both parts are views into the address that was split, so they must not outlive it.
struct HostAndPort {
    std::string_view host;
    std::string_view port;  // with its ":", or empty
};

// "host", "host:port", "1.2.3.4:5", "[v6]:port", "v6".
HostAndPort split_address(std::string_view address) {
    // The brackets are dropped: "[::1]:80" gives host "::1" and port ":80".
    if (!address.empty() && address.front() == '[') {
        const std::size_t close = address.find(']');
        if (close != std::string_view::npos) {
            return {address.substr(1, close - 1), address.substr(close + 1)};
        }
    }
    const std::size_t colon = address.rfind(':');
    // Only a single colon followed by digits alone starts a port. "fe80::1" has more than one
    // colon and "host:" has nothing after it, so both are taken whole as the host.
    if (colon != std::string_view::npos && address.find(':') == colon && colon + 1 < address.size() &&
        std::all_of(address.begin() + static_cast<std::ptrdiff_t>(colon) + 1, address.end(), is_digit)) {
        return {address.substr(0, colon), address.substr(colon)};
    }
    return {address, {}};
}

// A host that a store knows keeps its fake there, with this address's own port.
std::string fake_address(std::string_view original, const KnownFake& known) {
    const HostAndPort parts = split_address(original);
    if (known) {
        // The lookup gets the host without its port, so "a:1" and "a:2" are both asked for as "a".
        if (std::optional<std::string> host = known(parts.host)) {
            return *host + std::string(parts.port);
        }
    }
    return generate_local_ipv4_address() + std::string(parts.port);
}

// Fakes each item between semicolons on its own. Empty items stay empty, so "a;;b;" keeps its
// three semicolons and its item count.
std::string fake_address_list(std::string_view original, const KnownFake& known) {
    std::string list;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = original.find(';', start);
        const bool last = end == std::string_view::npos;
        const std::string_view item = original.substr(start, last ? std::string_view::npos : end - start);
        list += item.empty() ? std::string() : fake_address(item, known);
        if (last) {
            return list;
        }
        list += ';';
        start = end + 1;
    }
}

// Each segment between the separators as text of its shape; the separators stay.
std::string text_between(std::string_view text, std::string_view separators) {
    std::string out;
    std::size_t start = 0;
    // The "<=" gives a last, empty segment its turn after a closing separator; stepping past the
    // end then stops the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        out += generate_text_like(text.substr(start, end - start));
        if (end < text.size()) {
            out += text[end];
        }
        start = end + 1;
    }
    return out;
}

// Scheme kept; user, password and host replaced (the host as an address, its port kept);
// path segments, query values and the fragment as text of their shape; query names kept.
std::string fake_url(std::string_view original, const KnownFake& known) {
    const std::size_t scheme_end = original.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return generate_text_like(original);
    }
    std::string url(original.substr(0, scheme_end + 3));
    std::string_view rest = original.substr(scheme_end + 3);
    // The min turns "not found" into the end of the text, here and for the path and query below.
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest = rest.substr(authority_end);
    // The last "@" ends the credentials, so in "u:p@q@h" the host is "h" and the password "p@q" is
    // replaced.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url += text_between(authority.substr(0, at), ":");
        url += '@';
        authority = authority.substr(at + 1);
    }
    if (!authority.empty()) {
        url += fake_address(authority, known);
    }
    const std::size_t query = std::min(rest.find_first_of("?#"), rest.size());
    url += text_between(rest.substr(0, query), "/");
    rest = rest.substr(query);
    if (!rest.empty() && rest.front() == '?') {
        url += '?';
        rest.remove_prefix(1);
        const std::size_t query_end = std::min(rest.find('#'), rest.size());
        std::string_view pairs = rest.substr(0, query_end);
        rest = rest.substr(query_end);
        std::size_t start = 0;
        while (start <= pairs.size()) {
            std::size_t end = pairs.find('&', start);
            if (end == std::string_view::npos) {
                end = pairs.size();
            }
            const std::string_view pair = pairs.substr(start, end - start);
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) {
                url += pair;
            } else {
                // The first "=" ends the name: "t=a=b" keeps "t=" and replaces "a=b".
                url += pair.substr(0, equals + 1);
                url += generate_text_like(pair.substr(equals + 1));
            }
            if (end < pairs.size()) {
                url += '&';
            }
            start = end + 1;
        }
    }
    if (!rest.empty() && rest.front() == '#') {
        url += '#';
        url += generate_text_like(rest.substr(1));
    }
    return url;
}

}  // namespace

// Starts at 1024, above the system ports, and stays within 16 bits.
std::int64_t fake_port() {
    return random::uniform_int(1024, 65535);
}

// Keep, Null and Empty return the original unchanged, so a caller that wants a null or empty value
// must produce it itself. The lookup matters only to the address, address list and URL kinds.
std::string fake_value(Kind kind, std::string_view original, const KnownFake& known) {
    switch (kind) {
        case Kind::Keep:
        case Kind::Null:
        case Kind::Empty:
            return std::string(original);
        case Kind::Email:
            return run_fake_emails().fake_for(original);
        case Kind::Address:
            return fake_address(original, known);
        case Kind::AddressList:
            return fake_address_list(original, known);
        case Kind::Port:
            return std::to_string(fake_port());
        case Kind::Token:
            return fake_token(original);
        case Kind::Text:
            return fake_text(original);
        case Kind::Url:
            return fake_url(original, known);
        case Kind::FolderId:
            // This object serves one call, and FolderSecret builds another, so an id and a secret
            // made here do not come from the same object.
            return SyncSecretV4().get_folder_id();
        case Kind::FolderSecret: {
            const SyncSecretV4 secret;
            // A leading 'H' chooses the form; anything else, an empty original included, gets the
            // rw string.
            return !original.empty() && original.front() == 'H' ? secret.get_ro_string() : secret.get_rw_string();
        }
        case Kind::Certificate:
            return generate_self_signed_cert().second;
        case Kind::PrivateKey:
            return generate_private_key_like(original);
    }
    return generate_text_like(original);
}

}  // namespace sanitize::user_rules
