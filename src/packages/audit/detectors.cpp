#include "packages/audit/detectors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "packages/audit/public_suffixes.hpp"
#include "support/errors.hpp"
#include "support/unicode_regex.hpp"

namespace sanitize::audit {
namespace {

// An address anywhere in a text: "+" and "%" allowed in the local part, and an ending of 2 to
// 63 letters that is not followed by another label character. The local part is found first
// by scanning left from the "@" (its class excludes "@"), and the pattern is then matched
// anchored there, so every "@" costs at most the length of its own address.
constexpr std::string_view EMAIL = R"([\w.%+\-]++@(?:[\w\-]++\.)+[A-Za-z]{2,63}(?![\w\-]))";
// scheme://user:password@host, anchored at the scheme found by scanning left from "://"; what
// is reported is "user:password@".
constexpr std::string_view URL_WITH_PASSWORD =
    R"([A-Za-z][A-Za-z0-9+.\-]*+://[^\s/?#@:"\\]++:[^\s/?#@"\\]++@[^\s/?#@"\\]++)";

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters of the local part as the pattern sees them; bytes of other characters are
// taken too, and the anchored match decides.
bool local_part_byte(unsigned char c) {
    return is_ascii_alnum(c) || c == '.' || c == '%' || c == '+' || c == '-' || c == '_' || c >= 0x80;
}

bool scheme_byte(unsigned char c) {
    return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-';
}

// Top-level names that the public suffix list lacks and addresses have all the same: those
// that RFC 6762 (appendix G) finds in use for private networks ("it@acme.local"), and the
// special-use names of RFC 6761 that test data and examples are written with.
constexpr std::array<std::string_view, 11> PRIVATE_TOP_LEVEL_NAMES = {
    "local", "internal", "lan", "corp", "home", "intranet", "private", "example", "test", "invalid", "localhost"};

bool is_private_top_level_name(std::string_view domain) {
    const std::size_t dot = domain.rfind('.');
    std::string last(domain.substr(dot == std::string_view::npos ? 0 : dot + 1));
    std::transform(last.begin(), last.end(), last.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return std::find(PRIVATE_TOP_LEVEL_NAMES.begin(), PRIVATE_TOP_LEVEL_NAMES.end(), last) !=
           PRIVATE_TOP_LEVEL_NAMES.end();
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Whether what the pattern took for an address at [start, end) is one: its domain ends in a
// suffix of the public suffix list or a private network's name ("logo@2x.png" does not), it is
// no git remote ("git@github.com:org/repo.git"), and no Message-ID of a mail header
// ("Message-ID: <20240305.1234@mail.acme.test>").
bool is_address(std::string_view text, std::size_t start, std::size_t end) {
    const std::string_view address = text.substr(start, end - start);
    if (!has_address_ending(address.substr(address.find('@') + 1))) {
        return false;
    }
    if (end + 1 < text.size() && text[end] == ':') {
        std::size_t path_end = end + 1;
        while (path_end < text.size() && text[path_end] != ' ' && text[path_end] != '\n' && text[path_end] != '"') {
            ++path_end;
        }
        if (text.substr(end + 1, path_end - end - 1).find('/') != std::string_view::npos) {
            return false;
        }
    }
    if (start > 0 && text[start - 1] == '<' && end < text.size() && text[end] == '>') {
        const std::size_t line_start = text.rfind('\n', start - 1);
        std::string_view line = text.substr(line_start == std::string_view::npos ? 0 : line_start + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) {
            line.remove_prefix(1);
        }
        for (const std::string_view header : {"Message-ID:", "In-Reply-To:", "References:", "Content-ID:"}) {
            if (starts_with_ignoring_case(line, header)) {
                return false;
            }
        }
    }
    return true;
}

void detect_emails(std::string_view text, const std::function<void(Finding, std::size_t, std::size_t)>& on_match) {
    static const UnicodeRegex pattern(EMAIL, UnicodeRegex::Mode::Search);
    std::size_t searched_to = 0;  // matches never overlap
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        // An address holds one "@": it ends before the next one.
        const std::size_t limit = std::min(text.find('@', at + 1), text.size());
        std::size_t start = at;
        while (start > searched_to && local_part_byte(static_cast<unsigned char>(text[start - 1]))) {
            --start;
        }
        // A continuation byte cannot begin a character.
        while (start < at && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            ++start;
        }
        // The longest local part first; when a character the pattern rejects stands in it
        // (only other than ASCII ones can), once more from just after the last of those.
        std::size_t length = pattern.match_at(text, start, limit);
        if (length == 0) {
            std::size_t after_other = at;
            while (after_other > start && static_cast<unsigned char>(text[after_other - 1]) < 0x80) {
                --after_other;
            }
            if (after_other > start && after_other < at) {
                start = after_other;
                length = pattern.match_at(text, start, limit);
            }
        }
        if (length != 0 && is_address(text, start, start + length)) {
            on_match(Finding::Email, start, length);
            searched_to = start + length;
        }
    }
}

void detect_urls(std::string_view text, const std::function<void(Finding, std::size_t, std::size_t)>& on_match) {
    static const UnicodeRegex pattern(URL_WITH_PASSWORD, UnicodeRegex::Mode::Search);
    std::size_t searched_to = 0;
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
        // Neither password nor host holds a "/": the URL ends before the next "://".
        const std::size_t limit = std::min(text.find("://", at + 3), text.size());
        std::size_t start = at;
        while (start > searched_to && scheme_byte(static_cast<unsigned char>(text[start - 1]))) {
            --start;
        }
        while (start < at &&
               !((text[start] >= 'a' && text[start] <= 'z') || (text[start] >= 'A' && text[start] <= 'Z'))) {
            ++start;
        }
        if (start == at) {
            continue;
        }
        if (const std::size_t length = pattern.match_at(text, start, limit)) {
            // The finding is the user name and password with the "@" after them: the scheme
            // before and the host after are searched as any text is (a host that a rule
            // replaced takes its own fake).
            const std::size_t credentials_end = text.find('@', at + 3) + 1;
            on_match(Finding::UrlWithPassword, at + 3, credentials_end - at - 3);
            searched_to = start + length;
        }
    }
}

// Query parameters whose value is a credential, compared in any letter case; a value of
// fewer characters is taken for a flag or a name.
constexpr std::string_view CREDENTIAL_PARAMETERS[] = {"sig",   "signature",    "x-amz-signature", "x-amz-credential",
                                                      "token", "access_token", "api_key",         "apikey",
                                                      "key",   "password",     "secret",          "client_secret"};
constexpr std::size_t MIN_CREDENTIAL_VALUE = 8;

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) == (y >= 'A' && y <= 'Z' ? y + ('a' - 'A') : y);
           });
}

