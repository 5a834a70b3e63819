#include "packages/audit/customer_domains.hpp"

#include <algorithm>
#include <array>

#include "packages/audit/public_suffixes.hpp"

namespace sanitize::audit {
namespace {

// Domains whose names every customer shares: public mail, cloud storage and collaboration
// services, and the names reserved for examples (where the tool's own fakes live).
constexpr std::array<std::string_view, 52> PROVIDERS = {
    "gmail.com",
    "googlemail.com",
    "google.com",
    "googleapis.com",
    "googleusercontent.com",
    "outlook.com",
    "hotmail.com",
    "live.com",
    "msn.com",
    "microsoft.com",
    "office.com",
    "office365.com",
    "microsoftonline.com",
    "sharepoint.com",
    "onmicrosoft.com",
    "windows.net",
    "azure.com",
    "azurewebsites.net",
    "cloudapp.net",
    "amazonaws.com",
    "amazon.com",
    "cloudfront.net",
    "yahoo.com",
    "ymail.com",
    "icloud.com",
    "me.com",
    "mac.com",
    "aol.com",
    "gmx.com",
    "gmx.de",
    "gmx.net",
    "web.de",
    "mail.com",
    "protonmail.com",
    "proton.me",
    "yandex.ru",
    "yandex.com",
    "mail.ru",
    "zoho.com",
    "fastmail.com",
    "qq.com",
    "163.com",
    "126.com",
    "slack.com",
    "github.com",
    "gitlab.com",
    "dropbox.com",
    "backblazeb2.com",
    "wasabisys.com",
    "example.com",
    "example.net",
    "example.org",
};

bool is_provider(std::string_view domain) {
    return std::find(PROVIDERS.begin(), PROVIDERS.end(), domain) != PROVIDERS.end() || domain == "example" ||
           (domain.size() > 8 && domain.substr(domain.size() - 8) == ".example");
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host a value names, when the value is nothing but an address, a URL, a host with a
// port or a host.
std::string_view host_in(std::string_view value) {
    if (const std::size_t scheme = value.find("://"); scheme != std::string_view::npos) {
        std::string_view authority = value.substr(scheme + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        return authority.substr(0, authority.find(':'));
    }
    if (const std::size_t at = value.find('@'); at != std::string_view::npos) {
        return value.find('@', at + 1) == std::string_view::npos ? value.substr(at + 1) : std::string_view();
    }
    if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        return value.find(':') == colon && all_digits(value.substr(colon + 1)) ? value.substr(0, colon)
                                                                               : std::string_view();
    }
    return value;
}

}  // namespace

std::optional<std::string> customer_domain(std::string_view value) {
    // A value without a dot names no host (ids, secrets, tokens, words).
    if (value.find('.') == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = host_in(value);
    // A host name has a dot and ends in letters: no address, no word.
    const std::size_t dot = host.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= host.size() ||
        !std::all_of(host.begin() + static_cast<std::ptrdiff_t>(dot) + 1, host.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
        return std::nullopt;
    }
    std::optional<std::string> domain = public_suffixes::registrable_domain(host);
    if (!domain || is_provider(*domain) || public_suffixes::under_private_suffix(*domain)) {
        return std::nullopt;
    }
    return domain;
}

}  // namespace sanitize::audit
