/*
 * Converts bytes to base32, base64 and hex text, and base32 and base64 text back to bytes. Both
 * encoders share one bit-packing loop and both decoders its reverse, with the bits per character
 * and the alphabet passed in. Strict decoding first checks length and padding, strips the padding
 * and then throws on a character outside the alphabet; the other mode hands over the whole text
 * and skips what has no value. The only shared state is constant tables built at compile time.
 */
#include "support/encoding.hpp"

#include <array>
#include <cstdint>

#include "support/errors.hpp"

namespace sanitize {
namespace {

// A character's position is its digit value, for encoding and for the reverse tables alike, so
// reordering an alphabet changes both directions.
constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view BASE64URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lies outside the digit range 0 to 63. A digit function passed to decode_bits must return this
// same value for a character it does not know.
constexpr int INVALID = -1;

// Character -> digit value, INVALID for characters outside the alphabet.
constexpr std::array<int, 256> reverse_table(std::string_view alphabet) {
    std::array<int, 256> table{};
    // Zero is the digit value of "A", so a zero-filled table would read every unknown character as
    // "A".
    for (auto& value : table) {
        value = INVALID;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could become negative
        // indexes.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> BASE32_VALUES = reverse_table(BASE32_ALPHABET);
// Holds "+" and "/" but not "-" and "_", so strict decoding rejects the URL alphabet.
constexpr std::array<int, 256> BASE64_VALUES = reverse_table(BASE64_ALPHABET);

// Encodes with `bits_per_char` bits per output character (5 or 6), then pads to `block`.
std::string encode_bits(const unsigned char* data, std::size_t size, std::string_view alphabet, unsigned bits_per_char,
                        std::size_t block) {
    std::string text;
    text.reserve((size * 8 + bits_per_char - 1) / bits_per_char + block);
    const std::uint32_t mask = (1U << bits_per_char) - 1;
    std::uint32_t buffer = 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < size; ++i) {
        buffer = (buffer << 8) | data[i];
        held += 8;
        // One byte can complete two characters: in base32, 4 bits held plus 8 new ones make 12,
        // which gives two characters and leaves 2 bits.
        while (held >= bits_per_char) {
            held -= bits_per_char;
            text.push_back(alphabet[(buffer >> held) & mask]);
        }
        buffer &= (1U << held) - 1;  // keep only the bits not yet written
    }
    // The last bits are filled up with zeros on the right. In base64 the single byte 0x66 gives 25
    // ("Z") and leaves the bits 10, which become 100000, or 32 ("g"); padding then makes "Zg==".
    if (held > 0) {
        text.push_back(alphabet[(buffer << (bits_per_char - held)) & mask]);
    }
    // A block of 1 never pads, and empty input stays empty.
    while (text.size() % block != 0) {
        text.push_back('=');
    }
    return text;
}

// Decodes `text` (padding already removed and validated) with `bits_per_char` bits per
// character into `bytes`; leftover bits that do not complete a byte are dropped. A character
// of no value raises ValueError (`strict`) or is skipped.
template <typename Bytes, typename Value>
void decode_bits(std::string_view text, Value value_of, unsigned bits_per_char, bool strict, const char* what,
                 Bytes& bytes) {
    // The output is emptied before the text is read, so `text` must not point into `bytes`.
    bytes.clear();
    bytes.reserve(text.size() * bits_per_char / 8 + 1);
    std::uint32_t buffer = 0;
    unsigned held = 0;
    for (char c : text) {
        const int value = value_of(static_cast<unsigned char>(c));
        if (value == INVALID) {
            if (strict) {
                throw ValueError(std::string("invalid character in ") + what + " text");
            }
            continue;
        }
        buffer = (buffer << bits_per_char) | static_cast<std::uint32_t>(value);
        held += bits_per_char;
        // One check is enough: at most 7 bits are held before a character adds 5 or 6, so no two
        // bytes can be complete at once.
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<typename Bytes::value_type>(buffer >> held));
            buffer &= (1U << held) - 1;
        }
    }
}

std::size_t trailing_padding(std::string_view text) {
    std::size_t count = 0;
    // The size check comes first, so empty text or text of "=" alone cannot index before the
    // start.
    while (count < text.size() && text[text.size() - 1 - count] == '=') {
        ++count;
    }
    return count;
}

// The characters of strict base32 text without their padding, once its length and padding
// are checked.
std::string_view strict_base32_digits(std::string_view text) {
    if (text.size() % 8 != 0) {
        throw ValueError("base32 text length is not a multiple of 8");
    }
    const std::size_t padding = trailing_padding(text);
    // Only these counts leave whole bytes: 8, 7, 5, 4 or 2 characters of the last block.
    if (padding != 0 && padding != 1 && padding != 3 && padding != 4 && padding != 6) {
        throw ValueError("incorrect base32 padding");
    }
    return text.substr(0, text.size() - padding);
}

std::string_view strict_base64_digits(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw ValueError("base64 text length is not a multiple of 4");
    }
    const std::size_t padding = trailing_padding(text);
    // Three "=" would leave one character, whose 6 bits make no byte. An "=" further inside is not
    // counted here and fails later as an invalid character.
    if (padding > 2) {
        throw ValueError("incorrect base64 padding");
    }
    return text.substr(0, text.size() - padding);
}

