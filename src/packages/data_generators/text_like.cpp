#include "packages/data_generators/text_like.hpp"

#include <cstdint>

#include "support/random.hpp"

namespace sanitize {
namespace {

// A character of the alphabet from 32 random bits: the bits scaled to the alphabet's size,
// uniform to within one part in 2^27 for these alphabets.
char pick(std::string_view alphabet, std::uint32_t bits) {
    return alphabet[static_cast<std::size_t>((static_cast<std::uint64_t>(bits) * alphabet.size()) >> 32)];
}

char same_kind(char c, std::uint32_t bits) {
    constexpr std::string_view SMALL = "abcdefghijklmnopqrstuvwxyz";
    constexpr std::string_view CAPITALS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr std::string_view DIGITS = "0123456789";
    constexpr std::string_view PUNCTUATION = "!#$%&()*+,-./:;<=>?@[]^_{|}~";
    if (c >= 'A' && c <= 'Z') {
        return pick(CAPITALS, bits);
    }
    if (c >= '0' && c <= '9') {
        return pick(DIGITS, bits);
    }
    if (c > ' ' && c < 0x7F && !(c >= 'a' && c <= 'z')) {
        return pick(PUNCTUATION, bits);
    }
    return pick(SMALL, bits);
}

}  // namespace

std::string generate_text_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Two characters from each draw of 64 bits.
    std::uint64_t bits = 0;
    bool half = false;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
            continue;  // one character, however many bytes it takes
        }
        if (!half) {
            bits = random::bits64();
        }
        out += same_kind(c, static_cast<std::uint32_t>(half ? bits >> 32 : bits));
        half = !half;
    }
    return out;
}

}  // namespace sanitize
