#include "packages/audit/detectors/detector_functions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "packages/audit/public_suffixes.hpp"
#include "support/unicode_regex.hpp"

namespace sanitize::audit {
namespace {

// An address anywhere in a text: "+" and "%" allowed in the local part, and an ending of 2 to
// 63 letters that is not followed by another label character. The local part is found first
// by scanning left from the "@" (its class excludes "@"), and the pattern is then matched
// anchored there, so every "@" costs at most the length of its own address.
constexpr std::string_view EMAIL = R"([\w.%+\-]++@(?:[\w\-]++\.)+[A-Za-z]{2,63}(?![\w\-]))";
// Characters of the local part as the pattern sees them; bytes of other characters are
// taken too, and the anchored match decides.
bool local_part_byte(unsigned char c) {
    return is_ascii_alnum(c) || c == '.' || c == '%' || c == '+' || c == '-' || c == '_' || c >= 0x80;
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

}  // namespace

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

bool has_address_ending(std::string_view domain) {
    return public_suffixes::has_listed_suffix(domain) || is_private_top_level_name(domain);
}

}  // namespace sanitize::audit
