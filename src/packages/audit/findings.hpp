#pragma once
// The kinds of what the audit finds in a copy, and the words that name each kind in the log:
// the audit's warnings and the scrub's lines say the same of it; the run's report names it.
#include <string_view>

namespace sanitize::audit {

enum class Finding {
    ReplacedValue,  // a value that a rule replaced elsewhere
    Email,
    PrivateKey,
    UrlWithPassword,
    SecretMember,   // the text of a JSON member whose name says it holds a secret
    UrlCredential,  // the value of a URL's query parameter that carries a credential ("sig=...")
    Unsearched,     // a compressed stream that inflates beyond the limits, searched only in part
};

struct FindingWords {
    Finding kind;
    // The kind's name in the run's report: "private_key".
    std::string_view name;
    // What a cell holds: "a private key".
    std::string_view phrase;
    // What the audit's warning says after it, where there is more to say.
    std::string_view detail;
    // Whether the warning says that rows "still" hold it: what a rule replaced should be gone.
    bool still;
};

const FindingWords& finding_words(Finding kind);

}  // namespace sanitize::audit
