#include "packages/audit/findings.hpp"

#include <array>
#include <cstddef>

namespace sanitize::audit {
namespace {

constexpr std::array<FindingWords, 7> WORDS{{
    {Finding::ReplacedValue, "replaced_value", "a value that a rule replaced", "", true},
    {Finding::Email, "email", "an e-mail address that no rule replaced", "", false},
    {Finding::PrivateKey, "private_key", "a private key", "", false},
    {Finding::UrlWithPassword, "url_with_password", "a URL with a user name and password", "", false},
    {Finding::SecretMember, "secret_member", "a JSON member named as a secret", ", with a text that no rule wrote",
     false},
    {Finding::UrlCredential, "url_credential", "a URL with a credential in its query", "", false},
    {Finding::Unsearched, "unsearched", "a compressed stream that could not be searched whole",
     " (it inflates beyond the limit)", false},
}};

// Looked up by the kind's number: every kind has its row, in the order of the kinds.
constexpr bool in_order() {
    for (std::size_t i = 0; i < WORDS.size(); ++i) {
        if (static_cast<std::size_t>(WORDS[i].kind) != i) {
            return false;
        }
    }
    return WORDS.back().kind == Finding::Unsearched;
}
static_assert(in_order());

}  // namespace

const FindingWords& finding_words(Finding kind) {
    return WORDS.at(static_cast<std::size_t>(kind));
}

}  // namespace sanitize::audit