template <typename Bytes>
void decode_base32(std::string_view text, Decoding decoding, Bytes& bytes) {
    if (decoding == Decoding::Strict) {
        decode_bits(
            strict_base32_digits(text), [](unsigned char c) { return BASE32_VALUES[c]; }, 5, true, "base32", bytes);
    } else {
        decode_bits(text, base32_digit_value, 5, false, "base32", bytes);
    }
}

template <typename Bytes>
void decode_base64(std::string_view text, Decoding decoding, Bytes& bytes) {
    if (decoding == Decoding::Strict) {
        decode_bits(
            strict_base64_digits(text), [](unsigned char c) { return BASE64_VALUES[c]; }, 6, true, "base64", bytes);
    } else {
        decode_bits(text, base64_digit_value, 6, false, "base64", bytes);
    }
}

}  // namespace

std::string base32_encode(const unsigned char* data, std::size_t size) {
    return encode_bits(data, size, BASE32_ALPHABET, 5, 8);
}

std::string base32_encode(const std::vector<unsigned char>& bytes) {
    return base32_encode(bytes.data(), bytes.size());
}

std::vector<unsigned char> base32_decode(std::string_view text) {
    std::vector<unsigned char> bytes;
    decode_base32(text, Decoding::Strict, bytes);
    return bytes;
}

// In strict mode a length or padding error throws before `out` is touched, while an invalid
// character leaves in it the bytes decoded so far.
void base32_decode(std::string_view text, Decoding decoding, std::string& out) {
    decode_base32(text, decoding, out);
}

std::string base64_encode(const unsigned char* data, std::size_t size, Base64Alphabet alphabet, bool padded) {
    return encode_bits(data, size, alphabet == Base64Alphabet::Url ? BASE64URL_ALPHABET : BASE64_ALPHABET, 6,
                       padded ? 4 : 1);
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

std::vector<unsigned char> base64_decode(std::string_view text) {
    std::vector<unsigned char> bytes;
    decode_base64(text, Decoding::Strict, bytes);
    return bytes;
}

void base64_decode(std::string_view text, Decoding decoding, std::string& out) {
    decode_base64(text, decoding, out);
}

std::string hex_lower(const unsigned char* data, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high half goes first, so 0x1F takes digit 1 and then digit 15.
        text.push_back(HEX_DIGITS[data[i] >> 4]);
        text.push_back(HEX_DIGITS[data[i] & 0x0F]);
    }
    return text;
}

std::string hex_lower(const std::vector<unsigned char>& bytes) {
    return hex_lower(bytes.data(), bytes.size());
}

}  // namespace sanitize
