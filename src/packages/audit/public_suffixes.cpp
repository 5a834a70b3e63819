/*
 * Answers questions about host names from libpsl's built-in list; a name that is refused, or no
 * list, gives nothing or false. Names are put in small letters before the lookup, the form in
 * which the list is matched; under_private_suffix leaves that to its caller and takes the form
 * that registrable_domain returns.
 */
#include "packages/audit/public_suffixes.hpp"

#include <libpsl.h>

#include <algorithm>

#include "support/utf8.hpp"

namespace sanitize::public_suffixes {
namespace {

const psl_ctx_t* list() {
    static const psl_ctx_t* const builtin = psl_builtin();
    return builtin;
}

// ASCII labels, the last of them not all digits (an IPv4 address is no name).
bool is_host_name(std::string_view host) {
    // The search starts one character before the end, so that a closing dot does not leave an
    // empty last label: "1.2.3.4." gives "4.", which is digits and dots alone and is refused.
    const std::size_t last = host.find_last_of('.', host.size() > 1 ? host.size() - 2 : 0);
    const std::string_view top = host.substr(last == std::string_view::npos ? 0 : last + 1);
    return !host.empty() && host.size() < 254 &&
           !std::all_of(top.begin(), top.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
           std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
           });
}

}  // namespace

std::optional<std::string> registrable_domain(std::string_view host) {
    if (!is_host_name(host) || list() == nullptr) {
        return std::nullopt;
    }
    std::string lower = utf8::ascii_lower(host);
    while (!lower.empty() && lower.back() == '.') {
        lower.pop_back();
    }
    // The result points into lower, so it is copied before lower goes.
    const char* domain = psl_registrable_domain(list(), lower.c_str());
    if (domain == nullptr) {
        return std::nullopt;
    }
    return std::string(domain);
}

bool under_private_suffix(std::string_view registrable) {
    const std::size_t dot = registrable.find('.');
    if (dot == std::string_view::npos || list() == nullptr) {
        return false;
    }
    // "foo.blogspot.com" is looked up as "blogspot.com".
    const std::string suffix(registrable.substr(dot + 1));
    return psl_is_public_suffix2(list(), suffix.c_str(), PSL_TYPE_PRIVATE | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool has_listed_suffix(std::string_view domain) {
    if (!is_host_name(domain) || list() == nullptr) {
        return false;
    }
    const std::string lower = utf8::ascii_lower(domain);
    // The last label alone is looked up, "png" for "2x.png". Without PSL_TYPE_NO_STAR_RULE the
    // default rule "*" would accept any single label.
    const std::size_t dot = lower.rfind('.');
    const std::string last = dot == std::string::npos ? lower : lower.substr(dot + 1);
    return psl_is_public_suffix2(list(), last.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::string list_checksum() {
    const char* sum = psl_builtin_sha1sum();
    return sum != nullptr ? std::string(sum) : std::string();
}

}  // namespace sanitize::public_suffixes
