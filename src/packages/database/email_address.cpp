#include "packages/database/email_address.hpp"

#include "constants.hpp"
#include "support/unicode_regex.hpp"

namespace sanitize {
namespace {

using constants::RegexPatters;

// The pattern as matched. It accepts exactly the texts RegexPatters::EMAIL accepts, but cannot
// backtrack, so long hostile cells cost linear time and constant backtracking memory (the
// capturing original needs a backtracking frame per domain label and overflows the JIT stack
// from about 10^5 labels on). Why each change keeps the meaning:
//  - the local part class excludes "@", so giving characters back can never let "@" match;
//  - a label's class excludes ".", so a label can only end where the "." is;
//  - fewer labels would leave the top-level part followed by ".", where "$" cannot match,
//    so the greedy count of labels is the only one that can succeed;
//  - the top-level part's class excludes "\n", so a shorter one is followed by a class
//    character, where "$" cannot match either;
//  - the group does not capture: nothing reads the captures.
// This reasoning holds for this exact pattern only: a changed pattern must be re-derived.
static_assert(RegexPatters::EMAIL == R"(^[\w\-\.]+@([\w\-]+\.)+[\w\-]{2,4}$)",
              "the e-mail pattern changed: re-derive NON_BACKTRACKING_EMAIL");
constexpr std::string_view NON_BACKTRACKING_EMAIL = R"(^[\w\-\.]++@(?:[\w\-]++\.)++[\w\-]{2,4}+$)";

}  // namespace

bool matches_email(std::string_view text) {
    // Compiled on first use.
    static const UnicodeRegex pattern(NON_BACKTRACKING_EMAIL);
    return pattern.matches(text);
}

bool looks_like_email(const CellValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text != nullptr && matches_email(*text);
}

}  // namespace sanitize