// Where a URL ends: at white space, a quotation mark, a backslash (an escape of the JSON text
// around it) or an angle bracket.
bool ends_url(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '\\' || c == '<' ||
           c == '>';
}

void detect_url_credentials(std::string_view text,
                            const std::function<void(Finding, std::size_t, std::size_t)>& on_match) {
    std::size_t searched_to = 0;  // each URL is read once, however many "://" it holds
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
        if (at < searched_to) {
            continue;
        }
        std::size_t end = at + 3;
        while (end < text.size() && !ends_url(text[end])) {
            ++end;
        }
        searched_to = end;
        const std::string_view url = text.substr(0, end);
        std::size_t query = url.find('?', at + 3);
        if (query == std::string_view::npos) {
            continue;
        }
        const std::size_t fragment = std::min(url.find('#', query), end);
        for (std::size_t name = query + 1; name < fragment;) {
            std::size_t next = name;
            while (next < fragment && url[next] != '&' && url[next] != ';') {
                ++next;
            }
            const std::size_t equals = url.find('=', name);
            if (equals != std::string_view::npos && equals < next) {
                const std::string_view parameter = url.substr(name, equals - name);
                const std::size_t value = equals + 1;
                if (next - value >= MIN_CREDENTIAL_VALUE &&
                    std::any_of(std::begin(CREDENTIAL_PARAMETERS), std::end(CREDENTIAL_PARAMETERS),
                                [&](std::string_view wanted) { return same_letters(parameter, wanted); })) {
                    on_match(Finding::UrlCredential, value, next - value);
                }
            }
            name = next + 1;
        }
    }
}

// "-----BEGIN <words> PRIVATE KEY-----", up to the end of its "-----END ... PRIVATE KEY-----"
// line when there is one.
void detect_private_keys(std::string_view text,
                         const std::function<void(Finding, std::size_t, std::size_t)>& on_match) {
    constexpr std::string_view BEGIN = "-----BEGIN ";
    constexpr std::string_view KEY_LABEL = "PRIVATE KEY";
    constexpr std::string_view DASHES = "-----";
    constexpr std::string_view MARKER = "PRIVATE KEY-----";
    constexpr std::string_view END = "-----END ";
    std::size_t from = 0;
    bool ends_left = true;  // once no end line follows, none follows a later block either
    while (true) {
        const std::size_t begin = text.find(BEGIN, from);
        if (begin == std::string_view::npos) {
            return;
        }
        // The label: capital letters, digits and spaces up to the marker.
        std::size_t label_end = begin + BEGIN.size();
        while (label_end < text.size() &&
               ((text[label_end] >= 'A' && text[label_end] <= 'Z') ||
                (text[label_end] >= '0' && text[label_end] <= '9') || text[label_end] == ' ')) {
            ++label_end;
        }
        const std::string_view label = text.substr(begin + BEGIN.size(), label_end - begin - BEGIN.size());
        const bool is_key = label.ends_with(KEY_LABEL) && text.substr(label_end).starts_with(DASHES);
        if (!is_key) {
            from = begin + BEGIN.size();
            continue;
        }
        std::size_t end = label_end + DASHES.size();
        const std::size_t end_line = ends_left ? text.find(END, end) : std::string_view::npos;
        const std::size_t end_marker =
            end_line != std::string_view::npos ? text.find(MARKER, end_line) : std::string_view::npos;
        if (end_marker != std::string_view::npos) {
            end = end_marker + MARKER.size();
        } else {
            ends_left = false;
        }
        on_match(Finding::PrivateKey, begin, end - begin);
        from = end;
    }
}

