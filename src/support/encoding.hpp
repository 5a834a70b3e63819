#pragma once
// Base32 and base64 of RFC 4648, and hexadecimal text of bytes.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize {

// How a decoder reads its text.
enum class Decoding {
    // RFC 4648 to the letter: one alphabet in capitals (base32) or the standard one (base64),
    // padded to whole blocks. Raises ValueError for anything else.
    Strict,
    // As the text is found inside other text: either letter case (base32), either alphabet
    // (base64: "+" or "-" for 62, "/" or "_" for 63), no padding, no length to keep; characters
    // of neither alphabet are skipped.
    Lenient,
};

// Upper-case alphabet, padded with "=" to a multiple of 8 characters.
std::string base32_encode(const unsigned char* data, std::size_t size);
std::string base32_encode(const std::vector<unsigned char>& bytes);
// Strict: only "A"-"Z", "2"-"7" and trailing "="; the length a multiple of 8; 0, 1, 3, 4 or 6
// padding characters. Bits of the last character that do not complete a byte are dropped.
// Raises ValueError for anything else.
std::vector<unsigned char> base32_decode(std::string_view text);
// Into `out`, which it replaces, read as `decoding` says.
void base32_decode(std::string_view text, Decoding decoding, std::string& out);

enum class Base64Alphabet {
    Standard,  // "+", "/"
    Url,       // "-", "_"
};
// Padded with "=" to a multiple of 4 characters unless `padded` is false.
std::string base64_encode(const unsigned char* data, std::size_t size,
                          Base64Alphabet alphabet = Base64Alphabet::Standard, bool padded = true);
std::string base64_encode(const std::vector<unsigned char>& bytes);
// Strict: standard alphabet only, the length a multiple of 4, at most two "=" and only at the
// end. Bits of the last character that do not complete a byte are dropped. Raises ValueError.
std::vector<unsigned char> base64_decode(std::string_view text);
// Into `out`, which it replaces, read as `decoding` says.
void base64_decode(std::string_view text, Decoding decoding, std::string& out);

namespace detail {
// The value of each byte as a character of both base64 alphabets, or -1.
inline constexpr std::array<signed char, 256> LENIENT_BASE64_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    }
    values['+'] = values['-'] = 62;
    values['/'] = values['_'] = 63;
    return values;
}();
}  // namespace detail

// The value of a character of either base64 alphabet, or -1. Every byte of a text may be
// looked up here: a table, not comparisons.
inline int base64_digit_value(unsigned char c) {
    return detail::LENIENT_BASE64_VALUES[c];
}

// The value of a base32 character of RFC 4648's alphabet in either case, or -1.
inline int base32_digit_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= '2' && c <= '7') {
        return c - '2' + 26;
    }
    return -1;
}

// The digits of hexadecimal text by their values, in small letters and in capitals.
inline constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
inline constexpr std::string_view HEX_DIGITS_UPPER = "0123456789ABCDEF";

// The digit of the low four bits of `value`.
inline char hex_digit(unsigned value, bool upper = false) {
    return (upper ? HEX_DIGITS_UPPER : HEX_DIGITS)[value & 0xFU];
}

// The value of a hexadecimal digit of either case, or -1. Every byte of a text may be looked
// up here: a table, not comparisons.
inline int hex_digit_value(unsigned char c) {
    static constexpr auto VALUES = [] {
        std::array<signed char, 256> values{};
        values.fill(-1);
        for (std::size_t d = 0; d < HEX_DIGITS.size(); ++d) {
            values[static_cast<unsigned char>(HEX_DIGITS[d])] = static_cast<signed char>(d);
            values[static_cast<unsigned char>(HEX_DIGITS_UPPER[d])] = static_cast<signed char>(d);
        }
        return values;
    }();
    return VALUES[c];
}

// Two lowercase hexadecimal digits per byte, high digit first.
std::string hex_lower(const unsigned char* data, std::size_t size);
std::string hex_lower(const std::vector<unsigned char>& bytes);

}  // namespace sanitize
