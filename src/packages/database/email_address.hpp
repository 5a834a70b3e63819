#pragma once
// The e-mail address test of the sanitizing rules: RegexPatters::EMAIL, where a word character
// is a Unicode letter, a character with a numeric value or "_".
#include <string_view>

#include "packages/database/entry.hpp"

namespace sanitize {

// True when the whole text (a single final line feed allowed) has the form of an e-mail
// address. Text that is not valid UTF-8 never matches. Raises ValueError when the matcher
// cannot decide (resource limits), since "no match" would then be a guess.
bool matches_email(std::string_view text);
// A text cell that matches_email.
bool looks_like_email(const CellValue& value);

}  // namespace sanitize
