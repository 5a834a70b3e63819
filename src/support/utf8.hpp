#pragma once
// Small UTF-8 helpers: validation (SQLite text cells must be valid UTF-8), decoding one
// character, encoding one code point, and the first N characters of a text.
#include <cstddef>
#include <string>
#include <string_view>

namespace sanitize::utf8 {

// Length in bytes of the well-formed character at `pos` (and its code point), or 0 when the
// bytes there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& code);
bool is_valid(std::string_view text);
// Offset of the first byte that is not well-formed, or text.size().
std::size_t first_invalid(std::string_view text);
void append(std::string& out, char32_t code);
// The character of UTF-16 `bytes` at `at`, which moves past it: a code point, or the unit of
// a surrogate that forms no pair, which the caller judges. At least two bytes must be left.
char32_t next_utf16(std::string_view bytes, std::size_t& at, bool big_endian);
// The first `count` characters (code points) of valid UTF-8 text.
std::string_view prefix_chars(std::string_view text, std::size_t count);
// Unicode upper case of valid UTF-8 text.
std::string to_upper(std::string_view text);
// Unicode lower case of valid UTF-8 text.
std::string to_lower(std::string_view text);
// The canonical decomposition (NFD) and composition (NFC) of valid UTF-8 text.
std::string to_nfd(std::string_view text);
std::string to_nfc(std::string_view text);
// Only the ASCII letters of any text in capitals, or in small letters; other bytes unchanged.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace sanitize::utf8
