#include "packages/audit/detectors/detector_functions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize::audit {
namespace {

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

}  // namespace sanitize::audit
