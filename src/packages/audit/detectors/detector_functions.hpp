#pragma once
// The detectors of secrets that no rule replaces, one file each, as the table of detectors in
// detectors.cpp runs them: each reports the spans it finds, in order of position.
#include <cstddef>
#include <functional>
#include <string_view>

#include "packages/audit/detectors.hpp"
#include "packages/audit/findings.hpp"

namespace sanitize::audit {

using OnDetected = std::function<void(Finding, std::size_t, std::size_t)>;

inline bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// E-mail addresses in a broader form than the rules' own pattern (emails.cpp).
void detect_emails(std::string_view text, const OnDetected& on_match);
// The user name and password of a URL that carries them (urls.cpp).
void detect_urls(std::string_view text, const OnDetected& on_match);
// The values of a URL's query parameters that carry credentials (urls.cpp).
void detect_url_credentials(std::string_view text, const OnDetected& on_match);
// PEM private-key blocks (private_keys.cpp).
void detect_private_keys(std::string_view text, const OnDetected& on_match);

}  // namespace sanitize::audit