// The end of the JSON string literal that begins at `open` (a quotation mark): the position
// of its closing mark, or npos.
std::size_t string_end(std::string_view text, std::size_t open) {
    // Most strings hold no escape and no line break: the closing mark is the next one, found
    // (as the other two are ruled out) by the library many bytes at a time.
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) {
        return close;
    }
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    if (inside.find('\\') == std::string_view::npos && inside.find('\n') == std::string_view::npos) {
        return close;
    }
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        } else if (text[i] == '\n') {
            return std::string_view::npos;  // a string literal holds no raw line break
        }
    }
    return std::string_view::npos;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
        ++i;
    }
    return i;
}

// Member names, with "_", "-" and spaces left out and in lower case, that name a secret
// themselves, and endings that make any name one ("ldapPassword", "webhook_secret").
constexpr std::string_view SECRET_NAMES[] = {"pass",        "pwd", "auth",      "authorization",   "credential",
                                             "credentials", "sig", "signature", "connectionstring"};
constexpr std::string_view SECRET_ENDINGS[] = {"password",  "passwd",     "secret",     "token",     "apikey",
                                               "accesskey", "privatekey", "passphrase", "secretkey", "sastoken"};

}  // namespace

bool names_a_secret(std::string_view name) {
    // Every member of every JSON text passes here: no allocation.
    std::array<char, 64> buffer{};
    std::size_t length = 0;
    for (char c : name) {
        if (c == '_' || c == '-' || c == ' ') {
            continue;
        }
        if (length == buffer.size()) {
            return false;
        }
        buffer[length++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    const std::string_view folded(buffer.data(), length);
    for (std::string_view exact : SECRET_NAMES) {
        if (folded == exact) {
            return true;
        }
    }
    for (std::string_view ending : SECRET_ENDINGS) {
        if (folded.ends_with(ending)) {
            return true;
        }
    }
    return false;
}

void detect_secret_members(std::string_view text,
                           const std::function<void(Finding, std::size_t, std::size_t)>& on_match) {
    std::size_t i = text.find('"');
    while (i != std::string_view::npos) {
        const std::size_t name_end = string_end(text, i);
        if (name_end == std::string_view::npos) {
            return;
        }
        std::size_t after = skip_space(text, name_end + 1);
        if (after >= text.size() || text[after] != ':') {
            // Not a member's name: the closing mark may open the next string.
            i = name_end;
            continue;
        }
        after = skip_space(text, after + 1);
        if (after >= text.size() || text[after] != '"') {
            i = text.find('"', after);
            continue;
        }
        const std::size_t value_end = string_end(text, after);
        if (value_end == std::string_view::npos) {
            return;
        }
        if (value_end > after + 1 && names_a_secret(text.substr(i + 1, name_end - i - 1))) {
            on_match(Finding::SecretMember, after + 1, value_end - after - 1);
        }
        i = text.find('"', value_end + 1);
    }
}

bool has_address_ending(std::string_view domain) {
    return public_suffixes::has_listed_suffix(domain) || is_private_top_level_name(domain);
}

bool may_hold_detectable(std::string_view text) {
    return text.find('@') != std::string_view::npos || text.find("-----BEGIN ") != std::string_view::npos ||
           text.find("://") != std::string_view::npos;
}

void detect(std::string_view text, const std::function<void(Finding, std::size_t, std::size_t)>& on_match) {
    if (text.find('@') != std::string_view::npos) {
        // The user and host of a URL with a password are no e-mail address of their own.
        std::vector<std::pair<std::size_t, std::size_t>> urls;
        if (text.find("://") != std::string_view::npos) {
            detect_urls(text, [&](Finding kind, std::size_t at, std::size_t length) {
                urls.emplace_back(at, at + length);
                on_match(kind, at, length);
            });
        }
        // Both come in order of position, so one pass over the URLs serves every address.
        std::size_t next_url = 0;
        detect_emails(text, [&](Finding kind, std::size_t at, std::size_t length) {
            while (next_url < urls.size() && urls[next_url].second <= at) {
                ++next_url;
            }
            if (next_url < urls.size() && urls[next_url].first < at + length) {
                return;
            }
            on_match(kind, at, length);
        });
    }
    if (text.find("-----BEGIN ") != std::string_view::npos) {
        detect_private_keys(text, on_match);
    }
    if (text.find("://") != std::string_view::npos) {
        detect_url_credentials(text, on_match);
    }
}

}  // namespace sanitize::audit
