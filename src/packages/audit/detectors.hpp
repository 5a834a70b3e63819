#pragma once
// Recognisers for secrets that no rule replaces: e-mail addresses in a broader form than the
// rules' own pattern, PEM private-key blocks, and URLs that carry a user name and password.
// Each reports where in a text it found something, never what.
#include <cstddef>
#include <functional>
#include <string_view>

namespace sanitize::audit {

enum class Finding {
    ReplacedValue,  // a value that a rule replaced elsewhere
    Email,
    PrivateKey,
    UrlWithPassword,
};

// Calls on_match(kind, position, length) for every detected span of the text, in order of
// position within each kind. Linear in the length of the text.
void detect(std::string_view text, const std::function<void(Finding, std::size_t, std::size_t)>& on_match);

// Whether a text may hold anything detect() finds (a quick test of the marker characters).
bool may_hold_detectable(std::string_view text);

}  // namespace sanitize::audit
