#pragma once
// The other spellings of a replaced value: the texts in which a copy may hold a customer's
// value where the value itself, or a form that the audit decodes, does not stand. Each comes
// with the same spelling of the fake, so that a scrub writes the fake where it finds one.
//
// - a host with its port: the host alone ("files.example.org:8443" → "files.example.org");
// - a URL: its host, its path and each of its query values, each alone (a web-hook URL with
//   its query in another order, a SAS URL with another signature version);
// - an IPv6 address: its other text forms (compressed, every group in full, no leading zeros);
// - a text outside ASCII: its decomposed and composed forms (NFD, NFC);
// - a private key in PEM: its bare base64 body on one line, and its DER bytes;
// - a value of 6 to 11 bytes: its base64, in each of the three alignments it may take in a
//   longer run, which is too short to be decoded as a run of its own.
#include <string>
#include <string_view>
#include <vector>

namespace sanitize::audit {

struct Spelling {
    std::string original;
    std::string fake;
};

// The other spellings of `original` (replaced by `fake`), each differing from the value itself,
// without regard to ASCII letter case. Empty for most values: only the shapes above have any.
std::vector<Spelling> other_spellings(std::string_view original, std::string_view fake);

}  // namespace sanitize::audit
