#pragma once
// The customer's own domains, taken from the host names and e-mail addresses that the rules
// replace: a copy that keeps "cannot reach files.acme-corp.com" after the rules replaced
// "hooks.acme-corp.com" and "ops-team@acme-corp.com" still names the customer. Each such
// registrable domain (by the public suffix list) is searched for as a value of its own.
#include <optional>
#include <string>
#include <string_view>

namespace sanitize::audit {

// The registrable domain of a value that is one e-mail address, one URL, one "host:port" or
// one host name, in small letters, when it is a customer's own: not a name under a suffix of
// the list's private section (a cloud or hosting provider's users), not a public mail or cloud
// provider's domain (gmail.com, outlook.com, amazonaws.com, ...), and not one that RFC 2606
// reserves for examples. Nothing for any other value.
std::optional<std::string> customer_domain(std::string_view value);

}  // namespace sanitize::audit
