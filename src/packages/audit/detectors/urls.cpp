#include "packages/audit/detectors/detector_functions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "support/unicode_regex.hpp"

namespace sanitize::audit {
namespace {

// scheme://user:password@host, anchored at the scheme found by scanning left from "://"; what
// is reported is "user:password@".
constexpr std::string_view URL_WITH_PASSWORD =
    R"([A-Za-z][A-Za-z0-9+.\-]*+://[^\s/?#@:"\\]++:[^\s/?#@"\\]++@[^\s/?#@"\\]++)";

bool scheme_byte(unsigned char c) {
    return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-';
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

}  // namespace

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

}  // namespace sanitize::audit
