#pragma once
// The public suffix list (through libpsl, with the list built into it: Debian's publicsuffix
// data in both builds), asked about ASCII host names in any letter case.
#include <optional>
#include <string>
#include <string_view>

namespace sanitize::public_suffixes {

// The registrable domain of a host name: its public suffix and the one label before it
// ("acme-corp.com" of "files.acme-corp.com", "foo.blogspot.com" of "x.foo.blogspot.com"), in
// small letters; nothing for a public suffix itself, an address, or a name that is not ASCII.
std::optional<std::string> registrable_domain(std::string_view host);
// Whether the suffix of a registrable domain (all but its first label) is one of the list's
// private section: names that hosting and cloud providers hand out to their users.
bool under_private_suffix(std::string_view registrable);
// Whether a domain ends in a suffix that the list holds (no default rule: "2x.png" does not).
bool has_listed_suffix(std::string_view domain);
// The SHA-1 of the list that was built in, in hexadecimal.
std::string list_checksum();

}  // namespace sanitize::public_suffixes
