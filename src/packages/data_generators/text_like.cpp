#include "packages/data_generators/text_like.hpp"

#include "support/random.hpp"

namespace sanitize {
namespace {

char same_kind(char c) {
    constexpr std::string_view SMALL = "abcdefghijklmnopqrstuvwxyz";
    constexpr std::string_view CAPITALS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr std::string_view DIGITS = "0123456789";
    constexpr std::string_view PUNCTUATION = "!#$%&()*+,-./:;<=>?@[]^_{|}~";
    const auto pick = [](std::string_view alphabet) { return alphabet[random::uniform_index(alphabet.size())]; };
    if (c >= 'A' && c <= 'Z') {
        return pick(CAPITALS);
    }
    if (c >= '0' && c <= '9') {
        return pick(DIGITS);
    }
    if (c > ' ' && c < 0x7F && !(c >= 'a' && c <= 'z')) {
        return pick(PUNCTUATION);
    }
    return pick(SMALL);
}

}  // namespace

std::string generate_text_like(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
            continue;  // one character, however many bytes it takes
        }
        out += same_kind(c);
    }
    return out;
}

}  // namespace sanitize
