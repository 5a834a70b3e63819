#pragma once
// Recognisers for secrets that no rule replaces: e-mail addresses in a broader form than the
// rules' own pattern, PEM private-key blocks, URLs that carry a user name and password, and
// the values of URL query parameters that carry credentials (a signature, a token, a key).
// Each reports where in a text it found something, never what.
#include <cstddef>
#include <functional>
#include <string_view>

#include "packages/audit/findings.hpp"

namespace sanitize::audit {

// Calls on_match(kind, position, length) for every detected span of the text, in order of
// position within each kind. Linear in the length of the text.
void detect(std::string_view text, const std::function<void(Finding, std::size_t, std::size_t)>& on_match);

// Whether a text may hold anything detect() finds (a quick test of the marker characters).
bool may_hold_detectable(std::string_view text);

// Calls on_match(Finding::SecretMember, position, length) for the text of every JSON member
// (as written between its quotation marks) whose name says it holds a secret ("password",
// "apiKey", "client_secret", ...: any case, with or without "_" and "-") and is not empty.
// Linear in the length of the text.
void detect_secret_members(std::string_view text,
                           const std::function<void(Finding, std::size_t, std::size_t)>& on_match);

// Whether a JSON member's name says it holds a secret.
bool names_a_secret(std::string_view name);

// Whether a domain ends in a suffix of the public suffix list or in the top-level name of a
// private network ("acme.local"): what the domain of an address has.
bool has_address_ending(std::string_view domain);

}  // namespace sanitize::audit
