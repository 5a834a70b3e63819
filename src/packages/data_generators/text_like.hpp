#pragma once
// Random text in the shape of a given one: the redaction of free text, passwords and the parts
// of values that have no shape of their own.
#include <string>
#include <string_view>

namespace sanitize {

// A random text of the same length in characters and the same kinds of characters: a small
// letter for a small letter, a capital for a capital, a digit for a digit, ASCII punctuation
// (never a quotation mark or backslash) for punctuation; any other character becomes a small
// letter. Drawn from the general pseudo-random source.
std::string generate_text_like(std::string_view text);

}  // namespace sanitize
